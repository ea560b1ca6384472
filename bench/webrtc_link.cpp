// The data-channel link on the real stack, in the private network of the ICE
// tests: 1 MiB frames one way through the link, beside the same bytes as
// 60000-byte messages on the raw channel of the same stack, and through a
// libwebrtc peer's data channel (printed); 64-byte round trips through the
// link. Goal: the link at 0.8 of the raw channel ("link_vs_raw").
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "bench/ice_network_main.h"
#include "libs/platform/posix/spawn.h"
#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/webrtc/handlers.h"
#include "libs/zvk_common/src/webrtc/link.h"
#include "libs/zvk_common/src/webrtc/runtime.h"
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

namespace {

namespace asio = boost::asio;
namespace webrtc = zvk_common::webrtc;
namespace stack = webrtc::stack;
namespace pcs = stack::peer_connection;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Blocks the calling thread until one task is done, on a context made just for it. io.run()
// returns once the task has finished and no work is left; get() then hands over the result or
// rethrows the task's exception.
template <class T>
T run(stack::Task<T> t) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(t), asio::use_future);
  io.run();
  return f.get();
}

stack::ApiPtr api() {
  auto engine = std::make_unique<pcs::Settings>();
  // The setting has to be made before the engine is moved into new_api. The API gets the shared
  // runtime's executor, not a context of run(), so connections keep working between calls to
  // run().
  engine->detach_data_channels();
  return *pcs::make_webrtc_stack()->new_api(std::move(engine), webrtc::webrtc_io_runtime()->executor());
}

// Drains the link's candidate queue until receive() reports something other than an item, so it
// blocks until then. Each item is JSON, of which only the "candidate" field is returned.
std::vector<std::string> candidates(webrtc::WebRtcLink& link) {
  std::vector<std::string> out;
  // The lock is taken before the queue is dereferenced and is held for the whole drain.
  std::lock_guard lock(*link.candidate_lock);
  auto& q = **link.candidate_queue;
  for (;;) {
    auto r = run([&]() -> stack::Task<std::pair<webrtc::CandidateQueue::Receiver::Status, std::optional<std::string>>> {
      co_return co_await q.receive();
    }());
    if (r.first != webrtc::CandidateQueue::Receiver::Status::Item) break;
    out.push_back(nlohmann::json::parse(*r.second)["candidate"]);
  }
  return out;
}

struct Pair {
  stack::PeerConnectionPtr pa, pb;
  webrtc::WebRtcLink a, b;
  Pair() {
    auto x = api();
    pa = *run(x->new_peer_connection({}));
    pb = *run(x->new_peer_connection({}));
    // The channel is created before the offer so that the offer describes a data channel. Only pa
    // creates one; b's parts start with a placeholder.
    auto boot = *run(pa->create_data_channel("bootstrap", {}));
    auto parts_a = webrtc::make_link_parts("", pa, boot, "", 0, false);
    // Handlers go in before any description is set, because setting the local one starts gathering
    // and candidates could otherwise be missed.
    webrtc::install_link_handlers(parts_a, true);
    auto parts_b = webrtc::make_link_parts("", pb, std::make_shared<stack::PlaceholderChannel>(), "", 0, false);
    webrtc::install_link_handlers(parts_b, false);
    a = parts_a.link;
    b = parts_b.link;
    // The order is fixed by the protocol: pb can answer only after it has the offer as its remote
    // description, and pa needs that answer in turn.
    auto offer = *run(pa->create_offer());
    (void)run(pa->set_local_description(offer));
    (void)run(pb->set_remote_description(offer));
    auto answer = *run(pb->create_answer());
    (void)run(pb->set_local_description(answer));
    (void)run(pa->set_remote_description(answer));
    // Candidates are added only now, since a peer needs its remote description before it can
    // accept them.
    for (auto& c : candidates(a)) (void)run(pb->add_ice_candidate(c));
    for (auto& c : candidates(b)) (void)run(pa->add_ice_candidate(c));
    // Both ends have to reach Open before data can flow; this polls every 2 ms for at most 10 s.
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && (a.state.borrow().kind != webrtc::WebRtcConnState::Kind::Open ||
                                  b.state.borrow().kind != webrtc::WebRtcConnState::Kind::Open))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Pair() {
    (void)run(pa->close());
    (void)run(pb->close());
  }
};

constexpr std::size_t kMiB = 1 << 20;
// One transfer is 32 * 1 MiB = 33554432 bytes. The link, raw channel and libwebrtc runs all use
// this amount, which keeps their rates comparable.
constexpr int kFrames = 32;

// Sender and receiver on one caller context each, as two callers would be.
double link_bytes_per_s(Pair& p) {
  Bytes frame(kMiB, 5);
  asio::io_context rx_io;
  // The receiver gets its own thread, so that frames are taken off the link while the sender below
  // is still sending.
  auto rx = asio::co_spawn(rx_io, [&]() -> stack::Task<bool> {
    for (int i = 0; i < kFrames; ++i) {
      auto f = co_await webrtc::webrtc_recv_frame(p.b);
      if (!f || !*f || (*f)->size() != kMiB) co_return false;
    }
    co_return true;
  }, asio::use_future);
  std::thread rx_thread([&] { rx_io.run(); });
  auto start = Clock::now();
  bool sent = run([&]() -> stack::Task<bool> {
    for (int i = 0; i < kFrames; ++i)
      if (!co_await webrtc::webrtc_send_with_gate(p.a, frame)) co_return false;
    co_return true;
  }());
  // The clock is read only after the receiver has finished, so the time covers delivery of the
  // last frame and not just its handover to the sender's side.
  rx_thread.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A failure on either side is reported as a rate of 0.
  return sent && rx.get() ? kFrames * kMiB / secs : 0;
}

double raw_bytes_per_s(Pair& p) {
  auto ra = *run(webrtc::webrtc_raw_channel(p.a));
  auto rb = *run(webrtc::webrtc_raw_channel(p.b));
  const std::size_t total = kFrames * kMiB;
  Bytes piece(60000, 5);
  asio::io_context rx_io;
  auto rx = asio::co_spawn(rx_io, [&]() -> stack::Task<bool> {
    // Larger than the 60000-byte pieces, so one read can hold a whole message.
    Bytes buf(65536);
    std::size_t got = 0;
    // The raw side counts bytes, not messages: 33554432 bytes go out as 559 full pieces and a last
    // one of 14432.
    while (got < total) {
      auto r = co_await rb->read(buf);
      if (!r || !*r) co_return false;
      got += **r;
    }
    co_return true;
  }, asio::use_future);
  std::thread rx_thread([&] { rx_io.run(); });
  auto start = Clock::now();
  bool sent = run([&]() -> stack::Task<bool> {
    std::size_t left = total;
    while (left > 0) {
      std::size_t n = std::min(left, piece.size());
      auto view = std::span<const std::uint8_t>(piece.data(), n);
      if (!co_await ra->write(view)) co_return false;
      left -= n;
    }
    co_return true;
  }());
  rx_thread.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return sent && rx.get() ? total / secs : 0;
}

double link_round_trips_per_s(Pair& p, int n) {
  Bytes msg(64, 9);
  asio::io_context echo_io;
  // Echoes exactly n frames, the number the loop below sends, so both sides finish without closing
  // the link. An error or an empty result ends it early.
  auto echo = asio::co_spawn(echo_io, [&]() -> stack::Task<void> {
    for (int i = 0; i < n; ++i) {
      auto f = co_await webrtc::webrtc_recv_frame(p.b);
      if (!f || !*f) co_return;
      auto& frame = **f;
      (void)co_await webrtc::webrtc_send_with_gate(p.b, frame);
    }
  }, asio::use_future);
  std::thread echo_thread([&] { echo_io.run(); });
  auto start = Clock::now();
  // Returns the number of completed round trips, so a run that breaks off at trip i is rated on i
  // trips and not on n.
  int done = run([&]() -> stack::Task<int> {
    for (int i = 0; i < n; ++i) {
      if (!co_await webrtc::webrtc_send_with_gate(p.a, msg)) co_return i;
      auto f = co_await webrtc::webrtc_recv_frame(p.a);
      if (!f || !*f) co_return i;
    }
    co_return n;
  }());
  echo_thread.join();
  echo.get();
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_OneMiBFrames(benchmark::State& state) {
  // Two separate connections: raw pieces do not go through the link's framing, so they must not
  // mix with link frames on one channel.
  Pair link_pair;
  Pair raw_pair;
  double link = 0, raw = 0;
  for (auto _ : state) {
    // Each pass overwrites the last one's figures, so the counters show the final pass, not an
    // average.
    link = link_bytes_per_s(link_pair);
    raw = raw_bytes_per_s(raw_pair);
  }
  state.counters["link_MBps"] = link / 1e6;
  state.counters["raw_MBps"] = raw / 1e6;
  state.counters["link_vs_raw"] = raw > 0 ? link / raw : 0;  // goal: at least 0.8
  // This comparison is optional: if node is missing or fails, the counter is left out and the
  // benchmark still succeeds.
  auto r = platform::run_process("/usr/bin/node",
                                 {zvk_testing::source_dir() + "/tests/tools/wrtc/peer.js", "--bench-pair", "1",
                                  "--bench-bytes", std::to_string(kFrames * kMiB)},
                                 std::chrono::seconds(60));
  if (r && r->exit_status == 0) {
    std::istringstream in(r->out);
    std::string k;
    double v;
    // The output is read as pairs of a name and a number, and reading stops at the first pair that
    // does not fit.
    while (in >> k >> v)
      if (k == "bytes_per_s") state.counters["libwebrtc_MBps"] = v / 1e6;
  }
}
// The count is fixed because a single pass already moves 32 MiB twice.
BENCHMARK(BM_OneMiBFrames)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LinkRoundTrip64(benchmark::State& state) {
  Pair p;
  double rate = 0;
  // One pass is 2000 round trips, so the time reported per iteration covers all of them; the
  // counter gives the rate of the last pass.
  for (auto _ : state) rate = link_round_trips_per_s(p, 2000);
  state.counters["round_trips_per_s"] = rate;
}
BENCHMARK(BM_LinkRoundTrip64)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_webrtc::run_in_ice_network("bench_webrtc_link", argc, argv); }
