// 1 MiB messages one way over a data channel (SCTP over DTLS over a loopback
// ICE pair in a private network namespace), in each sending mode, beside the
// same bytes sent as bare DTLS records on such a pair in the same run.
// "vs_dtls" is the channel's rate over the bare records' rate (goal for the
// window-ignoring mode: 0.5).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/testing/ice_peers/ice_network.h"
#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/sctp_transport.h"

namespace {

namespace asio = boost::asio;
using namespace zvk_common::webrtc::stack;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 1048576;
constexpr std::size_t kRecord = 1160;  // an SCTP packet's size

// Written by BM_BareDtlsRecords and read by run_channel, so the bare benchmark has to be
// registered first. It stays 0 when a filter leaves that benchmark out, and vs_dtls is then not
// reported.
double g_dtls_bytes_per_second = 0;

// Each end on its own thread, as two peers would be.
struct End {
  // The order of the members matters. The work guard must exist before the thread starts, or run()
  // could return at once for lack of work. The transports come after io, so they are destroyed
  // before the context whose executor they use.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<ice::IceTransport> ice;
  dtls::DtlsTransportPtr dtls;
  ~End() {
    // Joining without stopping first would wait on run(), which the guard and pending operations
    // keep busy. The transports are released after the join, when no handler can run on this
    // thread any more.
    work.reset();
    io.stop();
    thread.join();
  }
};

template <class F>
auto on(End& e, F f) {
  std::promise<decltype(f())> p;
  auto fut = p.get_future();
  asio::post(e.io, [&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      p.set_value();
    } else {
      p.set_value(f());
    }
  });
  return fut.get();
}

// Polls about once a millisecond from the calling thread. The condition is checked once more at
// the end, so one that came true during the last sleep still counts as success.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(1ms);
  return done();
}

// Two ends with a connected ICE pair and a connected DTLS pair.
struct Rig {
  End a, b;
  std::string error;

  // Brings both ends up in order: gathering, exchange of credentials and candidates, then the DTLS
  // handshake. On a timeout it returns false and leaves the stage's name in error.
  bool connect() {
    ice::IceConfig config;
    config.address_filter = [](const asio::ip::address& x) { return x.is_v4(); };
    std::mutex m;
    std::vector<std::string> ca, cb;
    std::atomic<int> gathered{0};
    a.ice = ice::IceTransport::create(a.io.get_executor(), true, config);
    b.ice = ice::IceTransport::create(b.io.get_executor(), false, config);
    // The mutex guards both lists, which are filled by callbacks and read by this thread. An empty
    // optional means this end has no more candidates and raises the shared count, so 2 means both
    // are done.
    a.ice->on_local_candidate([&](std::optional<std::string> c) {
      std::lock_guard l(m);
      c ? ca.push_back(*c) : void(++gathered);
    });
    b.ice->on_local_candidate([&](std::optional<std::string> c) {
      std::lock_guard l(m);
      c ? cb.push_back(*c) : void(++gathered);
    });
    a.dtls = *dtls::DtlsTransport::create(a.ice, *dtls::Certificate::generate());
    b.dtls = *dtls::DtlsTransport::create(b.ice, *dtls::Certificate::generate());
    a.ice->gather();
    b.ice->gather();
    // The candidates are not trickled here: both lists are complete before either end sees the
    // other's.
    if (!wait_for([&] { return gathered == 2; }, 5s)) return fail("gathering");
    {
      std::lock_guard l(m);
      a.ice->set_remote_credentials(b.ice->local_credentials());
      b.ice->set_remote_credentials(a.ice->local_credentials());
      for (auto& c : cb) (void)a.ice->add_remote_candidate(c);
      for (auto& c : ca) (void)b.ice->add_remote_candidate(c);
    }
    // A handshake needs one client and one server. Each end gets the fingerprint of the other's
    // certificate, since these certificates are generated on the spot and no authority vouches for
    // them.
    a.dtls->start(dtls::DtlsRole::Client, b.dtls->certificate()->fingerprint());
    b.dtls->start(dtls::DtlsRole::Server, a.dtls->certificate()->fingerprint());
    if (!wait_for([&] { return a.dtls->state() == dtls::DtlsState::Connected &&
                               b.dtls->state() == dtls::DtlsState::Connected; }, 10s))
      return fail("DTLS");
    return true;
  }
  // Returns false so that connect() can record the reason and leave in one statement.
  bool fail(std::string what) {
    error = what + " did not complete";
    return false;
  }
  // Closes the ICE transports while both threads still run, as the ends are destroyed only after
  // this body. It needs connect() to have been called, because the pointers are null before that.
  ~Rig() {
    a.ice->close();
    b.ice->close();
  }
};

// UDP drops of this network namespace, from /proc/net/snmp: {receive buffer, send buffer}.
std::pair<double, double> udp_buffer_errors() {
  std::ifstream f("/proc/net/snmp");
  std::string line, header;
  while (std::getline(f, line)) {
    // The file has two lines with this prefix, first the names and then the values. The colon
    // keeps the UdpLite lines out.
    if (line.rfind("Udp:", 0) != 0) continue;
    if (header.empty()) {
      header = line;
      continue;
    }
    std::istringstream h(header), v(line);
    std::string name, value;
    double rcv = 0, snd = 0;
    // Names and values are read in step, so the value in the same column belongs to the name. The
    // leading "Udp:" of both lines pairs up too and matches neither test.
    while (h >> name && v >> value) {
      if (name == "RcvbufErrors") rcv = std::stod(value);
      if (name == "SndbufErrors") snd = std::stod(value);
    }
    return {rcv, snd};
  }
  return {0, 0};
}

// Marks the benchmark as skipped, with the reason, when the private network cannot be entered; the
// caller then just returns.
bool need_network(benchmark::State& state) {
  std::string why;
  if (zvk_testing::ice_peers::enter_ice_test_network(&why)) return true;
  state.SkipWithError(("no private network: " + why).c_str());
  return false;
}

// Bare DTLS records, paced so the receiver's socket never overflows: the
// sender keeps at most 256 records ahead of what arrived.
void BM_BareDtlsRecords(benchmark::State& state) {
  if (!need_network(state)) return;
  Rig rig;
  if (!rig.connect()) return state.SkipWithError(rig.error.c_str());
  // Added to by the receiving callback while this thread reads it for pacing, hence atomic.
  std::atomic<std::uint64_t> received{0};
  rig.b.dtls->on_data([&](sctp::ByteView r) { received += r.size(); });
  const std::vector<std::uint8_t> record(kRecord, 0x5A);
  std::uint64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // Whole records are sent, so an iteration goes slightly over the message size: 904 records of
    // 1160 bytes make 1048640, 64 more than 1 MiB.
    std::uint64_t goal = sent + kMessage;
    while (sent < goal) {
      while (sent - received.load() > 256 * kRecord) std::this_thread::yield();
      (void)rig.a.dtls->send(record);
      sent += kRecord;
    }
    // The iteration is done when its bytes arrived (a lost record is not
    // waited for past 200 ms).
    wait_for([&] { return received.load() + 256 * kRecord >= sent; }, 200ms);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The rate counts the bytes that arrived, not those sent, so a lost record does not raise the
  // yardstick.
  g_dtls_bytes_per_second = double(received.load()) / seconds;
  state.SetBytesProcessed(std::int64_t(received.load()));
}
// Real time is used because much of the work runs on the threads of the two ends, which this
// thread's CPU time would miss.
BENCHMARK(BM_BareDtlsRecords)->Unit(benchmark::kMillisecond)->Iterations(64)->UseRealTime();

void run_channel(benchmark::State& state, std::uint8_t flag) {
  if (!need_network(state)) return;
  Rig rig;
  if (!rig.connect()) return state.SkipWithError(rig.error.c_str());
  sctp::AssociationConfig config;
  // Both limits must admit a whole benchmark message. The receive window holds four, twice what
  // the sending loop leaves under way.
  config.max_message_size = kMessage;
  config.remote_max_message_size = kMessage;
  config.receive_window = 4 * kMessage;
  // The flag is a global, so it must be set before current_congestion_settings() is called. It
  // goes back to 1 once both transports are made.
  sctp::WEBRTC_CONGESTION_FLAG = flag;
  config.congestion = sctp::current_congestion_settings();
  auto sa = sctp::SctpTransport::create(rig.a.dtls, true, config);
  auto sb = sctp::SctpTransport::create(rig.b.dtls, false, config);
  sctp::WEBRTC_CONGESTION_FLAG = 1;
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> reader_done{false};
  sb->on_channel([&](sctp::SctpChannelPtr c) {
    // The reader holds the channel by value but the two atomics by reference, so run_channel must
    // not return while it still runs.
    asio::co_spawn(rig.b.io, [c, &got, &reader_done]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await c->read();
        if (!r || !*r) break;
        got += (*r)->data.size();
      }
      reader_done = true;
    }, asio::detached);
  });
  // No coroutine may still wait on a channel when the ends go.
  struct Ending {
    // Declared after the rig, the transports and the atomics, so it is destroyed first, on early
    // returns too. The abort is there to end the reader's pending read, and the wait lets it
    // finish. If no channel reached the other end, nobody sets the flag and the wait takes its
    // full 5 s.
    sctp::SctpTransportPtr& a;
    std::atomic<bool>& done;
    ~Ending() {
      a->abort("benchmark over");
      wait_for([&] { return done.load(); }, 5s);
    }
  } ending{sa, reader_done};
  sctp::ChannelParams params{"bench"};
  // Opens the channel on the first end's thread and blocks here for the outcome; the writes below
  // work the same way.
  auto opened = asio::co_spawn(rig.a.io, sa->open_channel(params), asio::use_future).get();
  if (!opened) return state.SkipWithError(opened.error().message.c_str());
  sctp::SctpChannelPtr channel = *opened;
  const std::vector<std::uint8_t> message(kMessage, 0xA5);
  std::uint64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    auto w = asio::co_spawn(rig.a.io, channel->write(message), asio::use_future).get();
    if (!w) return state.SkipWithError(w.error().message.c_str());
    // With 2 MiB sent and nothing received the loop goes on; at 3 MiB it waits until the first 1
    // MiB has been read.
    sent += kMessage;
    // At most two messages on their way.
    while (got.load() + 2 * kMessage < sent) std::this_thread::sleep_for(100us);
  }
  // The clock is read only after the last byte has arrived, so data still queued at the sender is
  // not taken for delivered.
  if (!wait_for([&] { return got.load() == sent; }, 60s)) return state.SkipWithError("messages did not all arrive");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(std::int64_t(sent));
  // Taken from the sending side, and before the abort that ends the run.
  auto stats = sa->stats();
  state.counters["flag"] = flag;
  state.counters["retransmissions"] = double(stats.retransmissions);
  state.counters["t3"] = double(stats.t3_expiries);
  auto [rcv_errors, snd_errors] = udp_buffer_errors();
  state.counters["udp_rcvbuf_drops"] = rcv_errors;
  state.counters["udp_sndbuf_drops"] = snd_errors;
  // For example, 64 MiB in 0.5 s is 128 MiB/s; against 200 MiB/s of bare records that gives 0.64.
  if (g_dtls_bytes_per_second > 0) state.counters["vs_dtls"] = double(sent) / seconds / g_dtls_bytes_per_second;
}

void BM_DataChannelFlag1(benchmark::State& state) { run_channel(state, 1); }
void BM_DataChannelFlag0(benchmark::State& state) { run_channel(state, 0); }
BENCHMARK(BM_DataChannelFlag1)->Unit(benchmark::kMillisecond)->Iterations(64)->UseRealTime();
BENCHMARK(BM_DataChannelFlag0)->Unit(benchmark::kMillisecond)->Iterations(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
