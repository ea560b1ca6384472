#pragma once
// TransportStream: the connection of every exchange with the rendezvous and
// relay servers, over one carrier chosen from the target text and never
// changed (no carrier falls back to another). One message per frame; the
// frames of the TCP and WebSocket carriers are sealed once a key is
// installed, those of the WebRTC carrier travel inside the data channel's
// own encryption.
//
//   auto stream = co_await connect_transport("rs.example:21116", 18000);
//   co_await stream_send_message(*stream, envelope);
//   auto frame = co_await stream_next_timeout(*stream, 18000);  // nullopt: end or deadline
//
// One task owns a stream at a time and awaits each operation before the
// next. Dropping the stream releases its carrier (drop_transport_stream).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/envelope/messages.h"
#include "libs/zvk_common/src/tcp/cipher.h"
#include "libs/zvk_common/src/tcp/link.h"
#include "libs/zvk_common/src/tcp/socket.h"
#include "libs/zvk_common/src/webrtc/link.h"
#include "libs/zvk_common/src/websocket/link.h"

namespace zvk_common::stream {

template <class T>
using Task = boost::asio::awaitable<T>;
using tcp::Bytes;
using tcp::FrameKey;
using tcp::KeyExchangeTranscript;
using tcp::SocketAddress;

class TransportStream {
 public:
  // A framed TCP link (direct or through a proxy); the link holds its
  // cipher, its send time-out and its local address.
  struct Tcp {
    tcp::TcpFramedLink link;
  };
  // A WebRTC data channel; its secured flag is set by a version-0 key.
  // A WebSocket, one binary message per frame; the link holds the same
  // three as the TCP link.
  struct WebSocket {
    websocket::WsLink link;
  };
  struct WebRtc {
    webrtc::WebRtcLink link;
  };
  using Carrier = std::variant<Tcp, WebSocket, WebRtc>;

  explicit TransportStream(Carrier carrier) : carrier_(std::move(carrier)) {}
  TransportStream(TransportStream&& other) noexcept;
  TransportStream& operator=(TransportStream&& other) noexcept;
  TransportStream(const TransportStream&) = delete;
  TransportStream& operator=(const TransportStream&) = delete;
  // Releases the carrier (drop_transport_stream).
  ~TransportStream();

  Carrier& carrier() { return *carrier_; }
  const Carrier& carrier() const { return *carrier_; }
  bool is_tcp() const { return carrier_ && std::holds_alternative<Tcp>(*carrier_); }
  bool is_websocket() const { return carrier_ && std::holds_alternative<WebSocket>(*carrier_); }
  bool is_webrtc() const { return carrier_ && std::holds_alternative<WebRtc>(*carrier_); }
  // The TCP link, or nullptr for another carrier.
  tcp::TcpFramedLink* tcp_link();
  const tcp::TcpFramedLink* tcp_link() const;
  websocket::WsLink* websocket_link();
  const websocket::WsLink* websocket_link() const;
  webrtc::WebRtcLink* webrtc_link();

  // The carrier is released; the stream holds nothing afterwards.
  void release();

 private:
  std::optional<Carrier> carrier_;
};

// The carrier by the target text: "webrtc://..." a WebRTC session (not
// relay-only); else a WebSocket when the target's WebSocket endpoint is a
// "ws://" or "wss://" URL (a URL target always is; a "host:port" target
// becomes one while allow-websocket is "Y"); else a framed TCP link through
// the configured proxy, if any. The error of the chosen connect is returned
// as it is.
Task<IoResult<TransportStream>> connect_transport(std::string target, std::uint64_t timeout_ms);
// The latency probe's connect: connect_transport under its own name.
Task<IoResult<TransportStream>> probe_connect(std::string target, std::uint64_t timeout_ms);

// A Tcp stream with no key and no send time-out: directly, or through the
// proxy that the settings name. With a local address the socket is bound to
// it (address and port reuse on) before it connects.
Task<IoResult<TransportStream>> connect_tcp_via_proxy(std::optional<SocketAddress> local, std::string target,
                                                      std::uint64_t timeout_ms);

// The address the carrier's socket is bound to; 0.0.0.0:0 for WebRTC.
SocketAddress stream_local_addr(const TransportStream& stream);

// One envelope as exactly one frame (sealed when keyed). An envelope that
// cannot be written is an error and nothing is sent.
Task<IoResult<void>> stream_send_message(TransportStream& stream, const envelope::ServerEnvelope& message);

// The next frame (opened when keyed); nullopt when the carrier has ended.
Task<IoResult<std::optional<Bytes>>> stream_next(TransportStream& stream);
// The same within timeout_ms from the call; nullopt also when the deadline
// passes first. The carrier is polled before the deadline counts, so a frame
// that is ready is delivered even at 0 ms; an abandoned wait loses nothing.
Task<IoResult<std::optional<Bytes>>> stream_next_timeout(TransportStream& stream, std::uint64_t timeout_ms);

// Installs a session key by the transcript's version: 0 one key both ways
// (WebRTC: marks the session secured), 1 a key per direction derived from
// the key and the transcript (not on WebRTC), anything else an error. Every
// installation restarts both counters. The key is consumed in every outcome;
// on an error the stream keeps its previous keys.
IoResult<void> set_stream_key(TransportStream& stream, FrameKey key, bool initiator,
                              const KeyExchangeTranscript& transcript);

// The address text with its port moved by `offset` (signed 32-bit, wrapping),
// or unchanged when it has no usable port; a bare IPv6 literal (which the
// pattern below also takes "beef:8080" for) is never changed.
std::string offset_port(std::string_view address, std::int32_t offset);

// The whole text is an IPv6 literal, bare ("fe80::1") or bracketed with a
// port ("[fe80::1]:21116"), by the transports' one pattern; compiled once.
bool matches_ipv6_pattern(std::string_view text);

// Releases the stream's carrier: a TCP link is closed and its keys wiped; a
// WebRTC session gets its peer connection closed in the background on the
// WebRTC I/O runtime (when that runtime is available).
void drop_transport_stream(TransportStream& stream);

}  // namespace zvk_common::stream
