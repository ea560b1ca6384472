/*
 * Opens a WebSocket connection, directly or through a proxy and with or without TLS, and carries
 * whole messages over it, sealed once a cipher is set. open_websocket_stream picks the first TLS
 * settings from what is remembered for the URL, websocket_connect runs attempts and changes the
 * settings after a failed one, and attempt does the network work within one deadline. The
 * resulting link keeps its stream and buffers in a shared State. Reads and writes run there as
 * background operations, so a call that times out leaves its operation running for the next call
 * to pick up.
 */
#include "libs/zvk_common/src/websocket/link.h"

#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "libs/zvk_common/src/bytes_codec/framed.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/proxy/proxy_connect.h"
#include "libs/zvk_common/src/socket_client/socket_client.h"
#include "libs/zvk_common/src/tcp/byte_stream.h"
#include "libs/zvk_common/src/tcp/wait.h"
#include "libs/zvk_common/src/tls/tls_connector.h"
#include "libs/zvk_common/src/url/url.h"
#include "libs/zvk_common/src/websocket/ws_stream.h"

namespace zvk_common::websocket {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "zvk_common::websocket";
// This is 1,073,741,823 bytes; reading a larger message fails with an error.
constexpr std::uint64_t kLargestMessage = 0x3FFFFFFF;
// Awaited operations return their error code in a tuple instead of throwing, so failures can be
// sorted by kind.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The WebSocket client's errors as they end a receive.
bool is_end_of_stream(const error_code& ec) {
  // The first code is a completed close handshake, and the next two and connection_reset mean that
  // the peer went away. The remaining codes are what a read reports when the socket was closed on
  // this side.
  return ec == beast::websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor;
}

std::string debug_of(const error_code& ec) {
  return fmt::format("{}({}: \"{}\")", ec.category().name(), ec.value(), ec.message());
}

// The "default connector": the system's roots with the name check.
tls::TlsClientConfigPtr default_connector() {
  auto roots = platform::apple::load_system_trusted_roots();
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each certificate, so the list of roots may go away when
  // this function returns.
  for (const auto& cert : roots.certificates) X509_STORE_add_cert(store, cert.get());
  auto config = platform::apple::TlsClientConfig::validating(store);
  X509_STORE_free(store);
  return config;
}

struct Opened {
  WsStream ws;
  SocketAddress local;
};

// Why an attempt failed: `handshake` failures of the TLS layer or of the
// WebSocket handshake may fall back; the rest end the connect.
struct AttemptFailure {
  bool handshake = false;
  IoError error;                   // what a final failure returns
  std::string text;                // E, displayed
  std::string debug;               // E, debug form
  std::optional<unsigned> status;  // the HTTP status of a declined upgrade
};

// Text and debug form stay empty because websocket_connect returns the error of a final failure
// directly, without logging or retrying.
AttemptFailure final_failure(IoError e) { return AttemptFailure{false, std::move(e), {}, {}, std::nullopt}; }

AttemptFailure handshake_failure(const error_code& ec) {
  return AttemptFailure{true, IoError{IoKind::Other, ec.message()}, ec.message(), debug_of(ec), std::nullopt};
}

// Failed lookups and failed direct connections come through here, so they too lead to another
// attempt with other TLS settings.
AttemptFailure handshake_failure(const IoError& e) {
  return AttemptFailure{true, e, e.message, fmt::format("Io({}: \"{}\")", io_kind_name(e.kind), e.message), std::nullopt};
}

std::uint64_t remaining_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a remaining 0.4 ms counts as 1 and zero means only that the deadline has
  // passed.
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The name lookup of a direct attempt, inside the attempt's window. A lookup
// cannot be cut off: past the deadline (or at a cancellation) the attempt
// stops waiting, and the answer, when it comes, is dropped.
asio::awaitable<std::optional<IoResult<std::vector<SocketAddress>>>> resolve_within(std::string text,
                                                                                   Clock::time_point deadline) {
  // Shared with the detached lookup, which may finish after the waiting side has left and still
  // needs a place to write its result.
  struct Lookup {
    std::optional<IoResult<std::vector<SocketAddress>>> result;
    asio::steady_timer* waiter = nullptr;
  };
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, text = std::move(text)]() -> asio::awaitable<void> {
    auto result = co_await socket_client::resolve_target_text(text);
    lookup->result.emplace(std::move(result));
    tcp::wake(lookup->waiter);
  };
  // The lambda itself is handed over, not the coroutine it makes, so that its captures live as
  // long as the lookup runs.
  asio::co_spawn(co_await asio::this_coro::executor, std::move(run), asio::detached);
  while (!lookup->result) {
    tcp::Woke woke = co_await tcp::wait_for_wake(lookup->waiter, deadline);
    // The result is checked before the reason for waking, so an answer that arrives together with
    // the deadline is still used.
    if (lookup->result) break;
    if (woke != tcp::Woke::Event) co_return std::nullopt;
  }
  co_return std::move(lookup->result);
}

// Makes one try with fixed settings: parse the URL, choose the TLS configuration, connect, then do
// the TLS and WebSocket handshakes. The reference is held across suspensions, so the caller must
// keep params alive and unchanged until this finishes.
asio::awaitable<std::expected<Opened, AttemptFailure>> attempt(const ConnectParams& params) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = url::parse(params.url);
  if (!parsed) co_return std::unexpected(final_failure(IoError{IoKind::InvalidInput, "URL error: " + parsed.error().text()}));
  const std::string scheme = parsed->scheme();
  if (scheme != "ws" && scheme != "wss")
    co_return std::unexpected(final_failure(IoError{IoKind::InvalidInput, "Invalid WebSocket URL scheme"}));
  const bool secure = scheme == "wss";
  const std::string host = parsed->host_str();
  if (host.empty()) co_return std::unexpected(final_failure(IoError{IoKind::InvalidInput, "Invalid WebSocket URL: no host"}));
  const std::uint16_t port = parsed->port().value_or(secure ? 443 : 80);
  const std::string host_header = parsed->port() ? fmt::format("{}:{}", host, port) : host;
  std::string target = parsed->path();
  if (target.empty()) target = "/";
  if (parsed->query()) target += "?" + *parsed->query();
  std::string server_name = host;
  // The TLS layer gets an IPv6 address without brackets, while the Host header and the connect
  // text keep them.
  if (server_name.size() >= 2 && server_name.front() == '[') server_name = server_name.substr(1, server_name.size() - 2);

  // The TLS layer of the kind.
  const bool accept = params.accept_invalid.value_or(false);
  tls::TlsClientConfigPtr config;
  if (params.kind == tls::TlsType::PlatformTls) {
    auto made = tls::make_tls_connector(tls::TlsType::PlatformTls, accept);
    if (!made) co_return std::unexpected(final_failure(IoError{IoKind::Other, made.error().message}));
    config = *made;
  } else if (params.kind == tls::TlsType::BuiltinTls) {
    auto made = tls::make_tls_connector(tls::TlsType::BuiltinTls, accept);
    if (made) {
      config = *made;
    } else {
      // Unlike the platform kind, a built-in configuration that can't be made does not end the
      // attempt; config stays null and is filled in below.
      LOG_WARN(kTarget, "Failed to get client config: {}, fallback to default connector", made.error().message);
    }
  }
  // From here on a "wss" URL has a configuration, which the TLS step relies on when it
  // dereferences it.
  if (secure && !config) config = default_connector();

  // The whole attempt shares one window.
  const Clock::time_point deadline = tcp::deadline_after_ms(params.timeout_ms);
  tcp::ByteStream base;
  SocketAddress local;
  const std::string host_port = fmt::format("{}:{}", host, port);
  if (!params.proxy) {
    auto looked_up = co_await resolve_within(host_port, deadline);
    if (!looked_up) {
      // resolve_within gives the same empty answer for a timeout and a cancellation, so the clock
      // tells them apart.
      if (Clock::now() >= deadline) co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
      co_return std::unexpected(final_failure(IoError{IoKind::Interrupted, "operation aborted"}));
    }
    auto& resolved = *looked_up;
    if (!resolved) co_return std::unexpected(handshake_failure(resolved.error()));
    if (Clock::now() >= deadline) co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
    // This is the error reported when the lookup succeeds with an empty list.
    IoError last{IoKind::Other, "no address for " + host_port};
    std::optional<asio::ip::tcp::socket> socket;
    for (const auto& address : *resolved) {
      // Addresses are tried in order, each with only the time that is left. An ordinary failure
      // moves on to the next address, while a timeout ends the attempt.
      auto connected = co_await socket_client::connect_direct_socket(address, std::nullopt, remaining_ms(deadline));
      if (connected) {
        socket.emplace(std::move(*connected));
        break;
      }
      if (tcp::is_deadline_elapsed(connected.error()) || Clock::now() >= deadline)
        co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
      last = connected.error();
    }
    if (!socket) co_return std::unexpected(handshake_failure(last));
    auto address = tcp::local_address_of(*socket);
    if (!address) co_return std::unexpected(final_failure(address.error()));
    local = *address;
    base = tcp::ByteStream(std::move(*socket));
  } else {
    // The name goes to the proxy as text and is not looked up here. A proxy failure is final,
    // since other TLS settings towards the server would not change it.
    auto tunnel = co_await proxy::proxy_connect(*params.proxy, proxy::Target(host_port), std::nullopt, params.timeout_ms);
    if (!tunnel) co_return std::unexpected(final_failure(tunnel.error()));
    if (Clock::now() >= deadline) co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
    local = tunnel->local_address;
    base = std::move(tunnel->stream);
  }

  // Declared before the watchdog so that it is destroyed after it. It holds a way to close
  // whichever stream is in use, and closing makes a pending handshake return.
  std::function<void()> closer;
  tcp::Watchdog watchdog(ex, deadline, [&closer] {
    if (closer) closer();
  });
  if (secure) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::ByteStream> tls(std::move(base), context);
    // The settings have to be on the SSL handle before the handshake begins.
    if (!config->apply(tls.native_handle(), server_name)) {
      watchdog.disarm();
      co_return std::unexpected(final_failure(IoError{IoKind::Other, "cannot apply the TLS configuration"}));
    }
    closer = [&tls] { tls.next_layer().close(); };
    if (watchdog.fired()) co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    // The closer refers to the local tls object, which is moved from and destroyed below, so it
    // must be cleared first.
    closer = nullptr;
    // Checked before ec, because a fired watchdog closes the stream and so causes an error itself.
    // Reported as a timeout, it ends the connect instead of setting off a fallback.
    if (watchdog.fired()) co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
    if (ec) {
      watchdog.disarm();
      co_return std::unexpected(handshake_failure(ec));
    }
    // The SSL object keeps its own reference to the SSL_CTX, so the stream can outlive the local
    // context.
    base = tcp::ByteStream(std::move(tls));
  }

  WsStream ws(std::move(base));
  // The decorator edits the upgrade request before it is sent, so these changes reach the server.
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
    request.set(beast::http::field::connection, "Upgrade");
  }));
  ws.read_message_max(kLargestMessage);
  ws.auto_fragment(false);
  ws.binary(true);
  // Set again for the new stream, since the earlier closer pointed at the TLS object.
  closer = [&ws] { ws.next_layer().close(); };
  // A window that passed between the steps leaves nothing for the closer.
  if (watchdog.fired()) co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
  beast::websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_header, target, use_tuple);
  closer = nullptr;
  const bool fired = watchdog.disarm();
  if (fired) co_return std::unexpected(final_failure(tcp::deadline_elapsed()));
  if (ec) {
    AttemptFailure failure = handshake_failure(ec);
    // The server answered with HTTP but did not switch protocols. The status is kept because
    // websocket_connect words its error differently for 300 to 399; a 302 gives a text such as
    // "HTTP error: 302 Found".
    if (ec == beast::websocket::error::upgrade_declined) {
      failure.status = response.result_int();
      failure.text = fmt::format("HTTP error: {} {}", response.result_int(), std::string(response.reason()));
      failure.debug = fmt::format("Http(status: {})", response.result_int());
      failure.error = IoError{IoKind::Other, failure.text};
    }
    co_return std::unexpected(std::move(failure));
  }
  co_return Opened{std::move(ws), local};
}

}  // namespace

// What the running operations touch lives here and not in WsLink. Their handlers hold a shared
// pointer, so the stream and buffers last until the handlers have run, even if the link is gone.
struct WsLink::State {
  explicit State(WsStream w) : ws(std::move(w)) {}

  WsStream ws;
  bool closed = false;
  // Set once a receive has seen the end of the stream, so that later receives return at once
  // without starting a read.
  bool finished = false;

  beast::flat_buffer in;
  bool read_in_flight = false;
  // A read has completed and no receive has taken its result yet. This is how a message that
  // arrives after a timed-out receive is kept for the next one.
  bool read_done = false;
  error_code read_ec;
  bool read_text = false;
  asio::steady_timer* read_waiter = nullptr;

  // The bytes being written; they must not change while write_in_flight is set.
  Bytes out;
  bool write_in_flight = false;
  bool write_done = false;
  error_code write_ec;
  asio::steady_timer* write_waiter = nullptr;
};

namespace {

using State = WsLink::State;

// Call only with no read in flight and no untaken result: Beast allows one read at a time, and the
// handler overwrites the previous outcome.
void start_read(const std::shared_ptr<State>& s) {
  s->read_in_flight = true;
  s->ws.async_read(s->in, [s](error_code ec, std::size_t) {
    s->read_in_flight = false;
    s->read_done = true;
    s->read_ec = ec;
    // Noted at completion, so the kind of frame stays paired with the message in the buffer.
    s->read_text = s->ws.got_text();
    tcp::wake(s->read_waiter);
  });
}

// The same rule holds here as for reads: one write at a time, with s->out filled beforehand.
void start_write(const std::shared_ptr<State>& s) {
  s->write_in_flight = true;
  s->ws.async_write(asio::buffer(s->out), [s](error_code ec, std::size_t) {
    s->write_in_flight = false;
    s->write_done = true;
    s->write_ec = ec;
    tcp::wake(s->write_waiter);
  });
}

}  // namespace

WsLink::WsLink(std::shared_ptr<State> state, SocketAddress local_address)
    : state_(std::move(state)), local_address_(local_address) {}

WsLink WsLink::from_stream(WsStream stream, SocketAddress local_address) {
  stream.read_message_max(kLargestMessage);
  stream.auto_fragment(false);
  // Outgoing messages are binary, each sent as a single frame because automatic fragmentation is
  // off. The settings are applied here too, since a stream may be passed in without having come
  // from attempt.
  stream.binary(true);
  return WsLink(std::make_shared<State>(std::move(stream)), local_address);
}

// The source is left without a state, so its destructor closes nothing; it must not be used to
// send or receive.
WsLink::WsLink(WsLink&&) noexcept = default;

WsLink& WsLink::operator=(WsLink&& other) noexcept {
  // Without this check, assigning a link to itself would close its own connection.
  if (this != &other) {
    if (state_) {
      state_->closed = true;
      state_->ws.next_layer().close();
    }
    state_ = std::move(other.state_);
    local_address_ = other.local_address_;
    cipher_ = std::move(other.cipher_);
    send_timeout_ms_ = other.send_timeout_ms_;
  }
  return *this;
}

WsLink::~WsLink() {
  if (state_) {
    // Set before the close, so that a read error this causes is taken as the end of the stream.
    // The transport is dropped without a WebSocket close handshake.
    state_->closed = true;
    state_->ws.next_layer().close();
  }
}

asio::awaitable<IoResult<void>> WsLink::send(std::span<const std::uint8_t> message) {
  // A cancellation then shows up as a wake reason and is returned as an Interrupted error, not
  // thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<State> s = state_;
  std::optional<Clock::time_point> deadline;
  if (send_timeout_ms_ != 0) deadline = tcp::deadline_after_ms(send_timeout_ms_);
  // The message now goes out after the one a timed-out send left in flight,
  // so the peer only ever sees whole messages.
  Bytes copy(message.begin(), message.end());
  while (s->write_in_flight) {
    tcp::Woke woke = co_await tcp::wait_for_wake(s->write_waiter, deadline);
    // A write that finished wins over a deadline or cancellation that came at the same time.
    if (!s->write_in_flight) break;
    if (woke == tcp::Woke::Deadline) co_return std::unexpected(tcp::deadline_elapsed());
    if (woke == tcp::Woke::Cancelled) co_return io_fail(IoKind::Interrupted, "operation aborted");
  }
  // This is the outcome of an earlier send that stopped waiting. If it failed, this send reports
  // that error and its own message is not sent.
  if (s->write_done) {
    s->write_done = false;
    if (s->write_ec) co_return io_fail(IoKind::Other, s->write_ec.message());
  }
  if (s->closed) co_return io_fail(IoKind::NotConnected, "the link is closed");
  // Sealed only now, when nothing ahead can turn the message away. A send that gave up while
  // queued has not used the cipher, and frames are sealed in the order they are written.
  s->out = cipher_ ? tcp::seal_frame(*cipher_, copy) : std::move(copy);
  start_write(s);
  while (s->write_in_flight) {
    tcp::Woke woke = co_await tcp::wait_for_wake(s->write_waiter, deadline);
    if (!s->write_in_flight) break;
    // The write goes on after this return, so a timeout here does not mean that the peer won't get
    // the message.
    if (woke == tcp::Woke::Deadline) co_return std::unexpected(tcp::deadline_elapsed());
    if (woke == tcp::Woke::Cancelled) co_return io_fail(IoKind::Interrupted, "operation aborted");
  }
  s->write_done = false;
  if (s->write_ec) co_return io_fail(IoKind::Other, s->write_ec.message());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::optional<Bytes>>> WsLink::recv() { return receive(std::nullopt); }

asio::awaitable<IoResult<std::optional<Bytes>>> WsLink::recv_until(Clock::time_point deadline) { return receive(deadline); }

// Takes a finished read if there is one, otherwise starts or joins a read and waits. An empty
// optional stands for the end of the stream and also for a passed deadline, so the result alone
// does not tell them apart.
asio::awaitable<IoResult<std::optional<Bytes>>> WsLink::receive(std::optional<Clock::time_point> deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<State> s = state_;
  for (;;) {
    if (s->read_done) {
      s->read_done = false;
      if (s->read_ec) {
        if (is_end_of_stream(s->read_ec) || s->closed) {
          s->finished = true;
          co_return std::nullopt;
        }
        LOG_ERROR(kTarget, "{}", s->read_ec.message());
        co_return io_fail(IoKind::Other, "WebSocket protocol error: " + s->read_ec.message());
      }
      const auto data = s->in.cdata();
      Bytes frame(static_cast<const std::uint8_t*>(data.data()), static_cast<const std::uint8_t*>(data.data()) + data.size());
      // Emptied after the copy, because the next read appends to this buffer.
      s->in.consume(s->in.size());
      if (s->read_text) {
        // Text frames are passed on as they are before a cipher is set; afterwards they are
        // refused, as they do not go through the cipher.
        if (cipher_) co_return io_fail(IoKind::InvalidData, "WebSocket text frame received after encryption was enabled");
        co_return std::optional<Bytes>(std::move(frame));
      }
      if (cipher_) {
        // The frame is opened in place, so the bytes returned below are the opened ones.
        if (auto opened = tcp::open_frame(*cipher_, frame); !opened) co_return std::unexpected(std::move(opened.error()));
      }
      co_return std::optional<Bytes>(std::move(frame));
    }
    // Tested after read_done, so that a message that had already arrived is delivered before the
    // end is reported.
    if (s->finished || s->closed) co_return std::nullopt;
    // A read left over from a timed-out receive is reused, not started twice.
    if (!s->read_in_flight) start_read(s);
    tcp::Woke woke = co_await tcp::wait_for_wake(s->read_waiter, deadline);
    if (s->read_done) continue;
    if (woke == tcp::Woke::Deadline) co_return std::nullopt;
    if (woke == tcp::Woke::Cancelled) co_return io_fail(IoKind::Interrupted, "operation aborted");
  }
}

// With nothing remembered, repeated failures go through four attempts: built-in TLS, built-in
// accepting invalid certificates, platform TLS, platform accepting invalid certificates. The
// recursion ends because each step either settles accept_invalid or moves from built-in to
// platform, and no step goes back to built-in.
asio::awaitable<IoResult<WsLink>> websocket_connect(ConnectParams params) {
  auto opened = co_await attempt(params);
  if (opened) {
    // Remembered so that the next connect to this URL can begin with the settings that worked. An
    // unset accept_invalid is stored as false.
    tls::store_tls_choice(params.url, params.kind, params.accept_invalid == true);
    co_return WsLink::from_stream(std::move(opened->ws), opened->local);
  }
  AttemptFailure& failure = opened.error();
  if (!failure.handshake) co_return std::unexpected(std::move(failure.error));

  // Unset means that neither the cache nor an earlier attempt has settled the certificate
  // question; a settled false is not relaxed.
  const bool unknown = !params.accept_invalid.has_value();
  if (params.kind == tls::TlsType::BuiltinTls && unknown) {
    LOG_WARN(kTarget, "Built-in TLS failed, trying again accepting invalid certificates: {}, {}", params.url, failure.debug);
    params.accept_invalid = true;
    co_return co_await websocket_connect(std::move(params));
  }
  if (params.kind == tls::TlsType::BuiltinTls && !params.kind_remembered) {
    LOG_WARN(kTarget, "Built-in TLS failed, trying the platform TLS: {}, {}", params.url, failure.debug);
    params.kind = tls::TlsType::PlatformTls;
    params.kind_remembered = false;
    // Put back to the starting value, so the platform kind does not inherit the true that the
    // built-in retry set.
    params.accept_invalid = params.initial_accept_invalid;
    co_return co_await websocket_connect(std::move(params));
  }
  if (params.kind == tls::TlsType::PlatformTls && unknown) {
    LOG_WARN(kTarget, "Platform TLS failed, trying again accepting invalid certificates: {}, {}", params.url, failure.debug);
    params.accept_invalid = true;
    co_return co_await websocket_connect(std::move(params));
  }
  LOG_ERROR(kTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls::tls_type_name(params.kind), params.url,
            failure.debug);
  if (failure.status && *failure.status >= 300 && *failure.status <= 399)
    co_return io_fail(IoKind::Other,
                      "WebSocket connection failed (" + failure.text + "). The server may not support WebSocket.");
  co_return io_fail(IoKind::Other, "WebSocket error: " + failure.text);
}

// The unnamed address parameter is not used; the local address comes from the connection itself.
asio::awaitable<IoResult<WsLink>> open_websocket_stream(std::string url, std::optional<SocketAddress>,
                                                       std::uint64_t timeout_ms) {
  ConnectParams params;
  params.proxy = config::effective_proxy_settings();
  params.timeout_ms = timeout_ms;
  if (url.starts_with("ws://")) {
    params.kind = tls::TlsType::Plain;
    params.kind_remembered = true;
    params.accept_invalid = false;
  } else {
    auto remembered = tls::cached_tls_type(url);
    params.kind = remembered.value_or(tls::TlsType::BuiltinTls);
    // A remembered kind is kept: if it fails, built-in TLS does not give way to the platform kind.
    params.kind_remembered = remembered.has_value();
    params.accept_invalid = tls::cached_accept_invalid_cert(url);
  }
  // Taken before the first attempt, since the retries overwrite accept_invalid. The URL is moved
  // only after the cache lookups above have read it.
  params.initial_accept_invalid = params.accept_invalid;
  params.url = std::move(url);
  auto link = co_await websocket_connect(std::move(params));
  // The connect timeout also becomes the limit for each send on the link.
  if (link) link->set_send_timeout_ms(timeout_ms);
  co_return link;
}

}  // namespace zvk_common::websocket
