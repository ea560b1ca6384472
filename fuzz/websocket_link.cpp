// The WebSocket link against random server bytes after a valid opening
// handshake, and websocket_endpoint against random targets and option texts.
//
// Input: byte 0 picks the part. For the link, the rest is a script of
// records (op byte, length byte, bytes): a ping, a pong, a binary or a text
// message, a close, or raw bytes written as they are. The link never
// crashes, never delivers a control message as a frame, and, while the
// script holds no raw bytes, delivers exactly the data messages in order.
// For the endpoint, the rest is split at NUL bytes into the target and the
// option values.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/websocket/endpoint.h"
#include "libs/zvk_common/src/websocket/link.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace zvk_common;
using Local = asio::local::stream_protocol::socket;

void check(bool ok) {
  if (!ok) std::abort();
}

// One unmasked server frame.
void put_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, const std::vector<std::uint8_t>& payload) {
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

struct Script {
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::uint8_t>> messages;  // the data messages, until a close
  bool raw = false;
};

Script build(const std::uint8_t* data, std::size_t size) {
  Script s;
  bool closed = false;
  for (std::size_t i = 0; i + 1 < size;) {
    std::uint8_t op = data[i] % 6;
    std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    std::vector<std::uint8_t> payload(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    switch (op) {
      case 0: put_frame(s.bytes, 0x9, std::vector<std::uint8_t>(payload.begin(), payload.begin() + std::min<std::size_t>(len, 125))); break;
      case 1: put_frame(s.bytes, 0xA, std::vector<std::uint8_t>(payload.begin(), payload.begin() + std::min<std::size_t>(len, 125))); break;
      case 2:
      case 3: {
        // Text must be valid UTF-8; keep it ASCII.
        if (op == 3)
          for (auto& b : payload) b &= 0x7F;
        put_frame(s.bytes, op == 2 ? 0x2 : 0x1, payload);
        if (!closed) s.messages.push_back(payload);
        break;
      }
      case 4:
        put_frame(s.bytes, 0x8, {0x03, 0xE8});
        closed = true;
        break;
      case 5:
        s.bytes.insert(s.bytes.end(), payload.begin(), payload.end());
        s.raw = true;
        break;
    }
  }
  return s;
}

asio::awaitable<void> serve(beast::websocket::stream<Local>& server, std::vector<std::uint8_t> bytes) {
  auto [ec] = co_await server.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto [wec, n] = co_await asio::async_write(server.next_layer(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)wec;
  (void)n;
  boost::system::error_code ignored;
  server.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> client(Local socket, const Script& script, bool& finished) {
  websocket::WsStream ws{tcp::ByteStream(std::move(socket))};
  auto [ec] = co_await ws.async_handshake("fuzz.example", "/ws/id", asio::as_tuple(asio::use_awaitable));
  check(!ec);
  auto link = websocket::WsLink::from_stream(std::move(ws), tcp::SocketAddress());
  std::size_t delivered = 0;
  for (int i = 0; i < 10000; ++i) {
    auto frame = co_await link.recv();
    if (!frame || !*frame) break;
    if (!script.raw) {
      check(delivered < script.messages.size());
      check(**frame == script.messages[delivered]);
    }
    ++delivered;
  }
  if (!script.raw) check(delivered <= script.messages.size());
  finished = true;
}

void fuzz_link(const std::uint8_t* data, std::size_t size) {
  Script script = build(data, size);
  asio::io_context io;
  Local a(io), b(io);
  asio::local::connect_pair(a, b);
  beast::websocket::stream<Local> server(std::move(b));
  bool finished = false;
  asio::co_spawn(io, serve(server, script.bytes), asio::detached);
  asio::co_spawn(io, client(std::move(a), script, finished), asio::detached);
  io.run();
  check(finished);
}

void fuzz_endpoint(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(5);
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) {
    m["allow-websocket"] = "Y";
    m["websocket-port"] = parts[1];
    m["custom-rendezvous-server"] = parts[2];
    m["relay-server"] = parts[3];
    m["api-server"] = parts[4];
  });
  std::string out = websocket::websocket_endpoint(parts[0]);
  check(out == parts[0] || out.starts_with("ws://") || out.starts_with("wss://"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    fuzz_link(data + 1, size - 1);
  } else {
    fuzz_endpoint(data + 1, size - 1);
  }
  return 0;
}
