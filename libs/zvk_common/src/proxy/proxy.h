#pragma once
// The configured proxy as the connections use it: which protocol it speaks,
// where it is, the credentials, and the limit of each connect step. Also the
// small text operations that the proxy handshakes and the HTTP clients need.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/base/secret_bytes.h"
#include "libs/zvk_common/src/url/url.h"

namespace zvk_common::proxy {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// The error of proxy URL handling and of the proxy handshakes.
class ProxyConnectError {
 public:
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    PlatformTlsError,
  };

  static ProxyConnectError io(IoError error);
  static ProxyConnectError target_parse(std::string text);
  static ProxyConnectError http_parse(std::string parser_text);
  static ProxyConnectError header_too_long(std::uint64_t count);
  static ProxyConnectError end_of_file();
  static ProxyConnectError url_bad_scheme(std::string text);
  static ProxyConnectError url_parse(url::ParseError error);
  static ProxyConnectError no_http_code();
  static ProxyConnectError http_code(std::uint16_t code);
  static ProxyConnectError address_resolution(std::string text);
  static ProxyConnectError platform_tls(std::string platform_text);

  Kind kind() const { return kind_; }
  // The payload: the I/O error, the text, the count or code, the parse error.
  const IoError& io_error() const { return io_; }
  const std::string& payload_text() const { return text_; }
  std::uint64_t number() const { return number_; }
  const std::optional<url::ParseError>& parse_error() const { return parse_; }

  // "The url is error: proxy.example:8080", and so on.
  std::string display() const;
  // The variant name, then the payload in parentheses: for log records.
  std::string debug() const;

  bool operator==(const ProxyConnectError&) const = default;

 private:
  explicit ProxyConnectError(Kind kind) : kind_(kind) {}
  Kind kind_;
  IoError io_;
  std::string text_;
  std::uint64_t number_ = 0;
  std::optional<url::ParseError> parse_;
};

std::string_view proxy_error_kind_name(ProxyConnectError::Kind kind);

template <class T>
using ProxyResult = std::expected<T, ProxyConnectError>;

enum class ProxyKind { Socks5, Http, Https };

// User name and password as they are sent; wiped when dropped.
struct ProxyCredentials {
  std::string username;
  SecretBytes password;

  ProxyCredentials() = default;
  ProxyCredentials(std::string user, std::string pass);
  ProxyCredentials(const ProxyCredentials&) = default;
  ProxyCredentials(ProxyCredentials&&) = default;
  ProxyCredentials& operator=(const ProxyCredentials&) = default;
  ProxyCredentials& operator=(ProxyCredentials&&) = default;
  ~ProxyCredentials();
  bool operator==(const ProxyCredentials&) const = default;
};

struct ProxyEndpoint {
  ProxyKind kind = ProxyKind::Socks5;
  // Socks5: the address resolved when the endpoint was built. Http and Https:
  // host text as the URL parser writes it, with ":port" unless the default.
  std::variant<SocketAddress, std::string> server;
  std::optional<ProxyCredentials> credentials;
  std::uint64_t timeout_ms = 0;

  bool operator==(const ProxyEndpoint&) const = default;
};

// A CONNECT target: a host name with a port, or an IP socket address.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};
using ConnectTarget = std::variant<HostPort, SocketAddress>;

// Reads the proxy URL as typed: "socks5://", "http://", "https://", or an
// address without scheme (taken as SOCKS5). May call the system resolver.
ProxyResult<ProxyEndpoint> proxy_from_url(std::string_view url, std::uint64_t timeout_ms);

// The endpoint with its credentials replaced by the pair.
ProxyEndpoint proxy_with_auth(ProxyEndpoint endpoint, std::string username, std::string password);

// How every connect builds the endpoint from the setting: the setting's pair
// replaces URL credentials only when both halves are non-empty.
ProxyResult<ProxyEndpoint> proxy_from_setting(std::string_view url, const std::string& username,
                                              const std::string& password, std::uint64_t timeout_ms);

// "host:port" (IPv6 in brackets), with 80/443 written out for Http/Https.
ProxyResult<std::string> proxy_server_address(const ProxyEndpoint& endpoint);

// The host without port, IPv6 without brackets: the TLS server name.
ProxyResult<std::string> proxy_server_name(const ProxyEndpoint& endpoint);

// The proxy's socket address; Http and Https are resolved on every call.
boost::asio::awaitable<ProxyResult<SocketAddress>> resolve_proxy_address(ProxyEndpoint endpoint);

// The host text and port of a CONNECT target, an IPv6 address in brackets.
HostPort bracket_ipv6_host(const ConnectTarget& target);

// The head of the CONNECT request, ending with the empty line.
std::string http_connect_request(const ProxyEndpoint& endpoint, std::string_view host, std::uint16_t port);

// "1.2.3.4:5" or "[::1]:5".
std::string socket_address_text(const SocketAddress& address);

}  // namespace zvk_common::proxy
