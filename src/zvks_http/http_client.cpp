#include "src/zvks_http/http_client.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "libs/platform/posix/fd.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "libs/zvk_common/src/proxy/proxy.h"
#include "libs/zvk_common/src/proxy/proxy_connect.h"
#include "libs/zvk_common/src/socket_client/socket_client.h"
#include "libs/zvk_common/src/tcp/byte_stream.h"
#include "libs/zvk_common/src/tcp/socket.h"
#include "libs/zvk_common/src/tls/tls_connector.h"
#include "libs/zvk_common/src/url/url.h"
#include "src/zvks_http/http1.h"

namespace vodozarezuv::zvks_http {
namespace asio = boost::asio;
namespace tls = zvk_common::tls;
namespace proxy = zvk_common::proxy;
namespace tcp = zvk_common::tcp;
namespace url = zvk_common::url;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "vodozarezuv::zvks_http::http_client";
constexpr const char* kPostTarget = "vodozarezuv::common";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Kept-alive connections per client, and how long one may wait unused.
constexpr std::size_t kMaxIdleConnections = 4;
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
constexpr std::size_t kReadSize = 16 * 1024;

// One connection and the I/O context it runs on: a blocking request runs the
// context of the connection it uses, so a kept-alive connection takes its
// context along to the next request.
struct Connection {
  std::unique_ptr<asio::io_context> io;
  tcp::ByteStream stream;  // empty until connected
  std::string route;
  Clock::time_point idle_since;
  int fd = -1;  // the TCP socket under every layer, owned by the stream
};

// Whether an idle connection has something to read: bytes no request asked
// for (the late part of a response, an answer to an idle timeout) or its end.
// Either way its next read would not be the answer to the next request.
bool has_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd < 0 || ::poll(&p, 1, 0) != 0;
}

}  // namespace

// What one client was built with, and its kept-alive connections.
struct HttpClient::Impl {
  TlsType tls = TlsType::Plain;
  bool accept_invalid = false;
  bool is_default = false;
  ClientOptions options;
  tls::TlsClientConfigPtr tls_config;  // null: the client's own default TLS
  std::string proxy_url;               // empty: direct
  std::optional<proxy::ProxyEndpoint> proxy;
  std::string proxy_user;
  zvk_common::SecretBytes proxy_password;
  std::optional<std::string> configuration_error;

  std::mutex mutex;
  tls::TlsClientConfigPtr default_tls;
  std::vector<Connection> idle;

  // The default TLS: the one trusted-root file, peer and host verified. An
  // unreadable file leaves no anchors, and every certificate is refused.
  tls::TlsClientConfigPtr tls_for_connections() {
    if (tls_config) return tls_config;
    std::lock_guard lock(mutex);
    if (!default_tls) {
      X509_STORE* store = X509_STORE_new();
      for (const auto& cert : platform::apple::load_system_trusted_roots().certificates) {
        X509_STORE_add_cert(store, cert.get());
        ERR_clear_error();  // a duplicate is not a failure
      }
      default_tls = platform::apple::TlsClientConfig::validating(store);
      X509_STORE_free(store);
    }
    return default_tls;
  }

  Connection take(const std::string& route) {
    std::vector<Connection> unusable;  // closed once the lock is released
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      std::erase_if(idle, [&](const Connection& c) { return now - c.idle_since > kMaxIdleAge; });
      for (;;) {
        auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const Connection& c) { return c.route == route; });
        if (it == idle.rend()) break;
        Connection c = std::move(*it);
        idle.erase(std::next(it).base());
        if (!has_input(c.fd)) return c;
        unusable.push_back(std::move(c));
      }
    }
    return Connection{std::make_unique<asio::io_context>(1), {}, route, {}, -1};
  }

  void give_back(Connection c) {
    c.idle_since = Clock::now();
    std::lock_guard lock(mutex);
    if (idle.size() >= kMaxIdleConnections) idle.erase(idle.begin());
    idle.push_back(std::move(c));
  }
};

std::string redact_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) break;
    // The token that ends at this "@": back to white space, a quote, or "//".
    std::size_t start = at;
    while (start > i && !std::isspace(static_cast<unsigned char>(text[start - 1])) && text[start - 1] != '"' &&
           text[start - 1] != '\'' && text[start - 1] != '(' && text[start - 1] != '/')
      --start;
    std::string_view userinfo = text.substr(start, at - start);
    out.append(text.substr(i, start - i));
    if (userinfo.find(':') != std::string_view::npos) {
      // A password may hold "@" itself: the user information runs to the
      // last "@" before the end of the authority.
      const std::size_t end = text.find_first_of(" \t\r\n\"'/?#", at);
      at = text.rfind('@', end == std::string_view::npos ? std::string_view::npos : end - 1);
      out += "***";
    } else {
      out.append(userinfo);
    }
    out.push_back('@');
    i = at + 1;
  }
  out.append(text.substr(i));
  return out;
}

namespace {

// Takes every known secret out of a text that may be logged or returned.
std::string scrub(std::string text, const HttpClient::Impl& impl) {
  text = redact_credentials(text);
  if (!impl.proxy_password.empty()) {
    for (std::size_t p; (p = text.find(impl.proxy_password.view())) != std::string::npos;)
      text.replace(p, impl.proxy_password.size(), "***");
  }
  return text;
}

std::string url_without_credentials(const std::string& url) {
  if (url.find('@') == std::string::npos) return url;  // nothing to take out
  auto parsed = zvk_common::url::parse(url);
  if (!parsed || !parsed->has_credentials()) return redact_credentials(url);
  std::string s = parsed->serialize();
  // The serialiser writes "scheme://user:pass@host"; keep what follows "@".
  auto scheme_end = s.find("://");
  auto at = s.find('@', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (scheme_end != std::string::npos && at != std::string::npos) s.erase(scheme_end + 3, at - scheme_end - 2);
  return s;
}


// Where one request of a redirect chain goes.
struct Hop {
  bool https = false;
  std::string host_header;  // host, with the port when not the default
  std::string server_name;  // the host without brackets: SNI and certificate check
  std::uint16_t port = 0;
  std::string connect_host;  // after the connect-to entries
  std::uint16_t connect_port = 0;
  std::string route;
  std::string target;  // origin form
};

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Splits "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (hosts may be bracketed
// IPv6 addresses); nullopt when the entry has another shape.
std::optional<std::array<std::string, 4>> split_connect_to(std::string_view entry) {
  std::array<std::string, 4> fields;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t end;
    if ((i == 0 || i == 2) && !entry.empty() && entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      end = close + 1;
      if (end < entry.size() && entry[end] != ':') return std::nullopt;
    } else {
      end = std::min(entry.find(':'), entry.size());
    }
    if (i == 3 && end != entry.size()) return std::nullopt;
    if (i < 3 && end == entry.size()) return std::nullopt;
    fields[i] = strip_brackets(entry.substr(0, end));
    entry.remove_prefix(std::min(entry.size(), end + 1));
  }
  return fields;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::expected<Hop, std::string> make_hop(const url::Url& u, const ClientOptions& options) {
  Hop hop;
  hop.https = u.scheme() == "https";
  if (!u.host() || u.host()->kind() == url::HostKind::Empty) return std::unexpected("the URL has no host");
  const std::string host = u.host_str();
  hop.port = *u.port_or_known_default();
  hop.host_header = u.port() ? host + ":" + std::to_string(*u.port()) : host;
  hop.server_name = strip_brackets(host);
  hop.connect_host = hop.server_name;
  hop.connect_port = hop.port;
  for (const auto& entry : options.connect_to) {
    auto fields = split_connect_to(entry);
    if (!fields) return std::unexpected("invalid connect-to entry \"" + entry + "\"");
    const auto& [from_host, from_port, to_host, to_port] = *fields;
    if (!from_host.empty() && !ascii_iequals(from_host, hop.server_name)) continue;
    if (!from_port.empty() && from_port != std::to_string(hop.port)) continue;
    if (!to_host.empty()) hop.connect_host = to_host;
    if (!to_port.empty()) {
      auto port = parse_port(to_port);
      if (!port) return std::unexpected("invalid connect-to entry \"" + entry + "\"");
      hop.connect_port = *port;
    }
    break;
  }
  hop.route = fmt::format("{}://{}:{}", u.scheme(), hop.connect_host, hop.connect_port) + "/" + hop.server_name;
  hop.target = u.path();
  if (u.query()) hop.target += "?" + *u.query();
  return hop;
}

std::string host_port_text(const std::string& host, std::uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (method == m) return true;
  return false;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One request and its response on one connection. The blocking loop that
// runs it sets `expired` when a limit passes and calls `closer`, which ends
// the step in progress.
struct Exchange {
  HttpClient::Impl& impl;
  const Hop& hop;
  Connection& conn;
  bool reused = false;
  std::string_view method;
  const std::string& head_text;
  std::string_view body;
  Clock::time_point connect_deadline;
  // Whether the final response's body is wanted, and where it goes.
  std::function<bool(const ResponseHead&)> on_head;
  BodyPieceFn on_body;

  bool connected = false;
  bool expired = false;
  std::function<void()> closer;

  std::optional<HttpErrorKind> error_kind;
  std::string error;
  std::string callback_error;  // an exception from the body receiver
  bool stopped = false;        // the body receiver returned false
  bool retry_fresh = false;    // a kept-alive connection was found dead
  bool keep = false;
  ResponseHead head;

  void fail(HttpErrorKind kind, std::string text) {
    error_kind = kind;
    error = std::move(text);
  }
  // Sets the closer of the next step; false when the limit has already passed.
  bool arm(std::function<void()> c) {
    closer = expired ? nullptr : std::move(c);
    return !expired;
  }
  std::uint64_t connect_ms_left() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - Clock::now()).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
  }
};

std::string tls_failure_text(const error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake failed: " + ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  return text;
}

// TLS over `base` to `name`, with the configuration's checks.
asio::awaitable<std::expected<tcp::ByteStream, std::string>> start_tls(Exchange& x, tcp::ByteStream base,
                                                                       const tls::TlsClientConfigPtr& config,
                                                                       const std::string& name) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::ByteStream> stream(std::move(base), context);
  if (!config->apply(stream.native_handle(), name)) co_return std::unexpected("cannot apply the TLS configuration");
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(stream.native_handle(), kAlpn, sizeof kAlpn);
  if (!x.arm([&stream] { stream.next_layer().close(); })) co_return std::unexpected("");
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  x.closer = nullptr;
  if (ec) co_return std::unexpected(tls_failure_text(ec, stream.native_handle()));
  co_return tcp::ByteStream(std::move(stream));
}

using Addresses = zvk_common::IoResult<std::vector<tcp::SocketAddress>>;

// Runs name lookups for requests that may stop waiting for them; never the
// pool the asynchronous client's requests block on, which a lookup could
// then wait behind.
asio::thread_pool& lookup_pool() {
  static asio::thread_pool& pool = *new asio::thread_pool(1);
  return pool;
}

// What a lookup shares with the request waiting for it. The lookup may
// outlive the request, and the request's I/O context with it.
struct LookupCell {
  std::mutex mutex;
  std::optional<asio::any_io_executor> waiter;  // none once the request stopped waiting
  std::optional<Addresses> result;
  asio::steady_timer* wake = nullptr;  // the waiting request's; used on its thread only
};

// A resolved address for a host text; an address literal as it is. The
// request's limit ends the wait for a lookup that hangs: the lookup goes on
// elsewhere, and its answer is dropped.
asio::awaitable<std::optional<Addresses>> resolve(Exchange& x, const std::string& host, std::uint16_t port) {
  std::string text = host_port_text(host, port);
  error_code literal;
  asio::ip::make_address(host, literal);
  if (!literal) co_return co_await zvk_common::socket_client::resolve_target_text(std::move(text));

  auto cell = std::make_shared<LookupCell>();
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  cell->waiter = wake.get_executor();
  cell->wake = &wake;
  if (!x.arm([&wake] { wake.cancel(); })) co_return std::nullopt;
  asio::co_spawn(lookup_pool(), zvk_common::socket_client::resolve_target_text(std::move(text)),
                 [cell](std::exception_ptr e, Addresses addresses) {
                   std::lock_guard lock(cell->mutex);
                   cell->result = e ? zvk_common::io_fail(zvk_common::IoKind::Other, zvk_common::exception_text(e))
                                    : std::move(addresses);
                   if (cell->waiter) asio::post(*cell->waiter, [cell] {
                     if (cell->wake) cell->wake->cancel();
                   });
                 });
  // Ended by the answer or by the closer; nothing else cancels it.
  co_await wake.async_wait(use_tuple);
  x.closer = nullptr;
  std::lock_guard lock(cell->mutex);
  cell->waiter.reset();
  cell->wake = nullptr;
  co_return std::move(cell->result);
}

// A TCP connection to the first of the addresses that takes one, each tried
// within what is left of the connect limit. The error is the last address
// and its failure; nothing when the limit passed.
asio::awaitable<std::expected<tcp::ByteStream, std::optional<std::pair<tcp::SocketAddress, std::string>>>>
connect_first(Exchange& x, const std::vector<tcp::SocketAddress>& addresses, bool to_proxy) {
  std::optional<std::pair<tcp::SocketAddress, std::string>> last;
  for (const auto& address : addresses) {
    zvk_common::IoResult<asio::ip::tcp::socket> socket = std::unexpected(zvk_common::IoError{});
    if (to_proxy) {
      socket = co_await proxy::connect_proxy_socket(tcp::unspecified_local_for(address), address, x.connect_ms_left());
    } else {
      socket = co_await zvk_common::socket_client::connect_direct_socket(address, std::nullopt, x.connect_ms_left());
    }
    if (socket) {
      x.conn.fd = socket->native_handle();
      co_return tcp::ByteStream(std::move(*socket));
    }
    if (x.expired || tcp::is_deadline_elapsed(socket.error())) co_return std::unexpected(std::nullopt);
    last.emplace(address, socket.error().message);
  }
  if (!last) last.emplace(tcp::SocketAddress(), "no address");
  co_return std::unexpected(std::move(last));
}

// TCP (directly or through the proxy, with its tunnel) and TLS for https.
// The error text is the detail of a connect failure; empty when the limit
// passed.
asio::awaitable<std::expected<tcp::ByteStream, std::string>> open_connection(Exchange& x) {
  const Hop& hop = x.hop;
  const auto& endpoint = x.impl.proxy;
  tcp::ByteStream stream;
  if (!endpoint) {
    auto resolved = co_await resolve(x, hop.connect_host, hop.connect_port);
    if (x.expired || !resolved) co_return std::unexpected("");
    auto& addresses = *resolved;
    if (!addresses) co_return std::unexpected("could not resolve host " + hop.connect_host + ": " + addresses.error().message);
    auto connected = co_await connect_first(x, *addresses, false);
    if (!connected) {
      if (!connected.error()) co_return std::unexpected("");
      co_return std::unexpected("failed to connect to " + host_port_text(hop.connect_host, hop.connect_port) + ": " +
                                connected.error()->second);
    }
    stream = std::move(*connected);
  } else {
    std::vector<tcp::SocketAddress> proxy_addresses;
    if (endpoint->kind == proxy::ProxyKind::Socks5) {
      proxy_addresses.push_back(std::get<tcp::SocketAddress>(endpoint->server));
    } else {
      // Looked up as the server's name is, so that the limit ends the wait.
      auto name = proxy::proxy_server_name(*endpoint);
      if (!name) co_return std::unexpected("could not resolve the proxy: " + name.error().display());
      auto text = proxy::proxy_server_address(*endpoint);
      if (!text) co_return std::unexpected("could not resolve the proxy: " + text.error().display());
      auto port = parse_port(std::string_view(*text).substr(text->rfind(':') + 1));
      if (!port) co_return std::unexpected("could not resolve the proxy " + *text);
      auto resolved = co_await resolve(x, *name, *port);
      if (x.expired || !resolved) co_return std::unexpected("");
      auto& addresses = *resolved;
      if (!addresses || addresses->empty())
        co_return std::unexpected("could not resolve the proxy " + *text +
                                  (addresses ? std::string() : ": " + addresses.error().message));
      proxy_addresses = std::move(*addresses);
    }
    // Each address of the name in turn, as for a server.
    auto connected = co_await connect_first(x, proxy_addresses, true);
    if (!connected) {
      if (!connected.error()) co_return std::unexpected("");
      co_return std::unexpected("failed to connect to the proxy " + proxy::socket_address_text(connected.error()->first) +
                                ": " + connected.error()->second);
    }
    stream = std::move(*connected);
    if (endpoint->kind == proxy::ProxyKind::Socks5) {
      // A socks5:// proxy is given an address: the name is resolved here.
      auto resolved = co_await resolve(x, hop.connect_host, hop.connect_port);
      if (x.expired || !resolved) co_return std::unexpected("");
      auto& addresses = *resolved;
      if (!addresses || addresses->empty())
        co_return std::unexpected("could not resolve host " + hop.connect_host +
                                  (addresses ? std::string() : ": " + addresses.error().message));
      if (!x.arm([&stream] { stream.close(); })) co_return std::unexpected("");
      auto done = co_await proxy::socks5_handshake(stream, proxy::ConnectTarget(addresses->front()),
                                                   endpoint->credentials);
      x.closer = nullptr;
      if (x.expired) co_return std::unexpected("");
      if (!done) co_return std::unexpected(std::move(done.error().message));
    } else {
      if (endpoint->kind == proxy::ProxyKind::Https) {
        auto name = proxy::proxy_server_name(*endpoint);
        if (!name) co_return std::unexpected("HTTPS proxy: " + name.error().display());
        auto secured = co_await start_tls(x, std::move(stream), x.impl.tls_for_connections(), *name);
        if (x.expired) co_return std::unexpected("");
        if (!secured) co_return std::unexpected("HTTPS proxy: " + secured.error());
        stream = std::move(*secured);
      }
      // An https target is reached through a tunnel; a plain one goes to the
      // proxy itself, in absolute form.
      if (hop.https) {
        proxy::ConnectTarget target = proxy::HostPort{hop.connect_host, hop.connect_port};
        error_code ec;
        auto literal = asio::ip::make_address(hop.connect_host, ec);
        if (!ec) target = tcp::SocketAddress(literal, hop.connect_port);
        if (!x.arm([&stream] { stream.close(); })) co_return std::unexpected("");
        auto tunnel = co_await proxy::http_connect_exchange(stream, *endpoint, target);
        x.closer = nullptr;
        if (x.expired) co_return std::unexpected("");
        if (!tunnel) co_return std::unexpected("proxy CONNECT failed: " + tunnel.error().display());
      }
    }
  }
  if (hop.https) {
    auto secured = co_await start_tls(x, std::move(stream), x.impl.tls_for_connections(), hop.server_name);
    if (x.expired) co_return std::unexpected("");
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    stream = std::move(*secured);
  }
  co_return std::move(stream);
}

asio::awaitable<void> run_exchange(Exchange& x) {
  if (!x.conn.stream) {
    auto opened = co_await open_connection(x);
    if (!opened) {
      x.fail(HttpErrorKind::Connect, std::move(opened.error()));
      co_return;
    }
    x.conn.stream = std::move(*opened);
  }
  x.connected = true;
  tcp::ByteStream& stream = x.conn.stream;
  const bool may_retry = x.reused && is_idempotent(x.method);
  if (!x.arm([&stream] { stream.close(); })) co_return;

  std::array<asio::const_buffer, 2> request{asio::buffer(x.head_text), asio::buffer(x.body.data(), x.body.size())};
  auto [wec, written] = co_await asio::async_write(stream, request, use_tuple);
  (void)written;
  if (x.expired) co_return;
  if (wec) {
    if (may_retry) {
      x.retry_fresh = true;
    } else {
      x.fail(HttpErrorKind::Request, "failed to send the request: " + wec.message());
    }
    co_return;
  }

  ResponseParser parser(x.method == "HEAD");
  bool deliver = false;
  const BodyPieceFn piece = [&](std::string_view p) { return !deliver || x.on_body(p); };
  std::vector<char> buffer(kReadSize);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (x.expired) co_return;
    const bool truncated = ec == asio::ssl::error::stream_truncated;
    const bool closed = ec == asio::error::eof || truncated;
    if (ec && !closed) {
      if (may_retry && !parser.saw_bytes()) {
        x.retry_fresh = true;
      } else {
        x.fail(parser.head_ready() ? HttpErrorKind::Body : HttpErrorKind::Request,
               "failed to read the response: " + ec.message());
      }
      co_return;
    }
    if (closed && may_retry && !parser.saw_bytes()) {
      x.retry_fresh = true;
      co_return;
    }
    std::string_view data(buffer.data(), n);
    std::expected<ResponseParser::Step, WireError> step = ResponseParser::Step::NeedMore;
    try {
      for (;;) {
        step = closed ? parser.finish() : parser.feed(data, piece);
        // A TLS close without its alert may be a cut: a body that only the
        // close ends is then not known to be whole.
        if (step && truncated)
          step = std::unexpected(WireError{"the TLS connection closed without its closing alert", true});
        if (!step || *step != ResponseParser::Step::HeadReady) break;
        x.head = parser.head();
        deliver = x.on_head(x.head);
      }
    } catch (...) {
      x.callback_error = zvk_common::exception_text(std::current_exception());
      co_return;
    }
    if (!step) {
      x.fail(step.error().in_body ? HttpErrorKind::Body : HttpErrorKind::Request, std::move(step.error().text));
      co_return;
    }
    if (*step == ResponseParser::Step::Stopped) {
      x.stopped = true;
      co_return;
    }
    if (*step == ResponseParser::Step::Done) {
      // Bytes behind the response are not ours to guess at: no reuse then.
      x.keep = !closed && parser.reusable() && data.empty() && stream.unread_size() == 0;
      x.closer = nullptr;
      co_return;
    }
  }
}

// Runs one exchange on its connection's context, with the limits.
void run_blocking(Exchange& x, Clock::time_point deadline, std::chrono::milliseconds limit,
                  std::optional<std::chrono::milliseconds> connect_limit) {
  asio::io_context& io = *x.conn.io;
  io.restart();
  bool done = false;
  asio::co_spawn(io, run_exchange(x), [&](std::exception_ptr e) {
    done = true;
    if (e && !x.error_kind) x.fail(HttpErrorKind::Request, zvk_common::exception_text(e));
  });
  bool connect_expired = false;
  while (!done) {
    const auto until = x.connected ? deadline : x.connect_deadline;
    if (!x.expired && Clock::now() >= until) {
      x.expired = true;
      connect_expired = !x.connected;
      if (x.closer) x.closer();
    }
    if (x.expired) {
      io.run_one();
    } else {
      io.run_one_until(until);
    }
  }
  // Completions of steps already over (a disarmed watchdog's timer) do not
  // wait in a kept-alive connection's context for the next request.
  io.poll();
  // A connect step that ran out of its window ends with an empty text.
  const bool connect_timed_out = x.error_kind == HttpErrorKind::Connect && x.error.empty();
  if (x.expired || connect_timed_out) {
    const bool in_connect = !x.connected || connect_expired;
    const auto ms = in_connect && connect_limit && x.connect_deadline < deadline ? *connect_limit : limit;
    x.callback_error.clear();
    x.stopped = false;
    x.retry_fresh = false;
    x.keep = false;
    x.fail(in_connect ? HttpErrorKind::Connect : HttpErrorKind::Timeout,
           fmt::format("operation timed out after {} ms", ms.count()));
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  Impl& impl = *impl_;
  if (impl.configuration_error) return std::unexpected(HttpError{HttpErrorKind::Builder, *impl.configuration_error});
  const std::string shown = url_without_credentials(request.url);
  auto fail = [&](HttpErrorKind kind, const std::string& detail) -> HttpResult {
    return std::unexpected(
        HttpError{kind, scrub(fmt::format("error sending request for url ({}): {}", shown, detail), impl)});
  };
  auto allowed = [&](const url::Url& u) {
    return u.scheme() == "https" || (u.scheme() == "http" && !impl.options.https_only);
  };

  auto parsed = url::parse(request.url);
  if (!parsed) return fail(HttpErrorKind::Builder, "invalid URL: " + parsed.error().text());
  if (!allowed(*parsed)) return fail(HttpErrorKind::Builder, "unsupported URL scheme \"" + parsed->scheme() + "\"");

  const auto limit = request.timeout.value_or(impl.options.timeout);
  const auto deadline = Clock::now() + limit;
  const std::string origin =
      parsed->scheme() + "://" + parsed->host_str() + ":" + std::to_string(parsed->port_or_known_default().value_or(0));
  std::string method = request.method;
  bool with_body = true;
  url::Url current = std::move(*parsed);
  HttpResponse response;
  platform::ScopedFd file;
  bool write_failed = false;

  for (long redirects = 0;;) {
    auto hop = make_hop(current, impl.options);
    if (!hop) {
      return fail(redirects ? HttpErrorKind::Redirect : HttpErrorKind::Builder, hop.error());
    }
    // Credentials the caller meant for one server do not follow a redirect
    // to another.
    HeaderList headers;
    const std::string here = current.scheme() + "://" + current.host_str() + ":" + std::to_string(hop->port);
    for (const auto& h : request.headers)
      if (here == origin || !(ascii_iequals(h.first, "Authorization") || ascii_iequals(h.first, "Cookie")))
        headers.push_back(h);
    const std::string_view body = with_body ? std::string_view(request.body) : std::string_view();
    RequestHead head{method, hop->target, hop->host_header, &headers, std::nullopt, {}, {}};
    if (method == "POST" || !body.empty()) head.body_size = body.size();
    if (current.has_credentials())
      head.authorization = basic_credentials(url::percent_decode(current.username()),
                                             url::percent_decode(current.password()));
    if (impl.proxy && !hop->https && impl.proxy->kind != proxy::ProxyKind::Socks5) {
      head.target = current.scheme() + "://" + hop->host_header + hop->target;
      if (impl.proxy->credentials)
        head.proxy_authorization = basic_credentials(impl.proxy->credentials->username,
                                                     impl.proxy->credentials->password.view());
    }
    auto head_text = write_request_head(head);
    if (!head_text) {
      return fail(HttpErrorKind::Builder, head_text.error());
    }
    if (redirects == 0 && request.body_sink == nullptr && !request.output_file.empty()) {
      file.reset(::open(request.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file)
        return std::unexpected(HttpError{HttpErrorKind::Body, "cannot open the download file: " +
                                                                  zvk_common::IoError::from_errno(errno).message});
    }

    int final_status = 0;
    auto on_head = [&](const ResponseHead& h) {
      final_status = h.status;
      return !(is_redirect(h.status) && h.header("Location"));
    };
    BodyPieceFn on_body = [&](std::string_view piece) -> bool {
      if (request.body_sink) return request.body_sink(final_status, piece);
      if (file) {
        while (!piece.empty()) {
          ssize_t w = ::write(file.get(), piece.data(), piece.size());
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            write_failed = true;
            return false;
          }
          piece.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
      }
      response.body.append(piece);
      return true;
    };

    std::optional<Exchange> x;
    for (int attempt = 0; attempt < 2; ++attempt) {
      Connection conn = impl.take(hop->route);
      const bool reused = static_cast<bool>(conn.stream);
      auto connect_deadline = deadline;
      if (impl.options.connect_timeout)
        connect_deadline = std::min(deadline, Clock::now() + *impl.options.connect_timeout);
      x.emplace(Exchange{impl, *hop, conn, reused, method, *head_text, body, connect_deadline, on_head, on_body});
      run_blocking(*x, deadline, limit, impl.options.connect_timeout);
      if (x->keep) impl.give_back(std::move(conn));
      if (!x->retry_fresh) break;
      response.body.clear();
    }
    if (!head.authorization.empty() || !head.proxy_authorization.empty()) {
      for (std::string* secret : {&*head_text, &head.authorization, &head.proxy_authorization})
        sodium_memzero(secret->data(), secret->size());
    }
    if (!x->callback_error.empty()) {
      HttpError error{HttpErrorKind::Body, scrub(fmt::format("error reading the response of url ({}): {}", shown,
                                                             x->callback_error), impl)};
      LOG_ERROR(kTarget, "{}", error.message);
      return std::unexpected(std::move(error));
    }
    if (write_failed) return std::unexpected(HttpError{HttpErrorKind::Body, "cannot write the download file"});
    if (x->stopped) return fail(HttpErrorKind::Body, "the receiver of the body stopped the transfer");
    if (x->error_kind) return fail(*x->error_kind, x->error);

    const ResponseHead& got = x->head;
    auto location = got.header("Location");
    if (is_redirect(got.status) && location) {
      if (impl.options.max_redirects >= 0 && redirects >= impl.options.max_redirects)
        return fail(HttpErrorKind::Redirect, fmt::format("more than {} redirects", impl.options.max_redirects));
      auto next = url::parse(*location, current);
      if (!next) return fail(HttpErrorKind::Redirect, "invalid redirect location: " + next.error().text());
      if (!allowed(*next))
        return fail(HttpErrorKind::Redirect, "redirect to a refused scheme \"" + next->scheme() + "\"");
      // 303 asks for a GET; 301 and 302 turn a POST into one as browsers do.
      if ((got.status == 303 && method != "HEAD") || ((got.status == 301 || got.status == 302) && method == "POST")) {
        method = "GET";
        with_body = false;
      }
      current = std::move(*next);
      ++redirects;
      continue;
    }
    if (file && file.close() != 0) return std::unexpected(HttpError{HttpErrorKind::Body, "cannot write the download file"});
    response.status = got.status;
    response.headers = got.headers;
    response.url = url_without_credentials(current.serialize(true));
    response.redirects = redirects;
    return response;
  }
}

HttpResult HttpClient::head(const std::string& url) const { return send(HttpRequest{"HEAD", url, {}, {}, {}, {}}); }
HttpResult HttpClient::get(const std::string& url) const { return send(HttpRequest{"GET", url, {}, {}, {}, {}}); }
HttpResult HttpClient::post(const std::string& url, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers) const {
  return send(HttpRequest{"POST", url, std::move(headers), std::move(body), {}, {}});
}
HttpResult HttpClient::download(const std::string& url, const std::string& path,
                                std::chrono::milliseconds timeout) const {
  return send(HttpRequest{"GET", url, {}, {}, timeout, path});
}

TlsType HttpClient::tls_type() const { return impl_->tls; }
bool HttpClient::accepts_invalid_certs() const { return impl_->tls_config && !impl_->tls_config->verifies(); }
bool HttpClient::is_default() const { return impl_->is_default; }
const std::optional<std::string>& HttpClient::configuration_error() const { return impl_->configuration_error; }
std::string HttpClient::proxy_url() const { return impl_->proxy_url; }

namespace {

asio::thread_pool& http_blocking_pool() {
  static asio::thread_pool& pool = *new asio::thread_pool(4);
  return pool;
}

std::shared_ptr<HttpClient::Impl> default_impl(const ClientOptions& options) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->is_default = true;
  impl->options = options;
  return impl;
}

std::shared_ptr<HttpClient::Impl> failing_impl(std::string error) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->configuration_error = std::move(error);
  return impl;
}

std::shared_ptr<HttpClient::Impl> build_impl(TlsType tls_type, bool accept_invalid,
                                             const std::optional<Socks5Server>& proxy_setting,
                                             const ClientOptions& options) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->tls = tls_type;
  impl->options = options;
  std::optional<std::string> tls_error;
  if (tls_type != TlsType::Plain) {
    impl->accept_invalid = accept_invalid;
    auto config = tls::make_tls_connector(tls_type, accept_invalid);
    if (config) {
      impl->tls_config = *config;
    } else {
      tls_error = config.error().message;
    }
  }

  if (!proxy_setting || proxy_setting->proxy.empty()) {
    if (tls_error) {
      LOG_INFO(kTarget, "Failed to create a client: {}", redact_credentials(*tls_error));
      return default_impl(options);
    }
    return impl;
  }

  // The secret is known from here on, so every text below can be scrubbed.
  impl->proxy_password = proxy_setting->password;
  auto fail_with = [&](const char* what, const std::string& error) {
    std::string text = scrub(fmt::format("{}{}", what, error), *impl);
    LOG_INFO(kTarget, "{}", text);
    return failing_impl(text);
  };
  const auto timeout_ms = static_cast<std::uint64_t>(options.timeout.count());
  auto endpoint = proxy::proxy_from_setting(proxy_setting->proxy, proxy_setting->username, proxy_setting->password,
                                            timeout_ms);
  if (!endpoint) return fail_with("Failed to configure proxy: ", endpoint.error().display());

  std::string proxy_url;
  switch (endpoint->kind) {
    case proxy::ProxyKind::Http: proxy_url = "http://" + std::get<std::string>(endpoint->server); break;
    case proxy::ProxyKind::Https: proxy_url = "https://" + std::get<std::string>(endpoint->server); break;
    case proxy::ProxyKind::Socks5:
      proxy_url = "socks5://" + proxy::socket_address_text(std::get<proxy::SocketAddress>(endpoint->server));
      break;
  }
  if (auto checked = url::parse(proxy_url); !checked) return fail_with("Failed to set up proxy: ", checked.error().text());
  impl->proxy_url = std::move(proxy_url);
  impl->proxy_password.clear();
  if (endpoint->credentials && !endpoint->credentials->username.empty() &&
      !endpoint->credentials->password.empty()) {
    impl->proxy_user = endpoint->credentials->username;
    impl->proxy_password = endpoint->credentials->password;
  } else {
    endpoint->credentials.reset();
  }
  impl->proxy = std::move(*endpoint);
  if (tls_error) {
    impl->proxy_password = proxy_setting->password;
    return fail_with("Failed to create a proxied client: ", *tls_error);
  }
  return impl;
}

}  // namespace

HttpClient build_blocking_http_client(TlsType tls_type, bool accept_invalid,
                                      const std::optional<Socks5Server>& proxy_setting,
                                      const ClientOptions& options) {
  return HttpClient(build_impl(tls_type, accept_invalid, proxy_setting, options));
}

std::shared_ptr<const AsyncHttpClient> build_async_http_client(TlsType tls_type, bool accept_invalid,
                                                               const std::optional<Socks5Server>& proxy_setting,
                                                               const ClientOptions& options) {
  return std::make_shared<const AsyncHttpClient>(
      build_blocking_http_client(tls_type, accept_invalid, proxy_setting, options));
}

namespace {

// Runs one request on the blocking pool and completes on the caller's
// executor, which is kept busy meanwhile.
struct BlockingRequest {
  HttpClient client;

  template <class Handler>
  void operator()(Handler&& handler, HttpRequest request) const {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(ex);
    asio::post(http_blocking_pool(), [client = client, request = std::move(request),
                                      handler = std::forward<Handler>(handler), work = std::move(work)]() mutable {
      HttpResult result = client.send(request);
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  }
};

}  // namespace

asio::awaitable<HttpResult> AsyncHttpClient::send(HttpRequest request) const {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(BlockingRequest{client_},
                                                                               asio::use_awaitable, std::move(request));
}

std::string tls_key_url(const std::string& request_url, const std::optional<Socks5Server>& proxy_setting) {
  if ((request_url.starts_with("ws://") || request_url.starts_with("http://")) && proxy_setting &&
      proxy_setting->proxy.starts_with("https://"))
    return proxy_setting->proxy;
  return request_url;
}

HttpClient http_client_with_fallback(const std::string& url, const std::string& tls_url, TlsType tls_type,
                                     bool cached, std::optional<bool> accept, std::optional<bool> starting_accept,
                                     const std::optional<Socks5Server>& proxy_setting, const ClientOptions& options) {
  HttpClient client = build_blocking_http_client(tls_type, accept.value_or(false), proxy_setting, options);
  if (starting_accept.has_value() && cached) return client;

  const std::string key = redact_credentials(tls_url);
  const auto name = tls::tls_type_name(tls_type);
  auto result = client.head(url);
  if (result) {
    LOG_INFO(kTarget, "Successfully connected to server {} with {}", key, name);
    tls::store_tls_choice(tls_url, tls_type, accept.value_or(false));
    return client;
  }
  const std::string& err = result.error().message;
  if (!result.error().is_connect()) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}.", key, name, err);
    return client;
  }
  if (tls_type == TlsType::BuiltinTls && !accept) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}, trying accept invalid cert", key, name, err);
    return http_client_with_fallback(url, tls_url, tls_type, cached, true, starting_accept, proxy_setting, options);
  }
  if (tls_type == TlsType::BuiltinTls && !cached) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}, trying PlatformTls", key, name, err);
    return http_client_with_fallback(url, tls_url, TlsType::PlatformTls, false, starting_accept, starting_accept,
                                     proxy_setting, options);
  }
  if (tls_type == TlsType::PlatformTls && !accept) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}, trying accept invalid cert", key, name, err);
    return http_client_with_fallback(url, tls_url, tls_type, cached, true, starting_accept, proxy_setting, options);
  }
  LOG_ERROR(kTarget, "Failed to connect to server {} with {}, err: {}.", key, name, err);
  return client;
}

HttpClient http_client_for_url(const std::string& url, const std::optional<Socks5Server>& proxy_setting,
                               const ClientOptions& options) {
  const std::string tls_url = tls_key_url(url, proxy_setting);
  auto cached_type = tls::cached_tls_type(tls_url);
  auto accept = tls::cached_accept_invalid_cert(tls_url);
  return http_client_with_fallback(url, tls_url, cached_type.value_or(TlsType::BuiltinTls), cached_type.has_value(),
                                   accept, accept, proxy_setting, options);
}

namespace {

bool is_heartbeat(const std::string& url) {
  if (auto parsed = zvk_common::url::parse(url)) return parsed->path().ends_with("/api/heartbeat");
  return url.substr(0, url.find_first_of("?#")).ends_with("/api/heartbeat");
}

void warn_retry(zvk_common::log::LogThrottle& site, bool throttled, std::string text) {
  if (!throttled) {
    LOG_WARN(kPostTarget, "{}", text);
    return;
  }
  if (auto [emit, count] = site.tick(); emit) LOG_WARN(kPostTarget, "{}", zvk_common::log::with_count(text, count));
}

}  // namespace

asio::awaitable<zvk_common::Result<HttpResponse>> json_request_with_fallback(
    std::string url, std::string body, std::string header_line, std::string tls_url, std::optional<TlsType> tls_type,
    std::optional<bool> accept, std::optional<bool> starting_accept, std::optional<Socks5Server> proxy_setting) {
  static zvk_common::log::LogThrottle accept_retry_site{std::chrono::seconds(600)};
  static zvk_common::log::LogThrottle platform_retry_site{std::chrono::seconds(600)};
  const bool heartbeat = is_heartbeat(url);

  for (;;) {
    const TlsType kind = tls_type.value_or(TlsType::BuiltinTls);
    auto client = build_async_http_client(kind, accept.value_or(false), proxy_setting);
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    if (!header_line.empty()) {
      std::vector<std::string> parts;
      for (std::size_t start = 0;;) {
        auto p = header_line.find(": ", start);
        parts.push_back(header_line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 2;
      }
      if (parts.size() == 2) request.headers.emplace_back(parts[0], parts[1]);
    }
    request.headers.emplace_back("Content-Type", "application/json");
    request.timeout = std::chrono::seconds(12);
    const bool may_retry = !tls_type || !accept;
    // The last attempt hands the body over; earlier ones keep it for a retry.
    request.body = may_retry ? body : std::move(body);

    HttpResult result = co_await client->send(std::move(request));
    if (result) {
      tls::store_tls_choice(tls_url, kind, accept.value_or(false));
      co_return std::move(*result);
    }
    const std::string err = result.error().message;
    if (result.error().is_connect() && may_retry) {
      if (!accept) {
        warn_retry(accept_retry_site, heartbeat,
                   fmt::format("HTTP request failed: {}, try again, danger accept invalid cert", err));
        accept = true;
      } else {
        warn_retry(platform_retry_site, heartbeat,
                   fmt::format("HTTP request failed: {}, try again with PlatformTls", err));
        tls_type = TlsType::PlatformTls;
        accept = starting_accept;
      }
      continue;
    }
    co_return zvk_common::fail(err);
  }
}

}  // namespace vodozarezuv::zvks_http
