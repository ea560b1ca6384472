#pragma once
// The TCP connections of the system: directly to a target, address by
// address, or through the proxy that the settings name, ending in a framed
// link (TcpFramedLink) that carries the connection.
//
// The time-out bounds each step on its own (each direct connect attempt, the
// connect to a proxy, each proxy exchange, each TLS attempt); name
// resolution is not bounded by it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/proxy/proxy_connect.h"
#include "libs/zvk_common/src/tcp/link.h"

namespace zvk_common::socket_client {

using tcp::SocketAddress;
using Target = proxy::Target;

// Opens a framed link to the target: through the effective proxy setting
// when there is one, else directly. The link's local address is that of the
// TCP connection it runs on (to the target, or to the proxy).
boost::asio::awaitable<IoResult<tcp::TcpFramedLink>> connect_tcp_via_proxy(Target target,
                                                                          std::optional<SocketAddress> local,
                                                                          std::uint64_t timeout_ms);

// The direct connect: resolve a text target (on a worker thread; an address
// literal, which needs no name service, at once), then try each address in
// turn with a full window each. Fails with "Failed to connect to <target>"
// when no address connects.
boost::asio::awaitable<IoResult<tcp::TcpFramedLink>> tcp_connect_timeout(Target target,
                                                                        std::optional<SocketAddress> local,
                                                                        std::uint64_t timeout_ms);

// One direct attempt: a socket bound to `local` (or the unspecified address
// of the target's family), connected within timeout_ms, Nagle's algorithm off.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_direct_socket(
    SocketAddress address, std::optional<SocketAddress> local, std::uint64_t timeout_ms);

// An IPv6 address for an IPv4 target through the wildcard-DNS service of the
// build ("a.b.c.d.<domain>"), with the target's port.
boost::asio::awaitable<IoResult<SocketAddress>> ipv6_via_wildcard_dns(SocketAddress target);

// Resolves "host:port" text (an IPv6 host in brackets); the system resolver
// unless a test has put its own in place.
using Resolver = std::function<IoResult<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)>;
boost::asio::awaitable<IoResult<std::vector<SocketAddress>>> resolve_target_text(std::string text);

// Replaces the resolver while it lives. For tests.
class ScopedResolver {
 public:
  explicit ScopedResolver(Resolver resolver);
  ~ScopedResolver();
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

 private:
  Resolver previous_;
};

}  // namespace zvk_common::socket_client
