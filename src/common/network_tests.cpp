/*
 * Learns how the NAT maps outgoing TCP links and starts the network tests on detached threads.
 * nat_test_loop first fetches the user's proxy settings, then repeats nat_test_once with growing
 * pauses until a type is stored. One attempt asks two server ports from the same local port and
 * compares the ports they report. A process-wide flag keeps the loop to one instance, while IPv6
 * discovery runs beside it on its own thread. Each attempt gets a fresh runtime, so nothing of a
 * failed one lingers.
 */
#include "src/common/network_tests.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/envelope/messages.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/stream/stream.h"
#include "src/common/detached_thread.h"
#include "src/common/ipv6_discovery.h"
#include "src/common/monotonic.h"
#include "src/common/rendezvous_link.h"
#include "src/session/user_requests.h"

namespace vodozarezuv::common {

namespace {

constexpr const char* kTarget = "vodozarezuv::common";
constexpr std::uint64_t kNatConnectTimeoutMs = 18000;
constexpr std::chrono::seconds kMaxNatWait{300};
namespace asio = boost::asio;
namespace config = zvk_common::config;
namespace envelope = zvk_common::envelope;
namespace stream = zvk_common::stream;

std::atomic<bool>& NAT_TEST_RUNNING() {
  // Never freed, so a detached test thread can still clear the flag while the process is exiting.
  static std::atomic<bool>& flag = *new std::atomic<bool>(false);
  return flag;
}

struct SleeperCell {
  std::mutex mutex;
  NatSleeper sleeper;
};
SleeperCell& sleeper_cell() {
  static SleeperCell& cell = *new SleeperCell();
  return cell;
}

void nat_sleep(std::chrono::seconds wait) {
  NatSleeper sleeper;
  {
    std::lock_guard lock(sleeper_cell().mutex);
    // The sleeper is copied out and called without the lock; otherwise a wait of up to 300 s would
    // block anyone replacing it.
    sleeper = sleeper_cell().sleeper;
  }
  // sleep_for goes on after a signal for the time that remains.
  if (sleeper) sleeper(wait);
  else std::this_thread::sleep_for(wait);
}

bool direct_connection_state() {
  // Direct means no proxy in effect and WebSocket not switched on; only the exact value "Y" counts
  // as on.
  return !config::effective_proxy_settings() && config::read_option("allow-websocket") != "Y";
}

// Runs the task to completion on a fresh single-threaded runtime.
template <class T>
T run_on_own_runtime(asio::awaitable<T> task) {
  asio::io_context io(1);
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  // Called after run() has returned, as nothing else drives the coroutine and get() would
  // otherwise wait forever. An exception from the task is rethrown here.
  return future.get();
}

}  // namespace

std::string_view nat_type_name(std::int32_t type) {
  switch (type) {
    case ASYMMETRIC: return "ASYMMETRIC";
    case SYMMETRIC: return "SYMMETRIC";
    default: return "UNKNOWN_NAT";
  }
}

// Prints the largest unit that fits, without trailing zeros: 1'500'000 ns gives "1.5ms". A
// negative span is clamped and prints "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  std::int64_t ns = std::max<std::int64_t>(0, elapsed.count());
  struct Unit {
    std::int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const auto& u : units) {
    // The last unit takes whatever is left, zero included.
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    if (u.digits > 0) {
      // Padding keeps leading zeros: 1'050'000'000 ns has the remainder 50'000'000, written as
      // 050000000 and trimmed to give "1.05s", not "1.5s".
      std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

ScopedNatSleeper::ScopedNatSleeper(NatSleeper sleeper) {
  std::lock_guard lock(sleeper_cell().mutex);
  previous_ = std::exchange(sleeper_cell().sleeper, std::move(sleeper));
}

ScopedNatSleeper::~ScopedNatSleeper() {
  std::lock_guard lock(sleeper_cell().mutex);
  sleeper_cell().sleeper = std::move(previous_);
}

bool udp_probing_allowed() { return direct_connection_state(); }

void start_network_tests(bool previous) {
  // The tests run again only when the change of settings switched direct connection on or off.
  if (direct_connection_state() != previous) spawn_network_test_threads();
}

void spawn_network_test_threads() {
  // The two threads start independently; a failure of the first is logged and does not hold back
  // the second.
  if (auto started = spawn_detached_thread(run_ipv6_discovery); !started)
    LOG_ERROR(kTarget, "Failed to start the IPv6 discovery thread: {}", started.error().text());
  if (auto started = spawn_detached_thread(nat_test_loop); !started)
    LOG_ERROR(kTarget, "Failed to start the NAT test thread: {}", started.error().text());
}

asio::awaitable<zvk_common::Result<bool>> nat_test_once() {
  LOG_INFO(kTarget, "Testing nat ...");
  const auto start = monotonic_now();
  std::string servers[2];
  servers[0] = config::rendezvous_server_address();
  // The second query goes to the port one below the first.
  servers[1] = stream::offset_port(servers[0], -1);
  envelope::ServerEnvelope query;
  query.payload = envelope::NatCheckQuery{.serial = config::stored_serial()};
  std::int32_t ports[2] = {0, 0};
  std::optional<stream::SocketAddress> local;

  for (int i = 0; i < 2; ++i) {
    // The second link leaves from the first one's address and port, which
    // is closed by now.
    const std::optional<stream::SocketAddress> bind_to = i == 0 ? std::nullopt : local;
    auto connect = stream::connect_tcp_via_proxy(bind_to, servers[i], kNatConnectTimeoutMs);
    auto link = co_await std::move(connect);
    if (!link) co_return zvk_common::fail(link.error().text());
    if (i == 0) {
      // Taken while the link is open, since the second connection has to bind to this same address
      // and port for the comparison to mean anything.
      local = stream::stream_local_addr(*link);
      config::write_option("local-ip-addr", local->address().to_string());
    }
    auto send = stream::stream_send_message(*link, query);
    auto sent = co_await std::move(send);
    if (!sent) {
      stream::drop_transport_stream(*link);
      co_return zvk_common::fail(sent.error().text());
    }
    auto next = next_rendezvous_message(*link);
    auto message = co_await std::move(next);
    stream::drop_transport_stream(*link);
    // No message is not an error here: the port stays 0, so the attempt ends with false and the
    // loop tries again.
    if (!message) break;
    if (auto* reply = std::get_if<envelope::NatCheckReply>(&message->payload)) {
      LOG_DEBUG(kTarget, "Got nat response from {}: port={}", servers[i], reply->port);
      ports[i] = reply->port;
    }
  }

  if (ports[0] > 0 && ports[1] > 0) {
    // Both links left from one local port. Reported ports 40000 and 40000 mean the NAT kept one
    // mapping for both destinations; 40000 and 40001 mean it made a new one for each.
    const std::int32_t type = ports[0] == ports[1] ? ASYMMETRIC : SYMMETRIC;
    config::write_nat_type(type);
    LOG_INFO(kTarget, "Tested nat type: {} in {}", nat_type_name(type), format_elapsed(monotonic_now() - start));
    co_return true;
  }
  co_return false;
}

void nat_test_loop() {
  // This must come before the guard below is built: a second caller that had the guard would clear
  // the running loop's flag on its way out.
  if (NAT_TEST_RUNNING().exchange(true)) return;
  struct Clear {
    ~Clear() { NAT_TEST_RUNNING().store(false); }
  } clear;

  // Asked for its effect: the user's proxy and allow-websocket are stored
  // here before they are read below.
  try {
    run_on_own_runtime(ipc::query_proxy_from_user_server());
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "test nat: {}", e.what());
  }
  if (!direct_connection_state()) {
    // Without direct connection no query is made, and this type is stored as it stands.
    config::write_nat_type(SYMMETRIC);
    return;
  }

  std::chrono::seconds wait{0};
  for (;;) {
    zvk_common::Result<bool> outcome = zvk_common::fail("no attempt");
    try {
      outcome = run_on_own_runtime(nat_test_once());
    } catch (const std::exception& e) {
      outcome = zvk_common::fail(e.what());
    }
    if (!outcome) LOG_ERROR(kTarget, "test nat: {}", outcome.error().text());
    else if (*outcome) break;
    // A type that is already stored also ends the loop, so a failed attempt is retried only while
    // none is known.
    if (config::stored_nat_type() != 0) break;
    // The pauses run 1, 3, 7, 15, 31, 63, 127 and 255 s; the next would be 511 s and is cut to 300
    // s, where it stays.
    wait = std::min(2 * wait + std::chrono::seconds(1), kMaxNatWait);
    nat_sleep(wait);
  }
}

}  // namespace vodozarezuv::common
