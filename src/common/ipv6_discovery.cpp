/*
 * Finds the machine's public IPv6 address in two stages and keeps it in one guarded slot.
 * discover_public_ipv6 claims the attempt, stores the source address the system would use, and
 * hands back the STUN race as a task that has not begun. Awaiting that task starts one coroutine
 * per server; they report through a shared Race, and the first answer overwrites the local
 * address. A stage that fails leaves the slot's address as it was. run_ipv6_discovery drives all
 * of this on one thread, which is why Race has no lock.
 */
#include "src/common/ipv6_discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "libs/platform/posix/number.h"
#include "libs/platform/posix/os_error.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/setup/ice_servers.h"
#include "libs/zvk_common/src/webrtc/stack/stun/binding_client.h"

namespace vodozarezuv::common {

namespace {

constexpr const char* kTarget = "vodozarezuv::common";
namespace asio = boost::asio;
using asio::ip::udp;
using zvk_common::Error;
using zvk_common::fail;
using zvk_common::Result;

// System errors get the platform's own wording, with the error number; other categories, such as
// the resolver's, keep Boost's message.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
  return ec.message();
}

struct DefaultsCell {
  std::mutex mutex;
  std::optional<Ipv6DiscoverySettings> replaced;
};

DefaultsCell& defaults_cell() {
  // Allocated once and never freed, so a detached thread that still runs while the process exits
  // cannot meet a destroyed mutex.
  static DefaultsCell& cell = *new DefaultsCell();
  return cell;
}

// A globally routed resolver address; the local probe only routes towards it.
const asio::ip::address_v6 kPublicResolver = asio::ip::make_address_v6("2001:4860:4860::8888");

}  // namespace

zvk_common::Guarded<PublicIpv6>& PUBLIC_IPV6_SLOT() {
  static auto& slot = *new zvk_common::Guarded<PublicIpv6>("PUBLIC_IPV6_SLOT lock is poisoned");
  return slot;
}

Ipv6DiscoverySettings ipv6_discovery_defaults() {
  std::lock_guard lock(defaults_cell().mutex);
  if (defaults_cell().replaced) return *defaults_cell().replaced;
  Ipv6DiscoverySettings s;
  const auto& builtin = zvk_common::webrtc::builtin_stun_servers();
  s.stun_servers.assign(builtin.begin(), builtin.end());
  s.resolver = kPublicResolver;
  return s;
}

ScopedIpv6DiscoveryDefaults::ScopedIpv6DiscoveryDefaults(Ipv6DiscoverySettings settings) {
  std::lock_guard lock(defaults_cell().mutex);
  // The former value is kept, an unset one too, so nested scopes restore correctly when they end
  // in reverse order.
  previous_ = std::exchange(defaults_cell().replaced, std::move(settings));
}

ScopedIpv6DiscoveryDefaults::~ScopedIpv6DiscoveryDefaults() {
  std::lock_guard lock(defaults_cell().mutex);
  defaults_cell().replaced = std::move(previous_);
}

bool is_public_ipv6(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  auto v6 = address.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  auto b0 = v6.to_bytes()[0];
  if (b0 == 0xFF) return false;
  // The mask keeps the top three bits, which must be 001. 0x3F & 0xE0 is 0x20 and passes; 0xFD &
  // 0xE0 is 0xE0 and 0x40 stays 0x40, so both fail.
  return (b0 & 0xE0) == 0x20;
}

std::string socket_address_text(const UdpEndpoint& endpoint) {
  return zvk_common::webrtc::stack::stun::endpoint_text(endpoint);
}

std::vector<std::string> stun_hosts(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    if (s.size() >= 5 && s.starts_with("stun:")) out.push_back(s.substr(5));
  }
  return out;
}

Task<Result<StunAnswer>> query_stun_ipv6(std::string server) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return fail(error_text(ec));

  // host:port, split at the last ":"; a bracketed IPv6 host loses its brackets.
  auto colon = server.rfind(':');
  // Without a colon there is no port to split off, so the query fails before any lookup.
  if (colon == std::string::npos) co_return fail("Failed to resolve STUN ipv6 server address: " + server);
  std::string host = server.substr(0, colon);
  std::string port = server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::optional<udp::endpoint> target;
  // An address literal with a numeric port resolves to itself: no lookup.
  boost::system::error_code literal_ec;
  auto literal = asio::ip::make_address(host, literal_ec);
  auto numeric_port = platform::parse_unsigned<std::uint16_t>(port);
  if (!literal_ec && numeric_port) {
    // An IPv4 literal leaves target empty and so ends in the resolve error below, without a lookup
    // or a packet.
    if (literal.is_v6()) target = udp::endpoint(literal, *numeric_port);
  } else {
    // The resolver's own thread does the blocking lookup, so no lookup
    // stalls the other queries of the race.
    udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(error_text(rec));
    for (const auto& entry : results) {
      // The first IPv6 entry in the resolver's order is taken; a host with IPv4 addresses only
      // leaves target empty.
      if (entry.endpoint().address().is_v6()) {
        target = entry.endpoint();
        break;
      }
    }
  }
  if (!target) co_return fail("Failed to resolve STUN ipv6 server address: " + server);

  const udp::endpoint server_endpoint = *target;
  auto request = zvk_common::webrtc::stack::stun::binding_request(socket, server_endpoint);
  auto mapped = co_await std::move(request);
  if (!mapped) co_return std::unexpected(mapped.error());
  if (!mapped->address().is_v6())
    co_return fail("STUN server returned non-IPv6 address: " + socket_address_text(*mapped));
  co_return StunAnswer{*mapped, server};
}

namespace {

// State shared by the waiting probe and its entries. Each entry holds a shared_ptr to it, because
// an entry may finish after probe_stun_ipv6 has returned.
struct Race {
  explicit Race(asio::any_io_executor ex, std::size_t n) : wake(ex), abandon(ex), results(n) {
    // This timer never fires by itself: it ends only when cancelled, and one cancel then releases
    // every entry waiting on it.
    abandon.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  asio::steady_timer abandon;
  std::vector<std::optional<Result<StunAnswer>>> results;
  std::size_t failed = 0;
  std::optional<Error> last_error;
  bool over = false;
};

Task<void> race_entry(std::shared_ptr<Race> race, std::size_t index, std::string server) {
  using namespace asio::experimental::awaitable_operators;
  auto query = query_stun_ipv6(std::move(server));
  auto abandoned = race->abandon.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever side completes first cancels the other. A query that returns an error has still
  // completed, so index 0 covers both answers and failures, and index 1 means the race was
  // abandoned.
  auto either = std::move(query) || std::move(abandoned);
  auto outcome = co_await std::move(either);
  // A query can finish in the same moment as the race ends; its late result is dropped so that the
  // outcome already chosen stands.
  if (race->over || outcome.index() != 0) co_return;
  auto& result = std::get<0>(outcome);
  if (!result) {
    ++race->failed;
    race->last_error = result.error();
  }
  race->results[index] = std::move(result);
  // The result and the failure count are in place before the waiter is woken, as its loop reads
  // both on waking.
  race->wake.cancel();
}

}  // namespace

Task<void> probe_stun_ipv6(std::vector<std::string> servers, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, servers.size());
  // One fixed deadline for the whole race: waking up for a failed server does not extend the time
  // left to the others.
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  for (std::size_t i = 0; i < servers.size(); ++i)
    asio::co_spawn(ex, race_entry(race, i, servers[i]), asio::detached);

  std::optional<StunAnswer> winner;
  bool all_failed = false;
  for (;;) {
    // The scan goes by list order, not by arrival: if servers 0 and 2 have both answered by one
    // wake-up, server 0 wins.
    for (auto& r : race->results) {
      if (r && *r) {
        winner = **r;
        break;
      }
    }
    if (winner) break;
    // For an empty list this is 0 == 0 at the first pass, so the probe reports failure at once and
    // does not wait for the limit.
    if (race->failed == servers.size()) {
      all_failed = true;
      break;
    }
    // Checked after the results, so an answer that is in when the deadline passes still counts.
    if (asio::steady_timer::clock_type::now() >= deadline) break;
    // The timer is armed again on each pass. An entry's cancel or the deadline ends the wait, and
    // as_tuple turns the cancellation into an ignored value instead of an exception.
    race->wake.expires_at(deadline);
    co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Set before the cancel, so entries that resume afterwards see a finished race and change
  // nothing.
  race->over = true;
  race->abandon.cancel();

  if (winner) {
    auto address = winner->mapped;
    // The mapped port belongs to the query's own short-lived socket; only the address is of use
    // later.
    address.port(0);
    PUBLIC_IPV6_SLOT().with([&](PublicIpv6& slot) { slot.address = address; });
    LOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", winner->server,
              socket_address_text(address));
  } else if (all_failed) {
    // An empty list has no last error; it fails like a list of failures.
    LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}",
              race->last_error ? race->last_error->text() : std::string("no STUN server"));
  } else {
    LOG_WARN(kTarget, "No STUN server answered for IPv6 within {}ms", limit.count());
  }
}

Task<std::optional<Task<void>>> discover_public_ipv6(Ipv6DiscoverySettings settings) {
  const auto now = monotonic_now();
  bool skip = PUBLIC_IPV6_SLOT().with([&](PublicIpv6& slot) {
    if (slot.last_attempt && (now < *slot.last_attempt || now - *slot.last_attempt < IPV6_DISCOVERY_INTERVAL))
      return true;
    // The check and the claim share one lock, so of two concurrent callers only one goes on. The
    // time is set before any work, so a failed attempt also uses up the interval.
    slot.last_attempt = now;
    return false;
  });
  if (skip) co_return std::nullopt;

  // Connecting a datagram socket sends nothing: it only makes the system
  // choose the route and the source address.
  {
    auto ex = co_await asio::this_coro::executor;
    udp::socket probe(ex);
    boost::system::error_code ec;
    udp::endpoint local;
    probe.open(udp::v6(), ec);
    if (!ec) probe.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (!ec) probe.connect(udp::endpoint(settings.resolver, 53), ec);
    if (!ec) local = probe.local_endpoint(ec);
    // A failed local probe is only logged; the race is still returned, since a STUN server may be
    // reachable without this route.
    if (ec) {
      LOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", error_text(ec));
    } else if (is_public_ipv6(local.address())) {
      local.port(0);
      PUBLIC_IPV6_SLOT().with([&](PublicIpv6& slot) { slot.address = local; });
      LOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", socket_address_text(local));
    }
  }
  // Creating the awaitable runs none of its body. The caller decides when the race starts, and can
  // read the locally found address first.
  co_return std::optional<Task<void>>(probe_stun_ipv6(stun_hosts(settings.stun_servers), settings.race_limit));
}

Task<void> ipv6_discovery_task(Ipv6DiscoverySettings settings) {
  auto discover = discover_public_ipv6(std::move(settings));
  auto probe = co_await std::move(discover);
  if (!probe) co_return;
  try {
    co_await std::move(*probe);
  } catch (...) {
    // The probe's outcome, an abnormal one too, is its own business.
  }
}

void run_ipv6_discovery() {
  try {
    asio::io_context io(1);
    auto task = ipv6_discovery_task(ipv6_discovery_defaults());
    asio::co_spawn(io, std::move(task), asio::detached);
    // Returns once no work is left, which includes race entries that are still unwinding after the
    // probe has finished.
    io.run();
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", e.what());
  }
}

}  // namespace vodozarezuv::common
