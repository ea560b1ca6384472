#pragma once
// Public IPv6 discovery: the source address the system would route to the
// public IPv6 internet (nothing is sent), then a race of STUN Binding
// queries over IPv6 whose first answer within 5 s is kept. Real work at most
// once per 60 s; the result lives in PUBLIC_IPV6_SLOT.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "src/common/monotonic.h"

namespace vodozarezuv::common {

template <class T>
using Task = boost::asio::awaitable<T>;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::chrono::seconds IPV6_DISCOVERY_INTERVAL{60};
inline constexpr std::chrono::milliseconds STUN_RACE_LIMIT{5000};

struct PublicIpv6 {
  std::optional<UdpEndpoint> address;  // always port 0
  std::optional<MonotonicClock::time_point> last_attempt;
};
zvk_common::Guarded<PublicIpv6>& PUBLIC_IPV6_SLOT();

// What a discovery uses: the STUN server texts ("stun:host:port") and
// the resolver address the local probe routes towards (never sent to).
struct Ipv6DiscoverySettings {
  std::vector<std::string> stun_servers;
  boost::asio::ip::address_v6 resolver;
  std::chrono::milliseconds race_limit = STUN_RACE_LIMIT;
};
// The transports' built-in STUN servers (the build's list, in order) and the
// resolver, or what a ScopedIpv6DiscoveryDefaults set.
Ipv6DiscoverySettings ipv6_discovery_defaults();

// Replaces the defaults for the life of the scope (tests on loopback).
class ScopedIpv6DiscoveryDefaults {
 public:
  explicit ScopedIpv6DiscoveryDefaults(Ipv6DiscoverySettings settings);
  ~ScopedIpv6DiscoveryDefaults();
  ScopedIpv6DiscoveryDefaults(const ScopedIpv6DiscoveryDefaults&) = delete;
  ScopedIpv6DiscoveryDefaults& operator=(const ScopedIpv6DiscoveryDefaults&) = delete;

 private:
  std::optional<Ipv6DiscoverySettings> previous_;
};

// Not ::, not ::1, not multicast, and in 2000::/3. IPv4 never.
bool is_public_ipv6(const boost::asio::ip::address& address);

// "[v6]:port" or "v4:port".
std::string socket_address_text(const UdpEndpoint& endpoint);

// The entries that begin with "stun:" (and are at least five characters
// long), without the prefix, in list order.
std::vector<std::string> stun_hosts(const std::vector<std::string>& servers);

struct StunAnswer {
  UdpEndpoint mapped;
  std::string server;
};

// One Binding query over IPv6 to "host:port" (a bracketed IPv6 host too).
Task<zvk_common::Result<StunAnswer>> query_stun_ipv6(std::string server);

// The race over the servers (host:port texts) under the limit; logs and
// stores its outcome.
Task<void> probe_stun_ipv6(std::vector<std::string> servers,
                           std::chrono::milliseconds limit = STUN_RACE_LIMIT);

// Nothing when skipped (less than 60 s since the last attempt, or a clock
// earlier than it); otherwise the local probe has run and the STUN race is
// given, to be awaited by the caller.
Task<std::optional<Task<void>>> discover_public_ipv6(Ipv6DiscoverySettings settings);

Task<void> ipv6_discovery_task(Ipv6DiscoverySettings settings);

// The discovery thread's body: its own runtime, the defaults.
void run_ipv6_discovery();

}  // namespace vodozarezuv::common
