#include "libs/zvk_common/src/stream/stream.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>

#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/socket_client/socket_client.h"
#include "libs/zvk_common/src/stream/webrtc_carrier.h"
#include "libs/zvk_common/src/webrtc/handlers.h"
#include "libs/zvk_common/src/websocket/endpoint.h"

namespace zvk_common::stream {

TransportStream::TransportStream(TransportStream&& other) noexcept : carrier_(std::move(other.carrier_)) {
  other.carrier_.reset();
}

TransportStream& TransportStream::operator=(TransportStream&& other) noexcept {
  if (this != &other) {
    release();
    carrier_ = std::move(other.carrier_);
    other.carrier_.reset();
  }
  return *this;
}

TransportStream::~TransportStream() { release(); }

tcp::TcpFramedLink* TransportStream::tcp_link() {
  if (!carrier_) return nullptr;
  auto* t = std::get_if<Tcp>(&*carrier_);
  return t ? &t->link : nullptr;
}

const tcp::TcpFramedLink* TransportStream::tcp_link() const {
  if (!carrier_) return nullptr;
  auto* t = std::get_if<Tcp>(&*carrier_);
  return t ? &t->link : nullptr;
}

websocket::WsLink* TransportStream::websocket_link() {
  if (!carrier_) return nullptr;
  auto* w = std::get_if<WebSocket>(&*carrier_);
  return w ? &w->link : nullptr;
}

const websocket::WsLink* TransportStream::websocket_link() const {
  if (!carrier_) return nullptr;
  auto* w = std::get_if<WebSocket>(&*carrier_);
  return w ? &w->link : nullptr;
}

webrtc::WebRtcLink* TransportStream::webrtc_link() {
  if (!carrier_) return nullptr;
  auto* w = std::get_if<WebRtc>(&*carrier_);
  return w ? &w->link : nullptr;
}

void TransportStream::release() {
  if (!carrier_) return;
  if (auto* w = std::get_if<WebRtc>(&*carrier_)) {
    // The close runs on the WebRTC runtime on its own share of the session;
    // this stream lets go of its references without waiting for it.
    webrtc::spawn_peer_close(w->link);
  }
  // TCP and WebSocket links close their streams; their keys wipe themselves.
  carrier_.reset();
}

void drop_transport_stream(TransportStream& stream) { stream.release(); }

namespace {

IoError released_stream() { return IoError{IoKind::NotConnected, "the stream has been released"}; }

}  // namespace

Task<IoResult<TransportStream>> connect_tcp_via_proxy(std::optional<SocketAddress> local, std::string target,
                                                      std::uint64_t timeout_ms) {
  auto link_op = socket_client::connect_tcp_via_proxy(socket_client::Target(std::move(target)), local,
                                                            timeout_ms);
  auto link = co_await std::move(link_op);
  if (!link) co_return std::unexpected(std::move(link.error()));
  link->set_send_timeout_ms(0);
  co_return TransportStream(TransportStream::Tcp{std::move(*link)});
}

Task<IoResult<TransportStream>> connect_transport(std::string target, std::uint64_t timeout_ms) {
  if (target.starts_with("webrtc://")) {
    auto link_op = connect_webrtc(std::move(target), timeout_ms, false);
    auto link = co_await std::move(link_op);
    if (!link) co_return std::unexpected(std::move(link.error()));
    co_return TransportStream(TransportStream::WebRtc{std::move(*link)});
  }
  std::string ws_url = websocket::websocket_endpoint(target);
  if (ws_url.starts_with("ws://") || ws_url.starts_with("wss://")) {
    auto link_op = websocket::open_websocket_stream(std::move(ws_url), std::nullopt, timeout_ms);
    auto link = co_await std::move(link_op);
    if (!link) co_return std::unexpected(std::move(link.error()));
    co_return TransportStream(TransportStream::WebSocket{std::move(*link)});
  }
  auto stream_op = connect_tcp_via_proxy(std::nullopt, std::move(target), timeout_ms);
  auto stream = co_await std::move(stream_op);
  co_return stream;
}

Task<IoResult<TransportStream>> probe_connect(std::string target, std::uint64_t timeout_ms) {
  auto stream_op = connect_transport(std::move(target), timeout_ms);
  auto stream = co_await std::move(stream_op);
  co_return stream;
}

SocketAddress stream_local_addr(const TransportStream& stream) {
  if (const auto* link = stream.tcp_link()) return link->local_address();
  if (const auto* link = stream.websocket_link()) return link->local_address();
  return SocketAddress(boost::asio::ip::address_v4::any(), 0);
}

Task<IoResult<void>> stream_send_message(TransportStream& stream, const envelope::ServerEnvelope& message) {
  auto bytes = envelope::write_server_envelope(message);
  if (!bytes) co_return io_fail(IoKind::InvalidData, bytes.error().message);
  if (auto* link = stream.tcp_link()) {
    auto sent_op = link->send(*bytes);
    auto sent = co_await std::move(sent_op);
    co_return sent;
  }
  if (auto* link = stream.websocket_link()) {
    auto sent_op = link->send(*bytes);
    auto sent = co_await std::move(sent_op);
    co_return sent;
  }
  if (auto* link = stream.webrtc_link()) {
    auto sent_op = webrtc::webrtc_send_with_gate(*link, std::span<const std::uint8_t>(*bytes));
    auto sent = co_await std::move(sent_op);
    co_return sent;
  }
  co_return std::unexpected(released_stream());
}

Task<IoResult<std::optional<Bytes>>> stream_next(TransportStream& stream) {
  if (auto* link = stream.tcp_link()) {
    auto frame_op = link->recv();
    auto frame = co_await std::move(frame_op);
    co_return frame;
  }
  if (auto* link = stream.websocket_link()) {
    auto frame_op = link->recv();
    auto frame = co_await std::move(frame_op);
    co_return frame;
  }
  if (auto* link = stream.webrtc_link()) {
    auto frame_op = webrtc::webrtc_recv_frame(*link);
    auto frame = co_await std::move(frame_op);
    co_return frame;
  }
  co_return std::unexpected(released_stream());
}

Task<IoResult<std::optional<Bytes>>> stream_next_timeout(TransportStream& stream, std::uint64_t timeout_ms) {
  const auto deadline = tcp::deadline_after_ms(timeout_ms);
  if (auto* link = stream.tcp_link()) {
    auto frame_op = link->recv_until(deadline);
    auto frame = co_await std::move(frame_op);
    co_return frame;
  }
  if (auto* link = stream.websocket_link()) {
    auto frame_op = link->recv_until(deadline);
    auto frame = co_await std::move(frame_op);
    co_return frame;
  }
  if (auto* link = stream.webrtc_link()) {
    auto frame_op = webrtc::webrtc_recv_frame_until(*link, deadline);
    auto frame = co_await std::move(frame_op);
    // The bounded WebRTC receive reports its deadline as an error; here the
    // deadline is nothing, as on the other carriers.
    if (!frame && tcp::is_deadline_elapsed(frame.error())) co_return std::optional<Bytes>{};
    co_return frame;
  }
  co_return std::unexpected(released_stream());
}

IoResult<void> set_stream_key(TransportStream& stream, FrameKey key, bool initiator,
                              const KeyExchangeTranscript& transcript) {
  const std::uint32_t version = transcript.version;
  if (version > 1) {
    key.wipe();
    return io_fail(IoKind::InvalidInput, "unsupported key exchange version " + std::to_string(version));
  }
  if (auto* link = stream.webrtc_link()) {
    key.wipe();
    if (version == 1) return io_fail(IoKind::InvalidInput, "key exchange version 1 does not apply to WebRTC");
    link->secured->store(true, std::memory_order_release);
    return {};
  }
  // The TCP and WebSocket links take the same cipher.
  auto install = [&](auto& link) -> IoResult<void> {
    if (version == 0) {
      link.set_cipher(tcp::FrameCipher::single_key(std::move(key)));
      return {};
    }
    auto derived = tcp::derive_session_keys(std::move(key), initiator, transcript);
    if (!derived) return std::unexpected(std::move(derived.error()));
    link.set_cipher(std::move(*derived));
    return {};
  };
  if (auto* link = stream.tcp_link()) return install(*link);
  if (auto* link = stream.websocket_link()) return install(*link);
  key.wipe();
  return std::unexpected(released_stream());
}

namespace {

// A signed 32-bit decimal with an optional leading "+" (and "-"), nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string wrapped_sum(std::int32_t port, std::int32_t offset) {
  auto sum = static_cast<std::uint32_t>(port) + static_cast<std::uint32_t>(offset);
  return std::to_string(static_cast<std::int32_t>(sum));
}

}  // namespace

bool matches_ipv6_pattern(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), websocket::ipv6_address_pattern());
}

std::string offset_port(std::string_view address, std::int32_t offset) {
  if (matches_ipv6_pattern(address)) {
    if (!address.starts_with('[')) return std::string(address);
    auto split = address.find("]:");
    // Exactly two parts: no second "]:".
    if (split == std::string_view::npos || address.find("]:", split + 2) != std::string_view::npos)
      return std::string(address);
    auto port = parse_i32(address.substr(split + 2));
    if (!port || *port <= 0) return std::string(address);
    return std::string(address.substr(0, split)) + "]:" + wrapped_sum(*port, offset);
  }
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  if (address.find(':', colon + 1) != std::string_view::npos) return std::string(address);
  auto port = parse_i32(address.substr(colon + 1));
  if (!port || *port <= 0) return std::string(address);
  return std::string(address.substr(0, colon)) + ":" + wrapped_sum(*port, offset);
}

}  // namespace zvk_common::stream
