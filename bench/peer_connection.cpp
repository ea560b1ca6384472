// Two of our peer connections in one process beside two libwebrtc peers in
// one node process (the @roamhq/wrtc test peer), in the private network of
// the ICE tests: the time from creation until both channels are open, and
// 64-byte round trips on the data channel. Counters: ours, libwebrtc's, and
// the ratios (goals: connect at most 1.5 times libwebrtc's time, round trips
// at least 0.8 of its rate).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/ice_network_main.h"
#include "libs/platform/posix/spawn.h"
#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/webrtc/runtime.h"
#include "libs/zvk_common/src/webrtc/stack/async.h"
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

namespace {

namespace asio = boost::asio;
namespace stack = zvk_common::webrtc::stack;
namespace pcs = stack::peer_connection;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Runs a task on the shared WebRTC executor and blocks the caller until its result is there; an
// exception from the task is rethrown here. Call it from the benchmark's own thread: on a thread
// that serves that executor, it would hold up the work it waits for.
template <class T>
T await(stack::Task<T> t) {
  return asio::co_spawn(zvk_common::webrtc::webrtc_io_runtime()->executor(), std::move(t), asio::use_future).get();
}

// One peer of a pair. The handlers installed by make_side hold their own shared pointers to these
// fields, so a Side can be returned and assigned while the executor already runs those handlers.
struct Side {
  stack::PeerConnectionPtr pc;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> candidates = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<bool>> gathered = std::make_shared<std::atomic<bool>>(false);
  // Fulfilled with the channel once it opens. A promise takes one value and a second set_value
  // throws, so a side must open one channel per connection.
  std::shared_ptr<std::promise<stack::DataChannelPtr>> open = std::make_shared<std::promise<stack::DataChannelPtr>>();
};

Side make_side(const stack::ApiPtr& api) {
  Side s;
  s.pc = *await(api->new_peer_connection({}));
  auto m = s.mutex;
  auto c = s.candidates;
  auto g = s.gathered;
  // The handler runs on the executor while connect() reads the list from the benchmark's thread,
  // hence the mutex. A null candidate marks the end of gathering.
  s.pc->on_ice_candidate([m, c, g](stack::IceCandidatePtr cand) -> stack::Task<void> {
    std::lock_guard lock(*m);
    if (!cand) *g = true;
    else c->push_back("candidate:" + cand->text().value());
    co_return;
  });
  auto open = s.open;
  s.pc->on_data_channel([open](stack::DataChannelPtr ch) -> stack::Task<void> {
    // The handler is stored in the channel itself, so a strong pointer in it would form a cycle
    // and keep the channel alive for good.
    std::weak_ptr<stack::DataChannel> w = ch;
    ch->on_open([open, w]() -> stack::Task<void> {
      if (auto c = w.lock()) open->set_value(c);
      co_return;
    });
    co_return;
  });
  return s;
}

// Creation to both channels open; the two raw channels.
std::pair<stack::RawChannelPtr, stack::RawChannelPtr> connect(const stack::ApiPtr& api, Side& a, Side& b) {
  // Both sides are built inside the call, so that the time their creation takes is part of what
  // the caller measures.
  a = make_side(api);
  b = make_side(api);
  // The channel must exist before create_offer(), or the offer would have no data section to
  // negotiate.
  auto ch = *await(a.pc->create_data_channel("bootstrap", {}));
  auto open_a = a.open;
  std::weak_ptr<stack::DataChannel> w = ch;
  // The creating side gets no on_data_channel event for its own channel, so its promise is
  // fulfilled from here; the other side's comes from make_side.
  ch->on_open([open_a, w]() -> stack::Task<void> {
    if (auto c = w.lock()) open_a->set_value(c);
    co_return;
  });
  // Each description is set locally before the other side gets it. Both remote descriptions are in
  // place before the loop below passes on the first candidate.
  auto offer = *await(a.pc->create_offer());
  (void)await(a.pc->set_local_description(offer));
  (void)await(b.pc->set_remote_description(offer));
  auto answer = *await(b.pc->create_answer());
  (void)await(b.pc->set_local_description(answer));
  (void)await(a.pc->set_remote_description(answer));
  // Trickle: candidates pass as they come, until both ends have gathered.
  std::size_t sent_a = 0, sent_b = 0;
  // get_future() may be called once per promise, so both futures are taken before the loop, which
  // polls them with a zero wait.
  auto fa = a.open->get_future();
  auto fb = b.open->get_future();
  while (fa.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready ||
         fb.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    std::vector<std::string> na, nb;
    {
      // The lock covers only the copy. Awaiting add_ice_candidate under it could block the
      // executor in the candidate handler, which takes the same mutex.
      std::lock_guard lock(*a.mutex);
      // Only the new tail is taken: with three candidates listed and sent_a at 2, na gets the
      // third and sent_a becomes 3.
      na.assign(a.candidates->begin() + static_cast<std::ptrdiff_t>(sent_a), a.candidates->end());
      sent_a = a.candidates->size();
    }
    {
      std::lock_guard lock(*b.mutex);
      nb.assign(b.candidates->begin() + static_cast<std::ptrdiff_t>(sent_b), b.candidates->end());
      sent_b = b.candidates->size();
    }
    for (auto& c : na) (void)await(b.pc->add_ice_candidate(c));
    for (auto& c : nb) (void)await(a.pc->add_ice_candidate(c));
    // Sleeps only when neither side had news, so fresh candidates are passed on without delay.
    if (na.empty() && nb.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto ca = fa.get();
  auto cb = fb.get();
  // Detaching gives raw channels to read and write directly; our_api() switches this on in its
  // settings.
  return {*await(ca->detach()), *await(cb->detach())};
}

stack::ApiPtr our_api() {
  auto engine = std::make_unique<pcs::Settings>();
  engine->detach_data_channels();
  return *pcs::make_webrtc_stack()->new_api(std::move(engine), zvk_common::webrtc::webrtc_io_runtime()->executor());
}

// Counts finished round trips per second with a single message under way, so the figure reflects
// latency and not throughput: 2000 trips in 0.5 s give 4000.
double round_trips_per_s(stack::RawChannelPtr a, stack::RawChannelPtr b, int n) {
  Bytes msg(64, 7);
  // The echo end is spawned before the clock starts. It serves the same n messages as the sender
  // below, so after a full run it ends by itself.
  auto echo = asio::co_spawn(zvk_common::webrtc::webrtc_io_runtime()->executor(),
                             [b, n]() -> stack::Task<void> {
                               Bytes buf(65536);
                               for (int i = 0; i < n; ++i) {
                                 auto r = co_await b->read(buf);
                                 if (!r || !*r) co_return;
                                 // Sends back just the bytes that were read, not the whole 64 KiB
                                 // buffer.
                                 auto view = std::span<const std::uint8_t>(buf.data(), **r);
                                 (void)co_await b->write(view);
                               }
                             },
                             asio::use_future);
  auto start = Clock::now();
  // The coroutine reads its captures from this temporary closure. That works because await()
  // blocks until the coroutine is done, within the same full expression; a task kept for later
  // would outlive them.
  auto done = await([a, n, msg]() -> stack::Task<int> {
    Bytes buf(65536);
    for (int i = 0; i < n; ++i) {
      // A failed write or read ends the run early and returns the trips finished so far, so the
      // rate counts only those.
      if (!co_await a->write(msg)) co_return i;
      auto r = co_await a->read(buf);
      if (!r || !*r) co_return i;
    }
    co_return n;
  }());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  echo.get();
  return done / secs;
}

// libwebrtc's figures from one node process: "name value" lines.
std::map<std::string, double> libwebrtc(int round_trips, long bytes = 0) {
  std::vector<std::string> args = {zvk_testing::source_dir() + "/tests/tools/wrtc/peer.js", "--bench-pair",
                                   std::to_string(round_trips)};
  if (bytes) args.insert(args.end(), {"--bench-bytes", std::to_string(bytes)});
  auto r = platform::run_process("/usr/bin/node", args, std::chrono::seconds(60));
  std::map<std::string, double> out;
  // A failed start, a timeout or a bad exit status gives an empty map, so callers must look for a
  // name before they use its value.
  if (!r || r->exit_status != 0) return out;
  std::istringstream in(r->out);
  std::string k;
  double v;
  while (in >> k >> v) out[k] = v;
  return out;
}

void BM_ConnectBothChannelsOpen(benchmark::State& state) {
  auto api = our_api();
  double ours_ms = 0;
  for (auto _ : state) {
    Side a, b;
    auto start = Clock::now();
    auto raws = connect(api, a, b);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The benchmark library wants seconds here. Closing the peers comes after the clock is read
    // and is not counted.
    state.SetIterationTime(ms / 1000);
    ours_ms += ms;
    (void)await(a.pc->close());
    (void)await(b.pc->close());
  }
  ours_ms /= static_cast<double>(state.iterations());
  // Each run is a new node process with its own connection. Only runs that report a time enter the
  // mean: 30 and 40 ms from two of three give 35.
  double theirs = 0;
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    auto f = libwebrtc(1);
    if (f.count("connect_ms")) {
      theirs += f["connect_ms"];
      ++runs;
    }
  }
  if (runs == 0) {
    state.SkipWithError("the libwebrtc peer did not run (scripts/install-deps installs it)");
    return;
  }
  theirs /= runs;
  state.counters["ours_ms"] = ours_ms;
  state.counters["libwebrtc_ms"] = theirs;
  state.counters["ours_vs_libwebrtc"] = ours_ms / theirs;  // goal: at most 1.5
}
// Manual time makes the library use the value from SetIterationTime. The fixed count keeps the
// number of connections at ten.
BENCHMARK(BM_ConnectBothChannelsOpen)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RoundTrip64(benchmark::State& state) {
  auto api = our_api();
  Side a, b;
  // One connection serves all iterations, so its set-up stays out of the round-trip rate.
  auto [ra, rb] = connect(api, a, b);
  double rate = 0;
  // Each iteration overwrites the rate, so the counter shows the last one, on a connection the
  // earlier ones have warmed up.
  for (auto _ : state) rate = round_trips_per_s(ra, rb, 2000);
  auto f = libwebrtc(2000);
  if (!f.count("round_trips_per_s")) {
    state.SkipWithError("the libwebrtc peer did not run (scripts/install-deps installs it)");
    return;
  }
  state.counters["ours_per_s"] = rate;
  state.counters["libwebrtc_per_s"] = f["round_trips_per_s"];
  state.counters["ours_vs_libwebrtc"] = rate / f["round_trips_per_s"];  // goal: at least 0.8
  (void)await(a.pc->close());
  (void)await(b.pc->close());
}
BENCHMARK(BM_RoundTrip64)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_webrtc::run_in_ice_network("bench_peer_connection", argc, argv); }
