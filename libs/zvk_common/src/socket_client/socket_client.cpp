#include "libs/zvk_common/src/socket_client/socket_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>

#include "build_settings.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/bytes_codec/framed.h"
#include "libs/zvk_common/src/config/servers/servers.h"

namespace zvk_common::socket_client {
namespace asio = boost::asio;
namespace {

IoResult<std::vector<SocketAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno, "failed to lookup address information"));
    return io_fail(IoKind::Other, fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress address;
    std::memcpy(address.data(), ai->ai_addr, ai->ai_addrlen);
    address.resize(ai->ai_addrlen);
    out.push_back(address);
  }
  ::freeaddrinfo(res);
  return out;
}

// An address literal needs no name service: the system resolver answers it
// at once, so it runs on the caller's thread instead of costing two thread
// hops per connection.
bool is_address_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool is_system_resolver(const Resolver& resolver) {
  using Function = IoResult<std::vector<SocketAddress>> (*)(const std::string&, std::uint16_t);
  const auto* target = resolver.target<Function>();
  return target != nullptr && *target == &system_resolve;
}

Guarded<Resolver>& resolver_cell() {
  static Guarded<Resolver>& cell = *new Guarded<Resolver>("resolver lock is poisoned", system_resolve);
  return cell;
}

// Name lookups block; they run here so the caller's runtime does not.
asio::thread_pool& lookup_pool() {
  static asio::thread_pool& pool = *new asio::thread_pool(2);
  return pool;
}

IoResult<std::pair<std::string, std::uint16_t>> split_target(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return io_fail(IoKind::InvalidInput, "invalid socket address");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return io_fail(IoKind::InvalidInput, "invalid port value");
  for (char c : port_text) {
    if (c < '0' || c > '9') return io_fail(IoKind::InvalidInput, "invalid port value");
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return io_fail(IoKind::InvalidInput, "invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

// The detour applies to an IPv4 socket-address target connected from an
// IPv6 local address, which could not reach it directly.
bool detour_applies(const Target& target, const std::optional<SocketAddress>& local) {
  const auto* address = std::get_if<SocketAddress>(&target);
  return address && address->address().is_v4() && local && local->address().is_v6();
}

}  // namespace

ScopedResolver::ScopedResolver(Resolver resolver) {
  previous_ = resolver_cell().with([&](Resolver& r) { return std::exchange(r, std::move(resolver)); });
}

ScopedResolver::~ScopedResolver() {
  resolver_cell().with([&](Resolver& r) { r = std::move(previous_); });
}

asio::awaitable<IoResult<std::vector<SocketAddress>>> resolve_target_text(std::string text) {
  auto parts = split_target(text);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  Resolver resolver = resolver_cell().with([](Resolver& r) { return r; });
  if (is_system_resolver(resolver) && is_address_literal(parts->first))
    co_return system_resolve(parts->first, parts->second);
  auto lookup = [resolver = std::move(resolver), parts = std::move(*parts)]() -> asio::awaitable<IoResult<std::vector<SocketAddress>>> {
    co_return resolver(parts.first, parts.second);
  };
  auto result = co_await asio::co_spawn(lookup_pool(), std::move(lookup), asio::use_awaitable);
  co_return result;
}

asio::awaitable<IoResult<asio::ip::tcp::socket>> connect_direct_socket(SocketAddress address,
                                                                     std::optional<SocketAddress> local,
                                                                     std::uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  const SocketAddress bind = local ? *local : tcp::unspecified_local_for(address);
  auto socket = tcp::new_tcp_socket(ex, bind, tcp::PortChoice::AtConnect);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  tcp::Watchdog watchdog(ex, tcp::deadline_after_ms(timeout_ms), [s = &*socket] {
    boost::system::error_code ignored;
    s->close(ignored);
  });
  auto [ec] = co_await socket->async_connect(address, asio::as_tuple(asio::use_awaitable));
  watchdog.disarm();
  if (watchdog.fired()) co_return std::unexpected(tcp::deadline_elapsed());
  if (ec) co_return std::unexpected(bytes_codec::io_error_from(ec));
  tcp::set_nodelay(*socket);
  co_return std::move(*socket);
}

asio::awaitable<IoResult<tcp::TcpFramedLink>> tcp_connect_timeout(Target target, std::optional<SocketAddress> local,
                                                                 std::uint64_t timeout_ms) {
  std::vector<SocketAddress> addresses;
  if (const auto* text = std::get_if<std::string>(&target)) {
    auto resolved = co_await resolve_target_text(*text);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    addresses = std::move(*resolved);
  } else {
    addresses.push_back(std::get<SocketAddress>(target));
  }
  for (const SocketAddress& address : addresses) {
    // A failed attempt's error is dropped and its socket closed.
    auto socket = co_await connect_direct_socket(address, local, timeout_ms);
    if (!socket) continue;
    auto local_address = tcp::local_address_of(*socket);
    if (!local_address) co_return std::unexpected(std::move(local_address.error()));
    co_return tcp::TcpFramedLink(tcp::ByteStream(std::move(*socket)), *local_address);
  }
  co_return io_fail(IoKind::Other, "Failed to connect to " + proxy::target_text(target));
}

asio::awaitable<IoResult<SocketAddress>> ipv6_via_wildcard_dns(SocketAddress target) {
  const std::string domain = build_settings::kWildcardDnsDomain;
  std::string name = fmt::format("{}.{}:{}", target.address().to_string(), domain, target.port());
  auto resolved = co_await resolve_target_text(name);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  for (const auto& address : *resolved)
    if (address.address().is_v6()) co_return SocketAddress(address.address(), target.port());
  co_return io_fail(IoKind::Other, "Failed to get ipv6 from " + domain);
}

asio::awaitable<IoResult<tcp::TcpFramedLink>> connect_tcp_via_proxy(Target target, std::optional<SocketAddress> local,
                                                                   std::uint64_t timeout_ms) {
  if (auto setting = config::effective_proxy_settings()) {
    auto tunnel = co_await proxy::proxy_connect(std::move(*setting), target, local, timeout_ms);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    co_return tcp::TcpFramedLink(std::move(tunnel->stream), tunnel->local_address);
  }
  if (detour_applies(target, local)) {
    auto v6 = co_await ipv6_via_wildcard_dns(std::get<SocketAddress>(target));
    if (!v6) co_return std::unexpected(std::move(v6.error()));
    auto link = co_await tcp_connect_timeout(Target(*v6), local, timeout_ms);
    co_return link;
  }
  auto link = co_await tcp_connect_timeout(std::move(target), local, timeout_ms);
  co_return link;
}

}  // namespace zvk_common::socket_client
