/*
 * Times a connection to each candidate server and reports the result to the configuration store.
 * probe_rendezvous_servers drives a private event loop, on which probe_server_pass spawns one
 * probe_one_server coroutine per candidate. The pass and its probes share a counter and a timer:
 * the last probe to finish cancels the timer, which wakes the pass. The latencies are cleared only
 * after that, so no probe is still running when the map is emptied.
 */
#include "src/common/server_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <memory>

#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/monotonic.h"
#include "src/common/rendezvous_tunnel.h"

namespace vodozarezuv::common {

namespace {

constexpr const char* kTarget = "vodozarezuv::common";
namespace asio = boost::asio;
namespace config = zvk_common::config;

// Microseconds since start, 0 when the clock reads earlier.
std::int64_t micros_since(MonotonicClock::time_point start) {
  auto now = monotonic_now();
  if (now < start) return 0;
  auto d = now - start;
  // Whole seconds are split off first, so only the rest below one second is counted in
  // nanoseconds: 2.5 s gives 2 * 1'000'000 + 500'000'000 / 1000 = 2'500'000.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return s.count() * 1'000'000 + ns.count() / 1000;
}

// The timer is set to never expire in practice; cancelling it is the wake-up signal. The count has
// no lock because a single thread runs the loop.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : done(ex) { done.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer done;
  std::size_t left = 0;
};

}  // namespace

asio::awaitable<void> probe_one_server(std::string candidate, ProbeConnector connect) {
  const auto start = monotonic_now();
  std::string target = with_default_port(candidate, RENDEZVOUS_PORT);
  auto attempt = connect(std::move(target), PROBE_CONNECT_TIMEOUT_MS);
  auto stream = co_await std::move(attempt);
  if (!stream) {
    config::record_server_latency(candidate, -1);
    co_return;
  }
  zvk_common::stream::drop_transport_stream(*stream);
  config::record_server_latency(candidate, micros_since(start));
}

asio::awaitable<void> probe_server_pass(std::vector<std::string> candidates, ProbeConnector connect) {
  if (candidates.size() < 2) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  // The full count is set before the first spawn, so a probe that ends early cannot bring it to
  // zero while others are still to be started.
  pending->left = candidates.size();
  for (auto& candidate : candidates) {
    asio::co_spawn(ex, probe_one_server(candidate, connect), [pending](std::exception_ptr) {
      // A probe that failed abnormally records nothing; the pass goes on.
      if (--pending->left == 0) pending->done.cancel();
    });
  }
  while (pending->left > 0) co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
  config::clear_server_latencies();
}

void probe_rendezvous_servers() {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception&) {
    LOG_ERROR(kTarget, "Failed building the Runtime");
    return;
  }
  ProbeConnector connect = [](std::string target, std::uint64_t timeout_ms) {
    return zvk_common::stream::probe_connect(std::move(target), timeout_ms);
  };
  auto pass = probe_server_pass(config::rendezvous_server_candidates(), std::move(connect));
  asio::co_spawn(*io, std::move(pass), asio::detached);
  try {
    // Blocks this thread until the pass and its probes have no work left.
    io->run();
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "Rendezvous server probe failed: {}", e.what());
  }
}

}  // namespace vodozarezuv::common
