// Random message sequences through the fake stack's raw channel into the
// link's receive: never a crash, never a partial frame. Every frame and the
// final outcome must match a plain model of the fragment format.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/testing/webrtc_fake/webrtc_fake.h"
#include "libs/zvk_common/src/webrtc/handlers.h"
#include "libs/zvk_common/src/webrtc/link.h"
#include "libs/zvk_common/src/webrtc/runtime.h"

namespace webrtc = zvk_common::webrtc;
namespace fake = zvk_testing::webrtc_fake;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kMaxFrame = 150000;

struct Outcome {
  std::vector<Bytes> frames;
  std::string end;  // error text, or "" for the end of the stream
};

Outcome model(const std::vector<Bytes>& messages) {
  Outcome o;
  Bytes assembly;
  for (const auto& m : messages) {
    if (m.size() > webrtc::WEBRTC_READ_SIZE) {
      o.end = "read";
      return o;
    }
    if (m.empty()) return o;
    if (m[0] > 1) {
      o.end = "WebRTC fragment header " + std::to_string(m[0]) + " is neither FRAG_END nor FRAG_MORE";
      return o;
    }
    if (m[0] == 1 && m.size() == 1) {
      o.end = "WebRTC FRAG_MORE fragment carries no payload";
      return o;
    }
    if (assembly.size() + m.size() - 1 > kMaxFrame) {
      o.end = "WebRTC reassembled message exceeded maximum frame size";
      return o;
    }
    assembly.insert(assembly.end(), m.begin() + 1, m.end());
    if (m[0] == 0) {
      o.frames.push_back(std::move(assembly));
      assembly.clear();
    }
  }
  return o;  // the reset that follows ends the stream
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i + 2 <= size;) {
    std::size_t len = data[i] | (std::size_t{data[i + 1]} << 8);
    len = len == 0xffff ? 70000 : len;  // now and then a message over the read size
    i += 2;
    Bytes m;
    if (len <= 2) {
      m.assign(data + i, data + std::min(size, i + len));
      i += m.size();
    } else {
      // A header byte from the input, then a payload of that length.
      std::uint8_t h = i < size ? data[i++] : 0;
      m.assign(len, static_cast<std::uint8_t>(len));
      m[0] = h;
    }
    messages.push_back(std::move(m));
  }
  auto expected = model(messages);

  auto* rt = webrtc::webrtc_io_runtime();
  if (!rt) std::abort();
  fake::FakeStack stack;
  auto pc = stack.make_peer_connection(rt->executor());
  boost::asio::io_context io;
  auto created = boost::asio::co_spawn(io, pc->create_data_channel("bootstrap", {}), boost::asio::use_future);
  io.run();
  io.restart();
  auto channel = std::dynamic_pointer_cast<fake::FakeDataChannel>(*created.get());
  auto parts = webrtc::make_link_parts_for_testing("k", pc, channel, 0, kMaxFrame);
  webrtc::install_link_handlers(parts, true);
  auto link = parts.link;
  channel->open();
  pc->drain();
  for (auto& m : messages) channel->raw()->deliver(m);
  channel->raw()->deliver_reset();

  Outcome got;
  for (;;) {
    auto f = boost::asio::co_spawn(io, webrtc::webrtc_recv_frame(link), boost::asio::use_future);
    io.run();
    io.restart();
    auto r = f.get();
    if (!r) {
      got.end = r.error().message;
      break;
    }
    if (!*r) break;
    got.frames.push_back(std::move(**r));
  }
  if (got.frames != expected.frames) std::abort();
  if (expected.end == "read") {
    if (got.end.rfind("data channel read error: ", 0) != 0) std::abort();
  } else if (got.end != expected.end) {
    std::abort();
  }
  auto g = link.recv_state->try_lock();
  if (!g || !g->assembly.empty()) std::abort();
  return 0;
}
