// Our own peer for the WebRTC interop tests, on the real stack. It speaks the
// tools' line protocol on stdin/stdout (see wrtc/peer.js): the description as
// one JSON line, "candidate:..." lines, "end-of-candidates"; the other side's
// lines on stdin. Flags: --offer | --answer, --echo, --send 0,1,60000,
// --close-after, --max-message-size N, --channel SPEC (offer), --ice-server
// URL with --ice-username / --ice-credential, --relay, --timeout-ms N.
// A write that fails is reported on stderr ("write failed: <text>") and the
// next message goes on. Exit 0 on success, non-zero with the cause on stderr.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/zvk_common/src/webrtc/runtime.h"
#include "libs/zvk_common/src/webrtc/stack/async.h"
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

namespace asio = boost::asio;
namespace stack = zvk_common::webrtc::stack;
namespace pcs = zvk_common::webrtc::stack::peer_connection;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Lines come from the main thread, the reader thread and the connection's callbacks. The lock
// keeps a line and its newline together.
std::mutex out_mutex;
void out(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// _Exit runs no destructors or exit handlers, so the process can be ended from any thread, the
// timeout thread included, while others still use main's locals. Nothing on stdout is lost, since
// out flushes after each line.
[[noreturn]] void die(const std::string& why, int code = 1) {
  std::fprintf(stderr, "webrtc_peer: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

// Goes to stderr because stdout carries the line protocol that the other side parses.
void note(const std::string& what) {
  std::fprintf(stderr, "webrtc_peer: %s\n", what.c_str());
  std::fflush(stderr);
}

// Byte i is (size + 7 * i) % 251, so size 3 gives 3, 10, 17. The size shifts the whole sequence,
// which makes messages of nearby sizes differ from their first byte. Size 0 gives an empty
// message.
Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((size + i * 7) % 251);
  return b;
}

struct Args {
  bool offer = false;
  bool answer = false;
  bool echo = false;
  // Not set and set but empty differ: without it, and without echo, run_exchange waits for one
  // read to end, while an empty list sends nothing and goes straight to closing.
  std::optional<std::vector<std::size_t>> send;
  bool close_after = false;
  std::uint64_t max_message_size = pcs::kDefaultMaxMessageSize;
  std::vector<std::string> channels;
  stack::Configuration config;
  long timeout_ms = 30000;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read the value as a
    // flag. Call it once for each flag that has a value.
    auto v = [&]() -> std::string {
      if (i + 1 >= argc) die(k + " needs a value");
      return argv[++i];
    };
    if (k == "--offer") a.offer = true;
    else if (k == "--answer") a.answer = true;
    else if (k == "--echo") a.echo = true;
    else if (k == "--close-after") a.close_after = true;
    else if (k == "--relay") a.config.ice_transport_policy = stack::IceTransportPolicy::Relay;
    else if (k == "--max-message-size") a.max_message_size = std::stoull(v());
    else if (k == "--timeout-ms") a.timeout_ms = std::stol(v());
    else if (k == "--channel") a.channels.push_back(v());
    else if (k == "--ice-server") a.config.ice_servers.push_back({{v()}, {}, {}});
    else if (k == "--ice-username") {
      // Name and credential belong to the server given last, so each must follow its --ice-server.
      if (a.config.ice_servers.empty()) die("--ice-username before --ice-server");
      a.config.ice_servers.back().username = v();
    } else if (k == "--ice-credential") {
      if (a.config.ice_servers.empty()) die("--ice-credential before --ice-server");
      a.config.ice_servers.back().credential = v();
    } else if (k == "--send") {
      std::vector<std::size_t> sizes;
      std::string list = v();
      // Splits at commas and skips empty pieces: "0,1,60000" gives 0, 1 and 60000, and "0,,5"
      // gives 0 and 5. A 0 is kept and stands for an empty message.
      for (std::size_t p = 0; p < list.size();) {
        auto q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        if (q > p) sizes.push_back(std::stoull(list.substr(p, q - p)));
        p = q + 1;
      }
      a.send = sizes;
    } else {
      die("unknown argument " + k);
    }
  }
  // The two are equal when both or neither were given, so this one test demands exactly one role.
  if (a.offer == a.answer) die("--offer or --answer is required");
  if (a.channels.empty()) a.channels.push_back("bootstrap");
  return a;
}

// The spec is a label followed by options, separated by colons: "chat:unordered:retransmits=3"
// gives the label "chat", ordered false and max_retransmits 3.
std::pair<std::string, stack::DataChannelInit> channel_init(const std::string& spec) {
  stack::DataChannelInit init;
  std::vector<std::string> parts;
  // Runs up to and including p == size, so even an empty spec yields one part and parts[0] exists.
  // It also means that "chat:" has an empty option, which is refused below.
  for (std::size_t p = 0; p <= spec.size();) {
    auto q = spec.find(':', p);
    if (q == std::string::npos) q = spec.size();
    parts.push_back(spec.substr(p, q - p));
    p = q + 1;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto& o = parts[i];
    if (o == "unordered") init.ordered = false;
    else if (o.rfind("retransmits=", 0) == 0) init.max_retransmits = static_cast<std::uint16_t>(std::stoul(o.substr(12)));
    else if (o.rfind("lifetime=", 0) == 0) init.max_packet_lifetime_ms = static_cast<std::uint16_t>(std::stoul(o.substr(9)));
    else die("bad channel option " + o);
  }
  return {parts[0], init};
}

// Runs the task on the WebRTC runtime and blocks the calling thread until it ends; an exception
// from the task is rethrown by get. Call it from the main or reader thread, not from a callback: a
// blocked runtime thread could keep the task itself from running.
template <class T>
T wait(stack::Task<T> task) {
  auto f = asio::co_spawn(zvk_common::webrtc::webrtc_io_runtime()->executor(), std::move(task), asio::use_future);
  return f.get();
}

// Hands the first opened channel from a callback to main, which waits on the future. A second
// set_value on a promise would throw, so told lets later channels pass without effect.
struct Exchange {
  std::mutex mutex;
  stack::DataChannelPtr channel;
  std::promise<stack::DataChannelPtr> opened;
  bool told = false;
  void open(stack::DataChannelPtr c) {
    std::lock_guard lock(mutex);
    if (told) return;
    told = true;
    opened.set_value(std::move(c));
  }
};

// Works on the detached channel with plain reads and writes, in one of three roles: echo, send and
// compare, or wait. The result becomes the exit status.
stack::Task<int> run_exchange(const Args& a, stack::PeerConnectionPtr pc, stack::DataChannelPtr channel) {
  auto raw = co_await channel->detach();
  if (!raw) {
    note("detach failed: " + raw.error().text());
    co_return 1;
  }
  Bytes buffer(1 << 21);
  int code = 0;
  if (a.echo) {
    for (;;) {
      // The result has three states: an error, an empty optional when the peer closed, or a byte
      // count. A count of 0 is an empty message and is echoed like the others.
      auto n = co_await (*raw)->read(buffer);
      if (!n) {
        note("read failed: " + n.error().text());
        code = 1;
        break;
      }
      if (!*n) break;  // the peer closed
      // Only the first **n bytes belong to this message; the rest of the buffer may hold older
      // data.
      auto w = co_await (*raw)->write(std::span<const std::uint8_t>(buffer.data(), **n));
      if (!w) note("write failed: " + w.error().text());
      if (a.close_after) break;
    }
  } else if (a.send) {
    // Goes in lockstep: the next message leaves only after the echo of the last one has been read
    // and compared.
    for (auto size : *a.send) {
      Bytes m = pattern(size);
      auto w = co_await (*raw)->write(m);
      if (!w) {
        note("write failed: " + w.error().text());
        // Refused for its size: the next message goes on; anything else fails.
        if (w.error().text().find("max-message-size") == std::string::npos) code = 1;
        // A message that was not sent has no echo, so waiting for one would hang until the
        // timeout.
        continue;
      }
      auto n = co_await (*raw)->read(buffer);
      if (!n) {
        note("read failed: " + n.error().text());
        code = 1;
        break;
      }
      if (!*n) {
        note("the peer closed before the echo of " + std::to_string(size) + " bytes");
        code = 1;
        break;
      }
      // The length is compared first, so the byte comparison runs only on as many bytes as were
      // read.
      if (**n != size || !std::equal(m.begin(), m.end(), buffer.begin())) {
        note("echo of " + std::to_string(size) + " bytes differs (" + std::to_string(**n) + " bytes back)");
        code = 1;
        break;
      }
    }
  } else {
    // Wait for the peer to close.
    auto n = co_await (*raw)->read(buffer);
    (void)n;
  }
  (void)co_await channel->close();
  // Puts 50 ms between closing the channel and closing the connection, so that the channel's close
  // has time to go out while the connection still stands.
  asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await settle.async_wait(asio::use_awaitable);
  (void)co_await pc->close();
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  // The only limit on the waits below. Its exit status 2 tells a timeout from other failures,
  // which end with 1.
  std::thread([ms = a.timeout_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    die("timed out after " + std::to_string(ms) + " ms", 2);
  }).detach();

  auto* rt = zvk_common::webrtc::webrtc_io_runtime();
  if (!rt) die("no WebRTC I/O runtime");
  auto stack_ = pcs::make_webrtc_stack();
  auto engine = std::make_unique<pcs::Settings>();
  // run_exchange calls detach() on its channel, so this has to be set before the API is made.
  engine->detach_data_channels();
  engine->max_message_size = a.max_message_size;
  auto api = stack_->new_api(std::move(engine), rt->executor());
  if (!api) die(api.error().text());
  auto pc_r = wait((*api)->new_peer_connection(a.config));
  if (!pc_r) die(pc_r.error().text());
  auto pc = *pc_r;

  auto exchange = std::make_shared<Exchange>();
  std::atomic<bool> described{false};
  std::mutex pending_mutex;
  std::vector<std::string> pending;  // candidates gathered before our description went out
  // Checks described and prints or queues under one lock, so a candidate line cannot come out
  // ahead of our description.
  auto emit_candidate = [&](std::string line) {
    std::lock_guard lock(pending_mutex);
    if (!described) pending.push_back(std::move(line));
    else out(line);
  };
  // Sets the flag and empties the queue under the same lock, so queued candidates keep their order
  // and a new one cannot slip in between.
  auto described_now = [&] {
    std::lock_guard lock(pending_mutex);
    described = true;
    for (auto& l : pending) out(l);
    pending.clear();
  };
  // An empty pointer marks the end of gathering. The lambda holds main's locals by reference,
  // which works because main ends in _Exit and never unwinds them.
  pc->on_ice_candidate([&](stack::IceCandidatePtr c) -> stack::Task<void> {
    if (!c) {
      emit_candidate("end-of-candidates");
      co_return;
    }
    auto t = c->text();
    if (t) {
      note("local candidate: " + *t);
      emit_candidate("candidate:" + *t);
    }
    co_return;
  });
  pc->on_state_change([](stack::PeerConnectionState s) -> stack::Task<void> {
    note(std::string("state ") + std::string(stack::peer_connection_state_name(s)));
    if (s == stack::PeerConnectionState::Failed) die("connection failed");
    co_return;
  });
  pc->on_data_channel([exchange](stack::DataChannelPtr c) -> stack::Task<void> {
    note("remote channel " + c->label() + " (ordered " + (c->ordered() ? "true" : "false") + ", maxRetransmits " +
         (c->max_retransmits() ? std::to_string(*c->max_retransmits()) : "null") + ", maxPacketLifeTime " +
         (c->max_packet_lifetime_ms() ? std::to_string(*c->max_packet_lifetime_ms()) : "null") + ", protocol \"" +
         c->protocol() + "\")");
    // The channel counts only once it is open. When the offering side made several, the first to
    // open here is the one used.
    c->on_open([exchange, c]() -> stack::Task<void> {
      exchange->open(c);
      co_return;
    });
    co_return;
  });

  auto describe = [&](const stack::SessionDescription& d) {
    nlohmann::json j;
    j["type"] = std::string(stack::sdp_type_name(d.type));
    j["sdp"] = d.sdp;
    out(j.dump());
  };

  if (a.offer) {
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
      auto [label, init] = channel_init(a.channels[i]);
      auto c = wait(pc->create_data_channel(label, init));
      if (!c) die(c.error().text());
      // All channels are created, but only the last one given is used for the exchange.
      if (i + 1 == a.channels.size()) {
        auto ch = *c;
        ch->on_open([exchange, ch]() -> stack::Task<void> {
          exchange->open(ch);
          co_return;
        });
      }
    }
    auto offer = wait(pc->create_offer());
    if (!offer) die(offer.error().text());
    // Printed before set_local_description, which starts gathering. Candidates found meanwhile
    // wait in pending until described_now.
    describe(*offer);
    auto set = wait(pc->set_local_description(*offer));
    if (!set) die(set.error().text());
    described_now();
  }

  // Standard input needs a thread of its own, because main blocks below until a channel opens, and
  // that takes the lines read here.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line[0] == '{') {
        // With exceptions off, a parse failure comes back as a discarded value, which the next
        // line tests.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("type") || !j.contains("sdp")) die("bad description line");
        auto type = stack::sdp_type_from_name(j["type"].get<std::string>());
        if (!type) die("bad description type");
        auto r = wait(pc->set_remote_description({*type, j["sdp"].get<std::string>()}));
        if (!r) die("set_remote_description: " + r.error().text());
        // The answer can be made only once the remote description is set, so the answering side
        // prints nothing of its own before this point.
        if (a.answer) {
          auto answer = wait(pc->create_answer());
          if (!answer) die(answer.error().text());
          describe(*answer);
          auto set = wait(pc->set_local_description(*answer));
          if (!set) die(set.error().text());
          described_now();
        }
      } else if (line.rfind("candidate:", 0) == 0) {
        // The line is passed with its "candidate:" prefix. A refused candidate is only noted,
        // since another may still connect.
        auto r = wait(pc->add_ice_candidate(line));
        if (!r) note("candidate skipped: " + r.error().text());
      } else if (line == "end-of-candidates") {
        (void)wait(pc->add_ice_candidate(std::nullopt));
      } else {
        die("unexpected line: " + line);
      }
    }
  });
  // The thread may still be blocked in getline when the exchange is over, so it cannot be joined.
  reader.detach();

  auto channel = exchange->opened.get_future().get();
  note("channel " + channel->label() + " open");
  int code = wait(run_exchange(a, pc, channel));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::fflush(stdout);
  // Leaves without unwinding, because the reader, the timeout thread and the callbacks may still
  // be using these locals.
  std::_Exit(code);
}
