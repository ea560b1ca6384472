/*
 * Turns a proxy setting into a ProxyEndpoint and derives from it what a connection needs: address
 * texts, the TLS server name, a socket address and the CONNECT request. proxy_from_setting goes
 * through proxy_from_url, which resolves a SOCKS5 host at once but keeps an HTTP or HTTPS host as
 * text; the later helpers parse that text again under the endpoint's scheme. Failures travel as
 * ProxyConnectError values, whose factories fill the payload, if any, that display() and debug()
 * read for the kind.
 */
#include "libs/zvk_common/src/proxy/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include <cstring>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::proxy {
namespace asio = boost::asio;
namespace {

constexpr std::uint16_t kDefaultSocks5Port = 1080;

// Clears the whole capacity, not just size(), because a string that was longer before can leave
// old characters behind its end. The length stays; the content becomes zero bytes.
void wipe(std::string& s) {
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Callers ask for this when the host text has no port, because the URL parser leaves out a port
// that equals the scheme's default.
std::uint16_t default_port_of(ProxyKind kind) { return kind == ProxyKind::Https ? 443 : 80; }
const char* scheme_of(ProxyKind kind) { return kind == ProxyKind::Https ? "https" : "http"; }

// The host text of an Http or Https endpoint read back as a URL.
ProxyResult<url::Url> parse_host_text(const ProxyEndpoint& endpoint, const std::string& host_text) {
  auto parsed = url::parse(fmt::format("{}://{}", scheme_of(endpoint.kind), host_text));
  if (!parsed) return std::unexpected(ProxyConnectError::url_parse(parsed.error()));
  // Callers dereference host() without a check, so a URL without a usable host has to end here.
  if (!parsed->host() || parsed->host()->kind() == url::HostKind::Empty)
    return std::unexpected(ProxyConnectError::address_resolution(host_text));
  return std::move(*parsed);
}

// Strips the brackets of the serialized form, "[::1]" to "::1", since the address parser and a TLS
// server name take the bare address.
std::string ipv6_text(const url::Host& host) {
  std::string s = host.serialize();
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

std::optional<asio::ip::address> ip_literal(const url::Host& host) {
  boost::system::error_code ec;
  switch (host.kind()) {
    case url::HostKind::Ipv4:
      return asio::ip::address(asio::ip::address_v4(host.ipv4_address()));
    case url::HostKind::Ipv6: {
      auto a = asio::ip::make_address_v6(ipv6_text(host), ec);
      if (!ec) return asio::ip::address(a);
      return std::nullopt;
    }
    case url::HostKind::Domain:
    case url::HostKind::Opaque: {
      // A socks5 URL's host is opaque to the parser: an IPv4 literal is only
      // recognised here.
      auto a = asio::ip::make_address_v4(host.text(), ec);
      if (!ec) return asio::ip::address(a);
      return std::nullopt;
    }
    case url::HostKind::Empty:
      break;
  }
  return std::nullopt;
}

// Only a system-category value is an errno. A resolver failure can come with another category,
// whose numbers would map to unrelated kinds, so it becomes Other and keeps just its message.
IoError io_error_of(const boost::system::error_code& ec) {
  IoKind kind = ec.category() == boost::system::system_category() ? io_kind_from_errno(ec.value()) : IoKind::Other;
  return IoError{kind, ec.message()};
}

// The first address the system resolver gives for the name.
ProxyResult<SocketAddress> resolve_first_blocking(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    IoError err{IoKind::Other, fmt::format("failed to lookup address information: {}", gai_strerror(rc))};
    if (rc == EAI_SYSTEM) err = IoError::from_errno(errno, "failed to lookup address information");
    return std::unexpected(ProxyConnectError::io(std::move(err)));
  }
  std::optional<SocketAddress> first;
  // Stops at the first IPv4 or IPv6 entry in the resolver's order and skips other families. The
  // address is copied out, so the list can be freed before the result is returned.
  for (addrinfo* ai = res; ai != nullptr && !first; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      first = SocketAddress(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      // IPv6 bytes are copied as they stand, because bytes_type is in network order too. The scope
      // id goes along, as a link-local address is ambiguous without its interface.
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      first = SocketAddress(asio::ip::address_v6(bytes, sin6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(res);
  if (!first) return std::unexpected(ProxyConnectError::url_parse(url::ParseError{url::ParseErrorKind::EmptyHost}));
  return *first;
}

}  // namespace

// The password is copied into SecretBytes, and the by-value argument is then cleared so that it
// holds no readable copy.
ProxyCredentials::ProxyCredentials(std::string user, std::string pass)
    : username(std::move(user)), password(std::string_view(pass)) {
  wipe(pass);
}

// The username is an ordinary std::string, which frees its memory without clearing it. Since this
// destructor is declared, the header has to default the moves, or a move would turn into a copy.
ProxyCredentials::~ProxyCredentials() { wipe(username); }

// Like the other factories, sets the kind and just the payload that belongs to it. The other
// fields keep their defaults, so the member-wise operator== finds two errors with the same kind
// and payload equal.
ProxyConnectError ProxyConnectError::io(IoError error) {
  ProxyConnectError e(Kind::IoError);
  e.io_ = std::move(error);
  return e;
}
ProxyConnectError ProxyConnectError::target_parse(std::string text) {
  ProxyConnectError e(Kind::TargetParseError);
  e.text_ = std::move(text);
  return e;
}
ProxyConnectError ProxyConnectError::http_parse(std::string parser_text) {
  ProxyConnectError e(Kind::HttpParseError);
  e.text_ = std::move(parser_text);
  return e;
}
ProxyConnectError ProxyConnectError::header_too_long(std::uint64_t count) {
  ProxyConnectError e(Kind::MaximumResponseHeaderLengthExceeded);
  e.number_ = count;
  return e;
}
ProxyConnectError ProxyConnectError::end_of_file() { return ProxyConnectError(Kind::EndOfFile); }
ProxyConnectError ProxyConnectError::url_bad_scheme(std::string text) {
  ProxyConnectError e(Kind::UrlBadScheme);
  e.text_ = std::move(text);
  return e;
}
ProxyConnectError ProxyConnectError::url_parse(url::ParseError error) {
  ProxyConnectError e(Kind::UrlParseScheme);
  e.parse_ = error;
  return e;
}
ProxyConnectError ProxyConnectError::no_http_code() { return ProxyConnectError(Kind::NoHttpCode); }
// The kind is named after the expected code, while number_ holds the one received, such as 407.
ProxyConnectError ProxyConnectError::http_code(std::uint16_t code) {
  ProxyConnectError e(Kind::HttpCode200);
  e.number_ = code;
  return e;
}
ProxyConnectError ProxyConnectError::address_resolution(std::string text) {
  ProxyConnectError e(Kind::AddressResolutionFailed);
  e.text_ = std::move(text);
  return e;
}
ProxyConnectError ProxyConnectError::platform_tls(std::string platform_text) {
  ProxyConnectError e(Kind::PlatformTlsError);
  e.text_ = std::move(platform_text);
  return e;
}

std::string_view proxy_error_kind_name(ProxyConnectError::Kind kind) {
  using K = ProxyConnectError::Kind;
  switch (kind) {
    case K::IoError: return "IoError";
    case K::TargetParseError: return "TargetParseError";
    case K::HttpParseError: return "HttpParseError";
    case K::MaximumResponseHeaderLengthExceeded: return "MaximumResponseHeaderLengthExceeded";
    case K::EndOfFile: return "EndOfFile";
    case K::UrlBadScheme: return "UrlBadScheme";
    case K::UrlParseScheme: return "UrlParseScheme";
    case K::NoHttpCode: return "NoHttpCode";
    case K::HttpCode200: return "HttpCode200";
    case K::AddressResolutionFailed: return "AddressResolutionFailed";
    case K::PlatformTlsError: return "PlatformTlsError";
  }
  return "IoError";
}

std::string ProxyConnectError::display() const {
  switch (kind_) {
    case Kind::IoError: return "IO Error: " + io_.message;
    case Kind::TargetParseError: return "Target parse error: " + text_;
    case Kind::HttpParseError: return "HTTP parse error: " + text_;
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", number_);
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return "The url is error: " + text_;
    case Kind::UrlParseScheme: return "The url parse error: " + (parse_ ? parse_->text() : std::string());
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    case Kind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", number_);
    case Kind::AddressResolutionFailed: return "The proxy address resolution failed: " + text_;
    case Kind::PlatformTlsError: return "The platform TLS failed: " + text_;
  }
  return {};
}

// Text payloads are quoted and numbers are not: a 407 answer gives HttpCode200(407), a failed host
// gives AddressResolutionFailed("proxy.example"). The parse error's text goes in without quotes.
std::string ProxyConnectError::debug() const {
  std::string name(proxy_error_kind_name(kind_));
  switch (kind_) {
    case Kind::IoError:
      return fmt::format("{}({}: {})", name, io_kind_name(io_.kind), quoted(io_.message));
    case Kind::TargetParseError:
    case Kind::HttpParseError:
    case Kind::UrlBadScheme:
    case Kind::AddressResolutionFailed:
    case Kind::PlatformTlsError:
      return fmt::format("{}({})", name, quoted(text_));
    case Kind::MaximumResponseHeaderLengthExceeded:
    case Kind::HttpCode200:
      return fmt::format("{}({})", name, number_);
    case Kind::UrlParseScheme:
      return fmt::format("{}({})", name, parse_ ? parse_->text() : std::string());
    case Kind::EndOfFile:
    case Kind::NoHttpCode:
      return name;
  }
  return name;
}

ProxyResult<ProxyEndpoint> proxy_from_url(std::string_view text, std::uint64_t timeout_ms) {
  // The retry as SOCKS5 happens only when this first parse fails. Text that parses with some other
  // scheme is not retried and is judged by the checks below.
  auto parsed = url::parse(text);
  if (!parsed) {
    // An address without scheme: "192.0.2.1:1080", "[2001:db8::1]:1080", "host".
    parsed = url::parse(fmt::format("socks5://{}", text));
    if (!parsed) return std::unexpected(ProxyConnectError::url_parse(parsed.error()));
  }
  const url::Url& u = *parsed;
  if (!u.host() || u.host()->kind() == url::HostKind::Empty) {
    // "proxy.example:8080" lands here: the parser reads the name as a scheme.
    return std::unexpected(ProxyConnectError::url_bad_scheme(u.serialize()));
  }

  ProxyEndpoint endpoint;
  const std::string& scheme = u.scheme();
  if (scheme == "http" || scheme == "https") {
    endpoint.kind = scheme == "http" ? ProxyKind::Http : ProxyKind::Https;
    std::string host_text = u.host_str();
    if (u.port()) host_text += fmt::format(":{}", *u.port());
    endpoint.server = std::move(host_text);
  } else if (scheme == "socks5") {
    endpoint.kind = ProxyKind::Socks5;
    std::uint16_t port = u.port().value_or(kDefaultSocks5Port);
    // A literal address needs no lookup. Another host is resolved right here with a blocking call,
    // so the calling thread waits for the answer, and the endpoint keeps that address from then
    // on.
    if (auto ip = ip_literal(*u.host())) {
      endpoint.server = SocketAddress(*ip, port);
    } else {
      auto resolved = resolve_first_blocking(u.host()->text(), port);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      endpoint.server = *resolved;
    }
  } else {
    return std::unexpected(ProxyConnectError::url_bad_scheme(scheme));
  }

  // As written in the URL: percent-escapes are sent as they stand.
  if (!u.password().empty()) endpoint.credentials = ProxyCredentials(u.username(), u.password());
  endpoint.timeout_ms = timeout_ms;
  return endpoint;
}

ProxyEndpoint proxy_with_auth(ProxyEndpoint endpoint, std::string username, std::string password) {
  endpoint.credentials = ProxyCredentials(std::move(username), std::move(password));
  return endpoint;
}

ProxyResult<ProxyEndpoint> proxy_from_setting(std::string_view url, const std::string& username,
                                              const std::string& password, std::uint64_t timeout_ms) {
  auto endpoint = proxy_from_url(url, timeout_ms);
  if (!endpoint) return endpoint;
  if (!username.empty() && !password.empty()) return proxy_with_auth(std::move(*endpoint), username, password);
  return endpoint;
}

// IPv6 needs the brackets, or the port could not be told from the last group of the address:
// "::1:5" is itself a valid address.
std::string socket_address_text(const SocketAddress& address) {
  if (address.address().is_v6())
    return fmt::format("[{}]:{}", address.address().to_v6().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

ProxyResult<std::string> proxy_server_address(const ProxyEndpoint& endpoint) {
  if (const auto* address = std::get_if<SocketAddress>(&endpoint.server)) return socket_address_text(*address);
  const auto& host_text = std::get<std::string>(endpoint.server);
  auto u = parse_host_text(endpoint, host_text);
  if (!u) return std::unexpected(std::move(u.error()));
  return fmt::format("{}:{}", u->host_str(), u->port().value_or(default_port_of(endpoint.kind)));
}

ProxyResult<std::string> proxy_server_name(const ProxyEndpoint& endpoint) {
  if (const auto* address = std::get_if<SocketAddress>(&endpoint.server)) return address->address().to_string();
  const auto& host_text = std::get<std::string>(endpoint.server);
  auto u = parse_host_text(endpoint, host_text);
  if (!u) return std::unexpected(std::move(u.error()));
  if (u->host()->kind() == url::HostKind::Ipv6) return ipv6_text(*u->host());
  return u->host()->serialize();
}

asio::awaitable<ProxyResult<SocketAddress>> resolve_proxy_address(ProxyEndpoint endpoint) {
  LOG_TRACE("zvk_common::proxy", "Resolving socket address");
  if (const auto* address = std::get_if<SocketAddress>(&endpoint.server)) co_return *address;
  const std::string host_text = std::get<std::string>(endpoint.server);
  auto u = parse_host_text(endpoint, host_text);
  if (!u) co_return std::unexpected(std::move(u.error()));
  const std::uint16_t port = u->port().value_or(default_port_of(endpoint.kind));
  // The kind test sends a Domain host to the resolver even if its text reads as an IPv4 address.
  if (auto ip = ip_literal(*u->host()); ip && u->host()->kind() != url::HostKind::Domain)
    co_return SocketAddress(*ip, port);

  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(u->host()->serialize(), std::to_string(port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ProxyConnectError::io(io_error_of(ec)));
  if (results.empty()) co_return std::unexpected(ProxyConnectError::address_resolution(host_text));
  // The first result is the one used; the caller gets no others to try when connecting to it
  // fails.
  co_return results.begin()->endpoint();
}

// A HostPort is returned unchanged, so an IPv6 literal held as host text must already carry its
// brackets.
HostPort bracket_ipv6_host(const ConnectTarget& target) {
  if (const auto* hp = std::get_if<HostPort>(&target)) return *hp;
  const auto& address = std::get<SocketAddress>(target);
  if (address.address().is_v6())
    return HostPort{fmt::format("[{}]", address.address().to_v6().to_string()), address.port()};
  return HostPort{address.address().to_string(), address.port()};
}

// The host is written as given, so an IPv6 address must come in brackets, as bracket_ipv6_host
// supplies it. With credentials the returned text contains them, and http_connect_exchange clears
// it after sending.
std::string http_connect_request(const ProxyEndpoint& endpoint, std::string_view host, std::uint16_t port) {
  std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (endpoint.credentials) {
    // Basic authentication joins both halves with a colon and encodes the result: "user:pass" is 9
    // bytes and becomes 12 base64 characters.
    SecretBytes pair(std::string_view(endpoint.credentials->username));
    pair.append(std::string_view(":"));
    pair.append(endpoint.credentials->password.span());
    // Encoded straight into a wiped buffer: the encoding is the credential too.
    SecretBytes encoded;
    // The macro counts the closing zero byte as well: 13 for those 9 bytes. The second resize cuts
    // the buffer back to the 12 characters, or the zero would end up inside the header.
    encoded.resize(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(reinterpret_cast<char*>(encoded.data()), encoded.size(), pair.data(), pair.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    request += "Proxy-Authorization: Basic ";
    request += encoded.view();
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

}  // namespace zvk_common::proxy
