/*
 * Opens a tunnel to a target through the configured proxy. proxy_connect builds the endpoint,
 * resolves the proxy, parses the target and connects a TCP socket, then runs the SOCKS5 handshake,
 * the HTTP CONNECT exchange, or that exchange inside TLS. A watchdog closes the socket when a
 * step's time is up, and the step then reports the elapsed deadline. The TLS path can repeat with
 * other settings on a new connection, and it stores the settings that worked under the proxy's URL
 * for a later call. ProxyConnectError values from the inner steps are turned into IoError before
 * they leave.
 */
#include "libs/zvk_common/src/proxy/proxy_connect.h"

#include <openssl/ssl.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <expected>
#include <variant>

#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/bytes_codec/framed.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/proxy/http_head.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "libs/zvk_common/src/tls/tls_connector.h"

namespace zvk_common::proxy {
namespace asio = boost::asio;
using TcpSocket = asio::ip::tcp::socket;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "zvk_common::proxy";
// Limit for the whole response head in bytes: 4096 pass, 4097 fail.
constexpr std::size_t kMaxHead = 4096;
constexpr std::size_t kHeaderSlots = 16;
constexpr std::size_t kBufferSize = 8192;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

IoError io_of(const error_code& ec) { return bytes_codec::io_error_from(ec); }

// The error a step ends with when its watchdog fired, else the step's own.
IoError step_error(const tcp::Watchdog& watchdog, const error_code& ec) {
  // The watchdog is asked first: closing the socket makes the pending operation fail with a
  // cancellation code, which would hide the real cause.
  if (watchdog.fired()) return tcp::deadline_elapsed();
  return io_of(ec);
}

bool is_timeout(const ProxyConnectError& e) {
  return e.kind() == ProxyConnectError::Kind::IoError && tcp::is_deadline_elapsed(e.io_error());
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  error_code ec;
  if (!text.empty() && text.front() == '[') {
    // "[::1]:443" has its "]:" at index 4, so the address is the 3 characters from index 1 and the
    // port starts at index 6.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    auto port_text = text.substr(close + 2);
    unsigned port = 0;
    // At most five digits, so the sum stays below 100000 and cannot overflow before the range
    // check.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return SocketAddress(address, static_cast<std::uint16_t>(port));
  }
  // An unbracketed IPv6 text or a host name gets this far, but the IPv4 parser rejects what stands
  // before its last colon.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return SocketAddress(address, static_cast<std::uint16_t>(port));
}

// A DNS name or an IP literal: what a TLS server name may be.
bool valid_server_name(const std::string& name) {
  error_code ec;
  asio::ip::make_address(name, ec);
  if (!ec) return true;
  std::string_view rest(name);
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 253) return false;
  std::size_t label = 0;
  for (char ch : rest) {
    unsigned char c = static_cast<unsigned char>(ch);
    // label counts the characters since the last dot. A dot at zero means an empty label, as in
    // "a..b". The test after the loop catches the same at the end, as in "a..", where one dot was
    // already removed.
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(c) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::string socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "SOCKS5 server failure";
    case 2: return "SOCKS5 connection not allowed by ruleset";
    case 3: return "SOCKS5 network unreachable";
    case 4: return "SOCKS5 host unreachable";
    case 5: return "SOCKS5 connection refused";
    case 6: return "SOCKS5 TTL expired";
    case 7: return "SOCKS5 command not supported";
    case 8: return "SOCKS5 address type not supported";
    default: return fmt::format("SOCKS5 unknown reply code {}", code);
  }
}

IoError socks_error(std::string text) { return IoError{IoKind::InvalidData, std::move(text)}; }

// Reads exactly n bytes; a short read is an unexpected end.
asio::awaitable<IoResult<void>> read_exact(tcp::ByteStream& socket, std::uint8_t* out, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out, n), use_tuple);
  if (ec == asio::error::eof) co_return io_fail(IoKind::UnexpectedEof, "the SOCKS5 server closed the connection");
  if (ec) co_return std::unexpected(io_of(ec));
  (void)got;
  co_return IoResult<void>{};
}

// The buffer only refers to the bytes, so the caller must keep them alive and unchanged until the
// await returns.
asio::awaitable<IoResult<void>> write_all(tcp::ByteStream& socket, const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  (void)n;
  if (ec) co_return std::unexpected(io_of(ec));
  co_return IoResult<void>{};
}

void wipe(std::vector<std::uint8_t>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}

// An SSL stream over the connection with the kind's configuration for the name.
using TlsOverTcp = asio::ssl::stream<TcpSocket>;

}  // namespace

std::string target_text(const Target& target) {
  if (const auto* text = std::get_if<std::string>(&target)) return *text;
  return socket_address_text(std::get<SocketAddress>(target));
}

ProxyResult<ConnectTarget> to_proxy_target(const Target& target) {
  if (const auto* address = std::get_if<SocketAddress>(&target)) return ConnectTarget(*address);
  const std::string& text = std::get<std::string>(target);
  // Numeric addresses are tried first, so SOCKS5 sends them as addresses and not as names for the
  // proxy to look up.
  if (auto address = parse_socket_address(text)) return ConnectTarget(*address);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(ProxyConnectError::target_parse("invalid address format"));
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  unsigned port = 0;
  bool ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) port = port * 10 + unsigned(c - '0');
  }
  if (!ok || port > 65535) return std::unexpected(ProxyConnectError::target_parse("invalid address format"));
  std::string host = text.substr(0, colon);
  // SOCKS5 sends the host length in one byte, so 255 is the longest that fits.
  if (host.size() > 255) return std::unexpected(ProxyConnectError::target_parse("host name longer than 255 bytes"));
  return ConnectTarget(HostPort{std::move(host), static_cast<std::uint16_t>(port)});
}

IoError to_io_error(const ProxyConnectError& error) {
  // A step's time-out is the runtime's elapsed-deadline error, not a proxy error.
  if (is_timeout(error)) return error.io_error();
  // The kind is kept so that callers can still tell, for example, a refused connection; the
  // message gains the "IO Error: " prefix.
  if (error.kind() == ProxyConnectError::Kind::IoError) return IoError{error.io_error().kind, error.display()};
  return IoError{IoKind::Other, error.display()};
}

asio::awaitable<IoResult<TcpSocket>> connect_proxy_socket(SocketAddress local, SocketAddress proxy,
                                                            std::uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = tcp::new_tcp_socket(ex, local);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The callback holds a pointer to the socket inside this coroutine's frame, so the watchdog must
  // be disarmed before the socket is moved out.
  tcp::Watchdog watchdog(ex, tcp::deadline_after_ms(timeout_ms), [s = &*socket] {
    error_code ignored;
    s->close(ignored);
  });
  auto [ec] = co_await socket->async_connect(proxy, use_tuple);
  watchdog.disarm();
  // fired() counts even when ec is clear: the timer may have closed the socket just after it
  // connected, and such a socket must not be returned.
  if (ec || watchdog.fired()) co_return std::unexpected(step_error(watchdog, ec));
  tcp::set_nodelay(*socket);
  co_return std::move(*socket);
}

asio::awaitable<IoResult<void>> socks5_handshake(tcp::ByteStream& socket, const ConnectTarget& target,
                                                 const std::optional<ProxyCredentials>& credentials) {
  // The login message has one length byte for each half. A length of 256 would be cut to 0 by the
  // casts below.
  if (credentials && (credentials->username.size() > 255 || credentials->password.size() > 255))
    co_return io_fail(IoKind::InvalidInput, "SOCKS5 user name or password longer than 255 bytes");
  // Just one method is offered, so there is nothing for the server to fall back to: with
  // credentials, an answer of 0x00 fails the check on choice[1].
  const std::uint8_t method = credentials ? 0x02 : 0x00;
  std::vector<std::uint8_t> greeting = {0x05, 0x01, method};
  if (auto r = co_await write_all(socket, greeting); !r) co_return r;
  std::array<std::uint8_t, 2> choice{};
  if (auto r = co_await read_exact(socket, choice.data(), 2); !r) co_return r;
  if (choice[0] != 0x05) co_return std::unexpected(socks_error("SOCKS5 server answered with another version"));
  if (choice[1] == 0xFF) co_return std::unexpected(socks_error("SOCKS5 server accepts none of the offered methods"));
  if (choice[1] != method) co_return std::unexpected(socks_error("SOCKS5 server chose a method that was not offered"));

  if (credentials) {
    // User "ab" with password "xyz" is sent as 01 02 61 62 03 78 79 7A: the login version, then
    // each half behind its length.
    std::vector<std::uint8_t> auth = {0x01, static_cast<std::uint8_t>(credentials->username.size())};
    auth.insert(auth.end(), credentials->username.begin(), credentials->username.end());
    auth.push_back(static_cast<std::uint8_t>(credentials->password.size()));
    auth.insert(auth.end(), credentials->password.begin(), credentials->password.end());
    auto sent = co_await write_all(socket, auth);
    // Cleared before the result is looked at, so a failed write clears it too.
    wipe(auth);
    if (!sent) co_return sent;
    std::array<std::uint8_t, 2> status{};
    if (auto r = co_await read_exact(socket, status.data(), 2); !r) co_return r;
    if (status[0] != 0x01) co_return std::unexpected(socks_error("SOCKS5 server answered the login with another version"));
    if (status[1] != 0x00) co_return std::unexpected(socks_error("SOCKS5 user name or password refused"));
  }

  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00};
  std::uint16_t port = 0;
  if (const auto* hp = std::get_if<HostPort>(&target)) {
    request.push_back(0x03);
    // The cast holds because to_proxy_target refuses hosts over 255 bytes. A HostPort built
    // elsewhere needs the same limit, or the length byte would not match the bytes that follow.
    request.push_back(static_cast<std::uint8_t>(hp->host.size()));
    request.insert(request.end(), hp->host.begin(), hp->host.end());
    port = hp->port;
  } else {
    const auto& address = std::get<SocketAddress>(target);
    if (address.address().is_v4()) {
      request.push_back(0x01);
      auto b = address.address().to_v4().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    } else {
      request.push_back(0x04);
      auto b = address.address().to_v6().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    }
    port = address.port();
  }
  // The port goes out high byte first: 443 is 0x01BB and is sent as 01 BB.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto r = co_await write_all(socket, request); !r) co_return r;

  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await read_exact(socket, head.data(), 4); !r) co_return r;
  if (head[0] != 0x05) co_return std::unexpected(socks_error("SOCKS5 reply with another version"));
  if (head[1] != 0x00) co_return std::unexpected(IoError{IoKind::Other, socks_reply_text(head[1])});
  if (head[2] != 0x00) co_return std::unexpected(socks_error("SOCKS5 reply with a non-zero reserved byte"));
  // Bytes still to come, the bound address and its 2 port bytes: 6 for IPv4, 18 for IPv6, and the
  // length plus 2 for a name.
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      std::uint8_t len = 0;
      if (auto r = co_await read_exact(socket, &len, 1); !r) co_return r;
      rest = std::size_t(len) + 2;
      break;
    }
    default: co_return std::unexpected(socks_error("SOCKS5 reply with an unknown address type"));
  }
  // Sized for the longest name, 255 + 2. The value is not used, but it must be read to its last
  // byte and no further, or the tunnel would begin inside the reply or lose its first bytes.
  std::array<std::uint8_t, 257> bound{};
  if (auto r = co_await read_exact(socket, bound.data(), rest); !r) co_return r;
  co_return IoResult<void>{};
}

// Sends the CONNECT request and reads the answer line by line until an empty line. On success the
// next read from the stream gives the first tunnel byte; after an error the stream may be partly
// read and should not be used again.
asio::awaitable<ProxyResult<void>> http_connect_exchange(tcp::ByteStream& stream, const ProxyEndpoint& endpoint,
                                                        const ConnectTarget& target) {
  HostPort hp = bracket_ipv6_host(target);
  std::string request = http_connect_request(endpoint, hp.host, hp.port);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  (void)wn;
  // The text may carry the proxy credentials, so it is cleared before the write error is looked
  // at.
  sodium_memzero(request.data(), request.size());
  if (wec) co_return std::unexpected(ProxyConnectError::io(io_of(wec)));

  // Received bytes wait in buffer, with pos at the first one not yet taken; complete lines are
  // copied to head. After the loop, what lies past pos belongs to the tunnel.
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kBufferSize);
  std::size_t pos = 0;
  std::string head;
  for (;;) {
    // One line: the bytes up to and including the next line feed.
    std::size_t nl;
    for (;;) {
      auto it = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(pos), buffer.end(), '\n');
      if (it != buffer.end()) {
        nl = static_cast<std::size_t>(it - buffer.begin());
        break;
      }
      // A line without end may not grow the head without bound.
      if (head.size() + (buffer.size() - pos) > kMaxHead)
        co_return std::unexpected(ProxyConnectError::header_too_long(head.size() + (buffer.size() - pos)));
      if (pos > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
        pos = 0;
      }
      std::size_t have = buffer.size();
      // Makes room for one full read, then shrinks to what arrived: 100 bytes held and 300 read
      // leave 400, not 8292.
      buffer.resize(have + kBufferSize);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + have, kBufferSize), use_tuple);
      buffer.resize(have + n);
      if (ec == asio::error::eof || (!ec && n == 0)) {
        // A line cut off by the close was still read, and must be text.
        std::string_view last(reinterpret_cast<const char*>(buffer.data()) + pos, buffer.size() - pos);
        // Bad text outranks the early close, so this is InvalidData and not end of file.
        if (!is_valid_utf8(last))
          co_return std::unexpected(ProxyConnectError::io(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"}));
        co_return std::unexpected(ProxyConnectError::end_of_file());
      }
      if (ec) co_return std::unexpected(ProxyConnectError::io(io_of(ec)));
    }
    std::string_view line(reinterpret_cast<const char*>(buffer.data()) + pos, nl + 1 - pos);
    if (!is_valid_utf8(line))
      co_return std::unexpected(ProxyConnectError::io(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"}));
    head.append(line);
    pos = nl + 1;
    // Checked again after each complete line, because one read can bring the line feed together
    // with too many bytes: 4000 bytes of head and a line of 97 make 4097 and fail.
    if (head.size() > kMaxHead) co_return std::unexpected(ProxyConnectError::header_too_long(head.size()));
    // Compares the collected head, not the single line, so the blank line counts only after a line
    // that also ended in CR LF. A head of just one CR LF has 2 bytes, and reading goes on.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }

  auto parsed = parse_response_head(head, kHeaderSlots);
  if (!parsed) co_return std::unexpected(ProxyConnectError::http_parse(parsed.error()));
  if (!*parsed) co_return std::unexpected(ProxyConnectError::no_http_code());
  // Exactly 200 is required: 407 ends in http_code(407), and 204 is refused as well.
  if (**parsed != 200) co_return std::unexpected(ProxyConnectError::http_code(**parsed));
  // Tunnel bytes that came with the head are the first the caller reads.
  stream.unread(std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(pos), buffer.end()));
  co_return ProxyResult<void>{};
}

namespace {

// An HTTPS leg ends with the failing step's ProxyConnectError, or with a TCP
// connect error or the time-out error, which pass on as they are.
using LegError = std::variant<ProxyConnectError, IoError>;
using LegResult = std::expected<tcp::ByteStream, LegError>;

// The time-out can sit in either alternative: a bare IoError from a TCP connect or a TLS window,
// or one wrapped in a ProxyConnectError.
bool leg_timed_out(const LegError& e) {
  if (const auto* io = std::get_if<IoError>(&e)) return tcp::is_deadline_elapsed(*io);
  return is_timeout(std::get<ProxyConnectError>(e));
}

std::string leg_debug(const LegError& e) {
  if (const auto* io = std::get_if<IoError>(&e)) return ProxyConnectError::io(*io).debug();
  return std::get<ProxyConnectError>(e).debug();
}

IoError leg_io_error(const LegError& e) {
  if (const auto* io = std::get_if<IoError>(&e)) return *io;
  return to_io_error(std::get<ProxyConnectError>(e));
}

struct HttpsAttempt {
  std::optional<TcpSocket> stream;  // none: connect a new one first
  SocketAddress local;
  SocketAddress proxy;
  ProxyEndpoint endpoint;
  ConnectTarget target;
  std::string url;
  // True when the TLS type for url was already stored. A failure then ends the chain before
  // platform TLS is tried.
  bool cached = false;
  // Empty means not decided: the try runs with false, and a failure may lead to one retry with
  // true. A set value is used as it is, without that retry.
  std::optional<bool> accept_invalid;
  // The value before the retry changed accept_invalid. The platform TLS try takes this one, so the
  // retry's true is not carried over.
  std::optional<bool> original_accept_invalid;
};

// TLS with the proxy and the CONNECT exchange inside it, within one window.
asio::awaitable<LegResult> tls_connect_exchange(TcpSocket socket, const ProxyEndpoint& endpoint,
                                                      const ConnectTarget& target,
                                                      const tls::TlsClientConfigPtr& config,
                                                      const std::string& server_name, bool platform) {
  auto ex = co_await asio::this_coro::executor;
  auto fail_tls = [platform](std::string text) {
    return platform ? ProxyConnectError::platform_tls(std::move(text))
                    : ProxyConnectError::io(IoError{IoKind::Other, std::move(text)});
  };
  // The context only serves to create the SSL handle; the settings go on the handle through
  // apply(). OpenSSL counts references to the context, so the stream can outlive this local
  // object.
  asio::ssl::context context(asio::ssl::context::tls_client);
  TlsOverTcp tls(std::move(socket), context);
  if (!config->apply(tls.native_handle(), server_name)) co_return std::unexpected(fail_tls("cannot apply the TLS configuration"));

  // The handshake and the exchange inside it share one window.
  const auto deadline = tcp::deadline_after_ms(endpoint.timeout_ms);
  tcp::Watchdog watchdog(ex, deadline, [s = &tls] {
    error_code ignored;
    s->next_layer().close(ignored);
  });
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (watchdog.fired()) co_return std::unexpected(tcp::deadline_elapsed());
  if (ec) {
    watchdog.disarm();
    co_return std::unexpected(fail_tls(ec.message()));
  }
  tcp::ByteStream inner(std::move(tls));
  // The watchdog now closes the stream that owns the socket.
  watchdog.disarm();
  // Uses the same deadline, not a new one: with 3000 ms and a handshake of 2000 ms, the exchange
  // has 1000 ms left.
  tcp::Watchdog exchange_watchdog(ex, deadline, [s = &inner] { s->close(); });
  auto result = co_await http_connect_exchange(inner, endpoint, target);
  exchange_watchdog.disarm();
  if (exchange_watchdog.fired()) co_return std::unexpected(tcp::deadline_elapsed());
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(inner);
}

asio::awaitable<LegResult> https_proxy_over_platform_tls(TcpSocket socket, const ProxyEndpoint& endpoint,
                                                         const ConnectTarget& target, const std::string& url,
                                                         bool accept_invalid) {
  auto config = tls::make_tls_connector(tls::TlsType::PlatformTls, accept_invalid);
  if (!config) co_return std::unexpected(ProxyConnectError::platform_tls(config.error().message));
  auto name = proxy_server_name(endpoint);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto result = co_await tls_connect_exchange(std::move(socket), endpoint, target, *config, *name, true);
  // Stored only after the CONNECT exchange succeeded too, so that a later call for this url can
  // start with platform TLS and this setting.
  if (result) tls::store_tls_choice(url, tls::TlsType::PlatformTls, accept_invalid);
  co_return result;
}

// Runs the tries in order: built-in TLS, built-in TLS with accept_invalid true, then platform TLS.
// With an empty accept_invalid and cached false, all three can run; with a set value and cached
// true there is just one.
asio::awaitable<LegResult> https_proxy_connect_future(HttpsAttempt attempt) {
  if (!attempt.stream) {
    auto socket = co_await connect_proxy_socket(attempt.local, attempt.proxy, attempt.endpoint.timeout_ms);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    attempt.stream.emplace(std::move(*socket));
  }
  const bool accept = attempt.accept_invalid.value_or(false);
  LegResult result = std::unexpected(ProxyConnectError::end_of_file());
  auto name = proxy_server_name(attempt.endpoint);
  if (!name) {
    // Failures before the handshake go into result as well, so they take the same retry path as a
    // failed handshake.
    result = std::unexpected(std::move(name.error()));
  } else if (!valid_server_name(*name)) {
    result = std::unexpected(ProxyConnectError::address_resolution("invalid DNS name: " + *name));
  } else if (auto config = tls::make_tls_connector(tls::TlsType::BuiltinTls, accept); !config) {
    result = std::unexpected(ProxyConnectError::io(IoError{IoKind::Other, config.error().message}));
  } else {
    // The socket is given away for good. A later try must connect its own, because the proxy may
    // already have seen part of a handshake on this one.
    TcpSocket socket = std::move(*attempt.stream);
    attempt.stream.reset();
    result = co_await tls_connect_exchange(std::move(socket), attempt.endpoint, attempt.target, *config, *name, false);
  }
  if (result) {
    tls::store_tls_choice(attempt.url, tls::TlsType::BuiltinTls, accept);
    co_return result;
  }
  // A time-out is not retried, because another try could wait the whole window again.
  if (leg_timed_out(result.error())) co_return result;
  if (!attempt.accept_invalid) {
    LOG_WARN(kTarget, "Built-in TLS to the HTTPS proxy failed, trying again accepting invalid certificates: {}, {}",
             attempt.url, leg_debug(result.error()));
    // The empty first field makes the next call connect anew. Since accept_invalid is now set, a
    // failure there cannot come back to this branch, so the recursion is one level deep.
    HttpsAttempt next{std::nullopt,    attempt.local, attempt.proxy, attempt.endpoint, attempt.target,
                      attempt.url,     attempt.cached, true,         attempt.original_accept_invalid};
    co_return co_await https_proxy_connect_future(std::move(next));
  }
  if (attempt.cached) {
    LOG_ERROR(kTarget, "Connection to the HTTPS proxy server failed: {}, {}", attempt.url, leg_debug(result.error()));
    co_return result;
  }
  LOG_WARN(kTarget, "Built-in TLS to the HTTPS proxy failed, trying the platform TLS: {}, {}", attempt.url,
           leg_debug(result.error()));
  auto socket = co_await connect_proxy_socket(attempt.local, attempt.proxy, attempt.endpoint.timeout_ms);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // With nothing stored at the start this is false, even though the try before it ran with true.
  co_return co_await https_proxy_over_platform_tls(std::move(*socket), attempt.endpoint, attempt.target, attempt.url,
                                                   attempt.original_accept_invalid.value_or(false));
}

}  // namespace

asio::awaitable<IoResult<ProxyTunnel>> proxy_connect(config::Socks5Server setting, Target target,
                                                     std::optional<SocketAddress> local, std::uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = proxy_from_setting(setting.proxy, setting.username, setting.password, timeout_ms);
  if (!endpoint) co_return std::unexpected(to_io_error(endpoint.error()));
  LOG_TRACE(kTarget, "Connect to proxy server");
  auto proxy_address = co_await resolve_proxy_address(*endpoint);
  if (!proxy_address) co_return std::unexpected(to_io_error(proxy_address.error()));
  // Parsed before the TCP connection is made, so a malformed target fails without contacting the
  // proxy.
  auto connect_target = to_proxy_target(target);
  if (!connect_target) co_return std::unexpected(to_io_error(connect_target.error()));
  const SocketAddress bind = local ? *local : tcp::unspecified_local_for(*proxy_address);

  // The connect has its own window, and the step after it gets a new one: 3000 ms allows up to
  // 3000 for the connect and another 3000 for a SOCKS5 handshake.
  auto socket = co_await connect_proxy_socket(bind, *proxy_address, timeout_ms);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto local_address = tcp::local_address_of(*socket);
  if (!local_address) co_return std::unexpected(std::move(local_address.error()));
  const std::string proxy_text = socket_address_text(*proxy_address);

  switch (endpoint->kind) {
    case ProxyKind::Http: {
      LOG_TRACE(kTarget, "Connect to remote http proxy server: {}", proxy_text);
      tcp::ByteStream stream(std::move(*socket));
      // Points at the local stream, so disarm() must come before the stream is moved into the
      // result.
      tcp::Watchdog watchdog(ex, tcp::deadline_after_ms(timeout_ms), [s = &stream] { s->close(); });
      auto exchanged = co_await http_connect_exchange(stream, *endpoint, *connect_target);
      watchdog.disarm();
      if (watchdog.fired()) co_return std::unexpected(tcp::deadline_elapsed());
      if (!exchanged) co_return std::unexpected(to_io_error(exchanged.error()));
      co_return ProxyTunnel{std::move(stream), *local_address};
    }
    case ProxyKind::Https: {
      LOG_TRACE(kTarget, "Connect to remote https proxy server: {}", proxy_text);
      auto server_address = proxy_server_address(*endpoint);
      if (!server_address) co_return std::unexpected(to_io_error(server_address.error()));
      std::string url = "https://" + *server_address;
      auto kind = tls::cached_tls_type(url);
      auto accept = tls::cached_accept_invalid_cert(url);
      LegResult tunnel = std::unexpected(ProxyConnectError::end_of_file());
      // A stored platform choice is used directly, with no built-in try before it and no fallback
      // after it.
      if (kind == tls::TlsType::PlatformTls) {
        tunnel = co_await https_proxy_over_platform_tls(std::move(*socket), *endpoint, *connect_target, url,
                                                        accept.value_or(false));
      } else if (kind == tls::TlsType::Plain) {
        co_return io_fail(IoKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy");
      } else {
        // accept goes in twice: as the current setting and as the original one that a retry must
        // not change.
        HttpsAttempt attempt{std::move(*socket), bind,  *proxy_address,     *endpoint, *connect_target,
                             url,                kind.has_value(), accept, accept};
        tunnel = co_await https_proxy_connect_future(std::move(attempt));
      }
      if (!tunnel) co_return std::unexpected(leg_io_error(tunnel.error()));
      co_return ProxyTunnel{std::move(*tunnel), *local_address};
    }
    case ProxyKind::Socks5: {
      LOG_TRACE(kTarget, "Connect to remote socket5 proxy server: {}", proxy_text);
      tcp::ByteStream stream(std::move(*socket));
      tcp::Watchdog watchdog(ex, tcp::deadline_after_ms(timeout_ms), [s = &stream] { s->close(); });
      auto done = co_await socks5_handshake(stream, *connect_target, endpoint->credentials);
      watchdog.disarm();
      if (watchdog.fired()) co_return std::unexpected(tcp::deadline_elapsed());
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return ProxyTunnel{std::move(stream), *local_address};
    }
  }
  // Reached only with a kind outside the enum, since each case above returns.
  co_return io_fail(IoKind::Other, "unknown proxy kind");
}

}  // namespace zvk_common::proxy
