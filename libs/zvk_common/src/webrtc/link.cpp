/*
 * Moves whole frames both ways over a link's detached data channel. A send waits for the Open
 * state, takes the gate's permit and writes the pieces in order; a receive waits for Open, holds
 * the receive lock and reads until a last piece completes a frame. Both get the channel from
 * webrtc_raw_channel, which caches it in the link. Deadlines are races that cancel the loser, so a
 * body leaves its result in a variable of its caller, and that variable, not the race alone,
 * decides the outcome.
 */
#include "libs/zvk_common/src/webrtc/link.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/handlers.h"
#include "libs/zvk_common/src/webrtc/shielded.h"

namespace zvk_common::webrtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "zvk_common::webrtc";

Task<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Asked after a step has failed, to tell a failure brought on by a lost race from a real one.
Task<bool> cancelled_now() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Runs `body` to its end, or until `deadline` passes; true when the
// deadline won. The body keeps its own result by side effect, so a result
// reached in the same moment as the deadline is not lost.
Task<bool> race_deadline(Task<void> body, std::chrono::steady_clock::time_point deadline) {
  auto timer = sleep_until(deadline);
  auto race = std::move(body) || std::move(timer);
  // The operator cancels the loser and waits for it to finish, so the body never outlives the
  // caller's variables it refers to. Index 0 is the body, 1 the timer.
  auto r = co_await std::move(race);
  co_return r.index() == 1;
}

LinkParts make_parts(std::string peer_key, stack::PeerConnectionPtr peer, stack::DataChannelPtr channel,
                     std::string local_endpoint, std::uint64_t timeout_ms, bool relay_only,
                     std::size_t max_frame_size) {
  auto [tx, rx] = StateWatch::make(WebRtcConnState::connecting());
  auto [ctx, crx] = CandidateQueue::make();
  LinkParts parts;
  auto& l = parts.link;
  l.peer_key = std::move(peer_key);
  l.peer_connection = std::move(peer);
  l.channel_slot = std::make_shared<ChannelSlot>(std::move(channel));
  l.state = std::move(rx);
  l.candidate_lock = std::make_shared<std::mutex>();
  l.candidate_queue = std::make_shared<std::optional<CandidateQueue::Receiver>>(std::move(crx));
  l.raw_channel = std::make_shared<RawSlot>(nullptr);
  l.send_gate = std::make_shared<stack::AsyncSemaphore>(1);
  l.recv_state = std::make_shared<RecvSlot>();
  l.secured = std::make_shared<std::atomic<bool>>(false);
  l.guard = std::make_shared<PeerGuard>();
  l.local_endpoint = std::make_shared<const std::string>(std::move(local_endpoint));
  l.bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  l.disconnected = std::make_shared<std::atomic<bool>>(false);
  l.max_frame_size = std::make_shared<std::atomic<std::size_t>>(max_frame_size);
  l.timeout_ms = timeout_ms;
  l.relay_only = relay_only;
  parts.state_sender = std::make_shared<StateWatch::Sender>(std::move(tx));
  parts.candidate_sender.emplace(std::move(ctx));
  return parts;
}

}  // namespace

LinkParts make_link_parts(std::string peer_key, stack::PeerConnectionPtr peer, stack::DataChannelPtr channel,
                          std::string local_endpoint, std::uint64_t timeout_ms, bool relay_only) {
  return make_parts(std::move(peer_key), std::move(peer), std::move(channel), std::move(local_endpoint), timeout_ms,
                    relay_only, WEBRTC_MAX_FRAME_SIZE);
}

LinkParts make_link_parts_for_testing(std::string peer_key, stack::PeerConnectionPtr peer,
                                      stack::DataChannelPtr channel, std::uint64_t timeout_ms,
                                      std::size_t max_frame_size) {
  return make_parts(std::move(peer_key), std::move(peer), std::move(channel), {}, timeout_ms, false, max_frame_size);
}

Task<IoResult<void>> connection_state_watch(WebRtcLink& link) {
  for (;;) {
    // Looked at before any wait, so a link already Open or Closed answers at once; after a wake-up
    // the loop judges the new value.
    auto v = link.state.borrow_and_update();
    if (v.kind == WebRtcConnState::Kind::Open) co_return IoResult<void>{};
    if (v.kind == WebRtcConnState::Kind::Closed)
      co_return io_fail(IoKind::Other, "WebRTC connection closed: " + v.reason);
    auto w = co_await link.state.changed();
    if (w == StateWatch::Wait::SenderGone) co_return io_fail(IoKind::BrokenPipe, "WebRTC connection state watch closed");
    if (w == StateWatch::Wait::Cancelled) co_return io_fail(IoKind::TimedOut, "WebRTC connection state wait cancelled");
  }
}

// No lock is held during detach(), so two tasks may both reach it; the second look at the cache
// keeps the channel stored first. The senders and receivers here wait for Open before they call
// this.
Task<Result<stack::RawChannelPtr>> webrtc_raw_channel(const WebRtcLink& link) {
  {
    auto g = co_await link.raw_channel->lock();
    if (!g) co_return fail("raw channel wait cancelled");
    if (*g) co_return *g;
  }
  stack::DataChannelPtr channel;
  {
    auto g = co_await link.channel_slot->lock();
    if (!g) co_return fail("channel wait cancelled");
    channel = *g;
  }
  if (!channel) co_return fail("data channel is not open");
  auto op = channel->detach();
  auto guarded = shielded(std::move(op));
  auto raw = co_await std::move(guarded);
  if (!raw) co_return std::unexpected(raw.error());
  auto g = co_await link.raw_channel->lock();
  if (!g) co_return fail("raw channel wait cancelled");
  if (*g) co_return *g;  // another task stored one first
  *g = *raw;
  co_return *raw;
}

Task<IoResult<void>> webrtc_send_fragments(WebRtcLink& link, FrameView frame, bool& partial) {
  if (frame.length >= WEBRTC_FRAME_LIMIT) co_return io_fail(IoKind::InvalidInput, "Overflow");
  auto open = co_await connection_state_watch(link);
  if (!open) co_return open;
  auto raw = co_await webrtc_raw_channel(link);
  if (!raw) co_return io_fail(IoKind::Other, raw.error().text());
  const std::size_t len = frame.bytes.size();
  std::size_t offset = 0;
  bool wrote = false;
  for (;;) {
    // A frame of 150000 bytes goes out as messages of 60001, 60001 and 30001 bytes with headers 1,
    // 1, 0. At exactly 120000 the second piece already ends at len and carries FRAG_END.
    std::size_t end = offset + WEBRTC_CHUNK_SIZE < len ? offset + WEBRTC_CHUNK_SIZE : len;
    Bytes message(end - offset + 1);
    message[0] = end < len ? FRAG_MORE : FRAG_END;
    // An empty frame still makes one pass and sends a lone FRAG_END byte, since a message of no
    // bytes means the end of the stream to the receiver.
    if (end > offset) std::memcpy(message.data() + 1, frame.bytes.data() + offset, end - offset);
    auto op = (*raw)->write(message);
    auto guarded = shielded(std::move(op));
    auto r = co_await std::move(guarded);
    if (!r) {
      // True only if an earlier piece went out, so that the far side may hold the start of a frame
      // that will not be completed.
      partial = wrote;
      co_return io_fail(IoKind::Other, r.error().text());
    }
    wrote = true;
    offset = end;
    if (offset >= len) break;
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> webrtc_send_with_gate(WebRtcLink link, FrameView frame) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t ms = link.timeout_ms;
  // Called anew for each stage, so with a time-out of 5000 ms the three stages together can take
  // close to 15000 ms.
  auto stage_deadline = [ms] { return Clock::now() + std::chrono::milliseconds(ms); };

  // Without a time-out this stage is skipped: webrtc_send_fragments waits for Open itself, but
  // then with the permit already held.
  if (ms != 0) {
    std::optional<IoResult<void>> watched;
    auto watch = [&]() -> Task<void> { watched = co_await connection_state_watch(link); };
    auto body = watch();
    auto racing = race_deadline(std::move(body), stage_deadline());
    bool late = co_await std::move(racing);
    // Success wins over the deadline: if the state turned Open in the same moment, the send goes
    // on.
    if (late && (!watched || !*watched)) co_return io_fail(IoKind::TimedOut, "WebRTC connect timeout");
    if (!*watched) co_return std::unexpected(watched->error());
  }

  // The starting value stands for a take that never finished. A permit obtained just as the
  // deadline passed is therefore still seen, kept and used.
  auto acquired = stack::AsyncSemaphore::Acquire::Cancelled;
  if (ms != 0) {
    auto take = [&]() -> Task<void> { acquired = co_await link.send_gate->acquire(); };
    auto body = take();
    auto racing = race_deadline(std::move(body), stage_deadline());
    (void)co_await std::move(racing);
    if (acquired == stack::AsyncSemaphore::Acquire::Cancelled)
      co_return io_fail(IoKind::TimedOut, "WebRTC send gate timeout");
  } else {
    acquired = co_await link.send_gate->acquire();
  }
  if (acquired == stack::AsyncSemaphore::Acquire::Closed)
    co_return io_fail(IoKind::BrokenPipe, "WebRTC send gate closed: semaphore closed");
  if (acquired != stack::AsyncSemaphore::Acquire::Acquired)
    co_return io_fail(IoKind::TimedOut, "WebRTC send gate timeout");
  // Owns the permit from here on; each return below either releases it through the destructor or
  // hands it to the close.
  SendPermit permit(link.send_gate);

  bool partial = false;
  std::optional<IoResult<void>> sent;
  auto send = [&]() -> Task<void> { sent = co_await webrtc_send_fragments(link, frame, partial); };
  if (ms != 0) {
    auto body = send();
    auto racing = race_deadline(std::move(body), stage_deadline());
    bool late = co_await std::move(racing);
    if (late && (!sent || !*sent)) {
      // The send was cut off at an unknown point, so the peer is closed whatever `partial` says.
      // Moving the permit into the call keeps this return from opening the gate to a sender that
      // would follow a broken frame.
      spawn_close_with_permit(link, std::move(permit));
      co_return io_fail(IoKind::TimedOut, "WebRTC send timeout");
    }
  } else {
    co_await send();
  }
  if (!*sent) {
    // With no piece written the frame boundary is intact, so the permit is simply released and the
    // next sender may try.
    if (partial) spawn_close_with_permit(link, std::move(permit));
    co_return std::unexpected(sent->error());
  }
  co_return IoResult<void>{};
}

namespace {

using Received = IoResult<std::optional<Bytes>>;

// One frame into `out`. A cancellation (the deadline of the caller) leaves
// `out` empty and changes nothing: the read it cancelled took no message,
// and the pieces assembled so far stay.
Task<void> receive_into(WebRtcLink& link, std::optional<Received>& out) {
  auto open = co_await connection_state_watch(link);
  if (!open) {
    // A cancelled wait also shows up as an error; closing the peer for it would turn a mere
    // deadline into the end of the link.
    if (co_await cancelled_now()) co_return;
    spawn_peer_close(link);
    out = io_fail(IoKind::Other, open.error().message);
    co_return;
  }
  auto raw = co_await webrtc_raw_channel(link);
  if (!raw) {
    if (co_await cancelled_now()) co_return;
    spawn_peer_close(link);
    out = io_fail(IoKind::Other, raw.error().text());
    co_return;
  }
  // Held until the return, across the reads, so two receivers cannot share out the pieces of one
  // frame.
  auto g = co_await link.recv_state->lock();
  if (!g) co_return;
  RecvState& st = *g;
  auto fail_frame = [&](IoKind kind, std::string text) {
    // Drops the pieces joined so far, so a later receive cannot add to a broken frame.
    st.assembly = Bytes{};
    spawn_peer_close(link);
    out = io_fail(kind, std::move(text));
  };
  for (;;) {
    if (st.read_buffer.size() < WEBRTC_READ_SIZE) st.read_buffer.assign(WEBRTC_READ_BUFFER, 0);
    auto op = (*raw)->read(std::span<std::uint8_t>(st.read_buffer.data(), WEBRTC_READ_SIZE));
    auto guarded = shielded(std::move(op));
    auto r = co_await std::move(guarded);
    if (!r) {
      if (co_await cancelled_now()) co_return;
      fail_frame(IoKind::Other, "data channel read error: " + r.error().text());
      co_return;
    }
    // An absent count and a count of 0 both end the stream. An empty frame does not land here,
    // since its header makes n = 1.
    const std::size_t n = r->value_or(0);
    if (n == 0) {
      LOG_DEBUG(kTarget, "WebRTC data channel ended (reset or empty message)");
      st.assembly = Bytes{};
      spawn_peer_close(link);
      out = Received(std::nullopt);
      co_return;
    }
    link.bytes_received->fetch_add(n, std::memory_order_relaxed);
    const std::uint8_t h = st.read_buffer[0];
    if (h != FRAG_END && h != FRAG_MORE) {
      fail_frame(IoKind::InvalidData, fmt::format("WebRTC fragment header {} is neither FRAG_END nor FRAG_MORE", h));
      co_return;
    }
    // Such pieces would never grow the assembly, so the size limit could not stop an endless run
    // of them. A FRAG_END of one byte is valid.
    if (h == FRAG_MORE && n == 1) {
      fail_frame(IoKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload");
      co_return;
    }
    // Checked before the piece is added. With a limit of 100000 and 60000 bytes held, a piece with
    // 40000 bytes of payload passes and one with 40001 fails.
    if (st.assembly.size() + (n - 1) > link.max_frame_size->load(std::memory_order_relaxed)) {
      fail_frame(IoKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size");
      co_return;
    }
    const auto* piece = st.read_buffer.data() + 1;
    if (h == FRAG_MORE) {
      // Kept in the link's shared state, not in this coroutine, so a deadline between two pieces
      // loses none of them.
      st.assembly.insert(st.assembly.end(), piece, piece + (n - 1));
      continue;
    }
    if (st.assembly.empty()) {
      out = Received(Bytes(piece, piece + (n - 1)));
    } else {
      st.assembly.insert(st.assembly.end(), piece, piece + (n - 1));
      Bytes frame = std::move(st.assembly);
      st.assembly = Bytes{};
      out = Received(std::move(frame));
    }
    co_return;
  }
}

}  // namespace

Task<IoResult<std::optional<Bytes>>> webrtc_recv_frame(WebRtcLink link) {
  std::optional<Received> out;
  co_await receive_into(link, out);
  if (!out) co_return io_fail(IoKind::Other, "WebRTC receive cancelled");
  co_return std::move(*out);
}

Task<IoResult<std::optional<Bytes>>> webrtc_recv_frame_until(WebRtcLink link,
                                                             std::chrono::steady_clock::time_point deadline) {
  std::optional<Received> out;
  auto body = receive_into(link, out);
  auto racing = race_deadline(std::move(body), deadline);
  (void)co_await std::move(racing);
  // The race's winner is ignored: a frame finished as the deadline passed is in `out` and is
  // returned.
  if (!out) co_return io_fail(IoKind::TimedOut, "deadline has elapsed");
  co_return std::move(*out);
}

}  // namespace zvk_common::webrtc
