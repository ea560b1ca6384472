#pragma once
// WebRtcLink: frames over one ordered, fully reliable data channel. A frame
// is cut into pieces of at most 60000 bytes, each one binary message behind
// a one-byte header (1 more pieces follow, 0 the last), and joined again on
// receipt. Sends pass a one-permit gate, each waiting stage bounded by the
// link's time-out; a stream that can no longer be trusted gets its peer
// connection closed in the background.
//
// Every copy of a link shares its state; copies are used from the caller's
// runtime and from the WebRTC I/O runtime at once, so every shared field is
// an atomic or one of the asynchronous primitives of stack/async.h.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/stack/async.h"
#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_common::webrtc {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::size_t WEBRTC_CHUNK_SIZE = 60000;
inline constexpr std::uint8_t FRAG_MORE = 1;
inline constexpr std::uint8_t FRAG_END = 0;
// The largest length the frame codec can express.
inline constexpr std::size_t WEBRTC_MAX_FRAME_SIZE = 0x3FFFFFFF;
// Frames of this many bytes or more are refused before anything is sent.
inline constexpr std::uint64_t WEBRTC_FRAME_LIMIT = 1ull << 30;
inline constexpr std::size_t WEBRTC_READ_SIZE = 65536;
inline constexpr std::size_t WEBRTC_READ_BUFFER = 262144;

struct WebRtcConnState {
  enum class Kind { Connecting, Open, Closed };
  Kind kind = Kind::Connecting;
  std::string reason;  // "failed" or "closed" when Closed
  static WebRtcConnState connecting() { return {Kind::Connecting, {}}; }
  static WebRtcConnState open() { return {Kind::Open, {}}; }
  static WebRtcConnState closed(std::string why) { return {Kind::Closed, std::move(why)}; }
};

using StateWatch = stack::Watch<WebRtcConnState>;
using CandidateQueue = stack::Queue<std::string>;
using ChannelSlot = stack::AsyncLock<stack::DataChannelPtr>;
using RawSlot = stack::AsyncLock<stack::RawChannelPtr>;

struct RecvState {
  Bytes assembly;
  Bytes read_buffer;  // sized on first use
};
using RecvSlot = stack::AsyncLock<RecvState>;

struct PeerGuard {
  std::atomic<std::uint64_t> outstanding{0};
  std::atomic<std::uint8_t> claimed{0};
  std::atomic<std::uint8_t> abandoned{0};
};

struct WebRtcLink {
  std::string peer_key;
  stack::PeerConnectionPtr peer_connection;
  std::shared_ptr<ChannelSlot> channel_slot;
  StateWatch::Receiver state;
  std::shared_ptr<std::mutex> candidate_lock;  // guards candidate_queue
  std::shared_ptr<std::optional<CandidateQueue::Receiver>> candidate_queue;
  std::shared_ptr<RawSlot> raw_channel;
  std::shared_ptr<stack::AsyncSemaphore> send_gate;
  std::shared_ptr<RecvSlot> recv_state;
  std::shared_ptr<std::atomic<bool>> secured;
  std::shared_ptr<PeerGuard> guard;
  std::shared_ptr<const std::string> local_endpoint;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_received;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<std::size_t>> max_frame_size;
  std::uint64_t timeout_ms = 0;
  bool relay_only = false;
};

// The sending ends that the handlers hold, made beside a new link.
struct LinkParts {
  WebRtcLink link;
  std::shared_ptr<StateWatch::Sender> state_sender;
  std::optional<CandidateQueue::Sender> candidate_sender;
};

// A link in its initial state: Connecting, empty buffers, one send permit,
// a fresh guard with no outstanding handle, `channel` in the slot.
LinkParts make_link_parts(std::string peer_key, stack::PeerConnectionPtr peer, stack::DataChannelPtr channel,
                          std::string local_endpoint, std::uint64_t timeout_ms, bool relay_only);

// Test seam: the same with another maximum frame size.
LinkParts make_link_parts_for_testing(std::string peer_key, stack::PeerConnectionPtr peer,
                                      stack::DataChannelPtr channel, std::uint64_t timeout_ms,
                                      std::size_t max_frame_size);

// Success once the state is Open; "WebRTC connection closed: <reason>" once
// it is Closed; "WebRTC connection state watch closed" when every sender is
// gone while it was still Connecting.
Task<IoResult<void>> connection_state_watch(WebRtcLink& link);

// The raw channel, detached on first need and kept; a sender and a receiver
// asking at once get the same one.
Task<Result<stack::RawChannelPtr>> webrtc_raw_channel(const WebRtcLink& link);

// A frame whose length the link checks before it looks at the bytes; the
// test seam of "Overflow" passes a length without a GiB behind it.
struct FrameView {
  std::span<const std::uint8_t> bytes;
  std::size_t length;
  static FrameView of(std::span<const std::uint8_t> b) { return {b, b.size()}; }
};

Task<IoResult<void>> webrtc_send_with_gate(WebRtcLink link, FrameView frame);
inline Task<IoResult<void>> webrtc_send_with_gate(WebRtcLink link, std::span<const std::uint8_t> frame) {
  return webrtc_send_with_gate(std::move(link), FrameView::of(frame));
}
Task<IoResult<void>> webrtc_send_fragments(WebRtcLink& link, FrameView frame, bool& partial);

// The next frame, or nullopt at the end of the stream.
Task<IoResult<std::optional<Bytes>>> webrtc_recv_frame(WebRtcLink link);
// The same, bounded: a passed deadline gives "deadline has elapsed" (timed
// out) and loses nothing; the pieces assembled so far stay for the next
// receive, and a message that was read is never dropped.
Task<IoResult<std::optional<Bytes>>> webrtc_recv_frame_until(WebRtcLink link,
                                                             std::chrono::steady_clock::time_point deadline);

}  // namespace zvk_common::webrtc
