#pragma once
// WsLink: one frame per binary WebSocket message, sealed and opened with the
// link's FrameCipher once one is installed, over Beast's WebSocket client on
// the owned byte stream (TCP, TLS, a proxy tunnel, or TLS inside it).
//
//   auto link = co_await open_websocket_stream("wss://rs.example/ws/id", std::nullopt, 3000);
//   link->set_cipher(FrameCipher::single_key(std::move(key)));
//   co_await link->send(bytes);                 // ok, or an error
//   auto frame = co_await link->recv();         // frame, nullopt at the end, or error
//   auto frame = co_await link->recv_until(deadline);  // nullopt also at the deadline
//
// As with TcpFramedLink, the link keeps at most one read and one write of
// the WebSocket stream in flight and a caller's wait never cancels them
// (Beast cannot resume a cut-off operation): a receive abandoned at its
// deadline loses nothing, and a send that passes its time-out fails with
// "deadline has elapsed" while its message goes out whole; the next send
// waits for it first. One receive and one send may wait at the same time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/tcp/cipher.h"
#include "libs/zvk_common/src/tcp/socket.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "libs/zvk_common/src/websocket/ws_stream.h"

namespace zvk_common::websocket {

using tcp::Bytes;
using tcp::Clock;
using tcp::SocketAddress;

class WsLink {
 public:
  struct State;
  WsLink(std::shared_ptr<State> state, SocketAddress local_address);
  // A link over a WebSocket stream whose opening handshake is done.
  static WsLink from_stream(WsStream stream, SocketAddress local_address);
  WsLink(WsLink&&) noexcept;
  WsLink& operator=(WsLink&&) noexcept;
  // Closes the stream and its TLS layer; the keys wipe themselves.
  ~WsLink();

  const SocketAddress& local_address() const { return local_address_; }

  // Replaces the cipher (the old keys are wiped); the new one counts from 0.
  void set_cipher(tcp::FrameCipher cipher) { cipher_.emplace(std::move(cipher)); }
  const tcp::FrameCipher* cipher() const { return cipher_ ? &*cipher_ : nullptr; }

  // 0: none. open_websocket_stream sets it to the connect time-out.
  void set_send_timeout_ms(std::uint64_t ms) { send_timeout_ms_ = ms; }
  std::uint64_t send_timeout_ms() const { return send_timeout_ms_; }

  // One binary message. The bytes are copied before the first suspension.
  boost::asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> message);
  // The next frame: a binary message (opened when keyed), or a text message
  // before a key is installed; nullopt at a close or the end of the stream.
  boost::asio::awaitable<IoResult<std::optional<Bytes>>> recv();
  // The same, but nullopt also when the deadline passes first.
  boost::asio::awaitable<IoResult<std::optional<Bytes>>> recv_until(Clock::time_point deadline);

 private:
  boost::asio::awaitable<IoResult<std::optional<Bytes>>> receive(std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> state_;
  SocketAddress local_address_;
  std::optional<tcp::FrameCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
};

// What the fallback chain carries from one attempt to the next.
struct ConnectParams {
  std::string url;
  std::optional<config::Socks5Server> proxy;
  std::uint64_t timeout_ms = 0;
  tls::TlsType kind = tls::TlsType::Plain;
  bool kind_remembered = false;
  std::optional<bool> accept_invalid;
  std::optional<bool> initial_accept_invalid;
};

// Opens the link for a "ws://" or "wss://" URL, directly or through the
// effective proxy, starting from the TLS kind remembered for the host.
// `local` is accepted for symmetry with the TCP connect and not used.
boost::asio::awaitable<IoResult<WsLink>> open_websocket_stream(std::string url, std::optional<SocketAddress> local,
                                                              std::uint64_t timeout_ms);

// One attempt and, after a failed TLS or WebSocket handshake, its fallbacks.
boost::asio::awaitable<IoResult<WsLink>> websocket_connect(ConnectParams params);

}  // namespace zvk_common::websocket
