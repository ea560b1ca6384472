#pragma once
// The proxied connect: from the proxy setting to an open tunnel through a
// SOCKS5 proxy, an HTTP proxy (CONNECT) or an HTTPS proxy (CONNECT inside
// TLS, with the TLS kind remembered for the proxy and its fallbacks).
//
// Every step runs in a window of the endpoint's time-out of its own: the
// connect to the proxy, the SOCKS5 or CONNECT exchange, each TLS attempt.
// A passed window ends the connect with "deadline has elapsed" and no
// fallback follows. The steps close their socket when their window passes,
// since a TLS session or an exchange cannot be stopped half way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/proxy/proxy.h"
#include "libs/zvk_common/src/tcp/byte_stream.h"
#include "libs/zvk_common/src/tcp/socket.h"

namespace zvk_common::proxy {

// A target as callers give it: "host:port" text or a socket address.
using Target = std::variant<std::string, SocketAddress>;

// "host:port" as given, or the address in its usual text form.
std::string target_text(const Target& target);

// The proxy target form: a text that reads as an IP socket address becomes
// one; any other is split at its last ":" into a host name (at most 255
// bytes) and a decimal 16-bit port. The error is the TargetParseError.
ProxyResult<ConnectTarget> to_proxy_target(const Target& target);

// A TCP connection to the proxy: bound to `local`, connected within
// timeout_ms, Nagle's algorithm off.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_proxy_socket(SocketAddress local,
                                                                                  SocketAddress proxy,
                                                                                  std::uint64_t timeout_ms);

// RFC 1928 over a connected stream, with RFC 1929 user/password when
// credentials are given (then only method 2 is offered, else only method 0).
// The whole reply is read, a domain BND.ADDR too.
boost::asio::awaitable<IoResult<void>> socks5_handshake(tcp::ByteStream& socket,
                                                        const ConnectTarget& target,
                                                        const std::optional<ProxyCredentials>& credentials);

// The CONNECT request and the response head (at most 4096 bytes, 16 header
// lines, status 200) over the stream, which then carries the tunnel. Bytes
// behind the head stay in the stream for its first reads.
boost::asio::awaitable<ProxyResult<void>> http_connect_exchange(tcp::ByteStream& stream, const ProxyEndpoint& endpoint,
                                                               const ConnectTarget& target);

// What a proxied connect ends with: the tunnel, and the local address of the
// first TCP connection to the proxy.
struct ProxyTunnel {
  tcp::ByteStream stream;
  SocketAddress local_address;
};

// The whole proxied connect. The error text is the displayed text of the
// failing step's error ("IO Error: ..." for a proxy step's I/O error; a TCP
// connect, SOCKS5 or time-out error as it is).
boost::asio::awaitable<IoResult<ProxyTunnel>> proxy_connect(config::Socks5Server setting, Target target,
                                                            std::optional<SocketAddress> local,
                                                            std::uint64_t timeout_ms);

// A ProxyConnectError as an I/O error with its displayed text: an IoError
// variant keeps its kind, any other has kind Other. A step's time-out stays
// the elapsed-deadline error.
IoError to_io_error(const ProxyConnectError& error);

}  // namespace zvk_common::proxy
