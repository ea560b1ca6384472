/*
 * Connects a peer connection's events to the shared state of a link and sees to it that peers get
 * closed. The handlers publish open and closed states, place the accepted data channel in the
 * channel slot and queue local ICE candidates as JSON. Work started outside a handler is spawned
 * on the WebRTC runtime. A guard with an outstanding count and a claimed flag decides whether a
 * peer is still wanted: when the last SetupHandle goes without a claim, a spawned task checks
 * again and closes the peer.
 */
#include "libs/zvk_common/src/webrtc/handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/peer_cache.h"
#include "libs/zvk_common/src/webrtc/runtime.h"
#include "libs/zvk_common/src/webrtc/shielded.h"

namespace zvk_common::webrtc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zvk_common::webrtc";

// Every task gets a strand of its own, so two spawned tasks may run at the same time and what they
// share needs its own locks or atomics. A standard exception that leaves a task ends as a debug
// message.
void spawn_on_runtime(WebRtcIoRuntime& rt, Task<void> task) {
  asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOG_DEBUG(kTarget, "WebRTC background task failed: {}", ex.what());
    }
  });
}

Task<void> close_channel_quietly(stack::DataChannelPtr channel) {
  auto op = channel->close();
  auto guarded = shielded(std::move(op));
  (void)co_await std::move(guarded);
}

// Handles one state change. Disconnected and Connected merely flip the flag, which allows for
// recovery; Failed and Closed publish the end, close the channel and then detach the peer. The
// peer is held weakly because the handler that starts this task is stored in the peer itself, and
// a strong pointer would form a cycle.
Task<void> peer_state_task(std::shared_ptr<ChannelSlot> slot, std::shared_ptr<StateWatch::Sender> state,
                           stack::PeerConnectionWeak weak, std::shared_ptr<std::atomic<bool>> disconnected,
                           stack::PeerConnectionState s) {
  auto name = std::string(stack::peer_connection_state_name(s));
  LOG_DEBUG(kTarget, "WebRTC session peer connection state: {}", name);
  if (s == stack::PeerConnectionState::Disconnected) disconnected->store(true);
  if (s == stack::PeerConnectionState::Connected) disconnected->store(false);
  if (s != stack::PeerConnectionState::Failed && s != stack::PeerConnectionState::Closed) co_return;
  // Closed is final: the close that follows a failure keeps "failed".
  state->send_if([](const WebRtcConnState& now) { return now.kind != WebRtcConnState::Kind::Closed; },
                 WebRtcConnState::closed(name));
  LOG_DEBUG(kTarget, "WebRTC session closing due to {}", name);
  // The channel is copied out under the lock and closed after it is released, so other users of
  // the slot do not wait for the close.
  stack::DataChannelPtr channel;
  {
    auto g = co_await slot->lock();
    if (g) channel = *g;
  }
  if (channel) co_await close_channel_quietly(channel);
  LOG_DEBUG(kTarget, "WebRTC session stream closed");
  auto peer = weak.lock();
  if (!peer) co_return;
  // Dropping the old handler drops the candidate queue's sending end.
  peer->on_ice_candidate([](stack::IceCandidatePtr) -> Task<void> { co_return; });
  WebRtcPeerCache::instance().remove_peer(peer.get());
}

Task<void> close_rejected_task(std::weak_ptr<stack::DataChannel> weak) {
  auto channel = weak.lock();
  if (!channel) co_return;
  auto op = channel->close();
  auto guarded = shielded(std::move(op));
  auto r = co_await std::move(guarded);
  if (!r) LOG_DEBUG(kTarget, "failed to close rejected data channel: {}", r.error().text());
}

Task<void> open_task(std::shared_ptr<StateWatch::Sender> state, bool local) {
  if (local) LOG_DEBUG(kTarget, "Local data channel bootstrap open.");
  state->send(WebRtcConnState::open());
  co_return;
}

// Decides on a channel opened by the remote side. Reliability is tested first, so an unsuitable
// channel does not use up the single accepted place. The exchange returns the old value: the first
// suitable channel sees false and is taken, a second sees true and is turned away.
Task<void> data_channel_task(std::shared_ptr<StateWatch::Sender> state, std::shared_ptr<ChannelSlot> slot,
                             std::shared_ptr<std::atomic<bool>> accepted, stack::DataChannelPtr channel) {
  auto label = channel->label();
  bool acceptable = channel->ordered() && !channel->max_retransmits() && !channel->max_packet_lifetime_ms();
  if (!acceptable) {
    LOG_WARN(kTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
  } else if (!accepted->exchange(true)) {
    LOG_DEBUG(kTarget, "Remote data channel {} ready", label);
    {
      // The slot is filled before the open handler is installed, so that whoever reacts to the
      // open state can find the channel there.
      auto g = co_await slot->lock();
      if (g) *g = channel;
    }
    channel->on_open(remote_channel_open_handler(state));
    co_return;
  } else {
    LOG_WARN(kTarget, "Ignoring extra WebRTC data channel {}", label);
  }
  // Both kinds of refused channel arrive here and are closed once they open. The handler gets a
  // weak pointer, since the channel stores it and would otherwise own itself.
  channel->on_open(close_rejected_channel(channel));
}

// Shared by all copies of a candidate handler and the tasks they start; the mutex guards the
// sender, which is empty once candidates are no longer wanted.
struct CandidateSink {
  std::mutex mutex;
  std::optional<CandidateQueue::Sender> sender;
};

Task<void> candidate_task(std::shared_ptr<CandidateSink> sink, stack::IceCandidatePtr candidate) {
  // A null candidate marks the end of gathering. Giving up the sender here makes later candidates
  // fall through without being queued.
  if (!candidate) {
    std::lock_guard lock(sink->mutex);
    sink->sender.reset();
    co_return;
  }
  // Working on a copy keeps the JSON conversion and the send outside the lock; a reset in the
  // meantime does not disturb this candidate.
  std::optional<CandidateQueue::Sender> sender;
  {
    std::lock_guard lock(sink->mutex);
    sender = sink->sender;
  }
  if (!sender) co_return;
  auto json = local_candidate_json(*candidate);
  if (!json) {
    LOG_WARN(kTarget, "{}", json.error().text());
    co_return;
  }
  sender->send(std::move(*json));
}

}  // namespace

// The text may fail by an error result or by an exception, and both end in the same error message.
// Serialising has its own try block because dump throws on text that is not valid UTF-8.
Result<std::string> local_candidate_json(const stack::IceCandidate& candidate) {
  Result<std::string> text = fail("no text");
  try {
    text = candidate.text();
  } catch (const std::exception& e) {
    text = fail(e.what());
  }
  if (!text) return fail("failed to convert local ICE candidate to JSON: " + text.error().text());
  try {
    // The ordered type keeps the insertion order. A text of "1 1 udp" gives
    // {"candidate":"candidate:1 1 udp","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}.
    nlohmann::ordered_json j;
    j["candidate"] = "candidate:" + *text;
    j["sdpMid"] = "";
    j["sdpMLineIndex"] = 0;
    j["usernameFragment"] = nullptr;
    return j.dump();
  } catch (const std::exception& e) {
    return fail(std::string("failed to serialize local ICE candidate: ") + e.what());
  }
}

stack::PeerConnection::StateHandler peer_state_handler(std::shared_ptr<ChannelSlot> channel_slot,
                                                       std::shared_ptr<StateWatch::Sender> state,
                                                       stack::PeerConnectionWeak peer,
                                                       std::shared_ptr<std::atomic<bool>> disconnected) {
  return [=](stack::PeerConnectionState s) { return peer_state_task(channel_slot, state, peer, disconnected, s); };
}

stack::PeerConnection::DataChannelHandler data_channel_handler(std::shared_ptr<StateWatch::Sender> state,
                                                               std::shared_ptr<ChannelSlot> channel_slot) {
  // Created once per handler, outside the lambda, so all channels of one peer connection compete
  // for the same flag.
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  return [=](stack::DataChannelPtr channel) { return data_channel_task(state, channel_slot, accepted, channel); };
}

stack::DataChannel::OpenHandler local_channel_open_handler(std::shared_ptr<StateWatch::Sender> state) {
  return [=] { return open_task(state, true); };
}

stack::DataChannel::OpenHandler remote_channel_open_handler(std::shared_ptr<StateWatch::Sender> state) {
  return [=] { return open_task(state, false); };
}

stack::PeerConnection::CandidateHandler local_candidate_handler(std::optional<CandidateQueue::Sender> queue) {
  auto sink = std::make_shared<CandidateSink>();
  sink->sender = std::move(queue);
  return [sink](stack::IceCandidatePtr c) { return candidate_task(sink, c); };
}

stack::DataChannel::OpenHandler close_rejected_channel(std::weak_ptr<stack::DataChannel> channel) {
  return [channel] { return close_rejected_task(channel); };
}

// When offering, the local channel must already be in the slot and the slot unlocked, since an
// open handler is installed only then. When answering, the channel arrives later through the data
// channel handler.
void install_link_handlers(LinkParts& parts, bool offering) {
  auto& link = parts.link;
  link.peer_connection->on_ice_candidate(local_candidate_handler(std::move(parts.candidate_sender)));
  // A moved-from optional still holds a value, so it is emptied explicitly and the handler's sink
  // is left as the owner.
  parts.candidate_sender.reset();
  if (offering) {
    auto g = link.channel_slot->try_lock();
    if (g && *g) (*g)->on_open(local_channel_open_handler(parts.state_sender));
  } else {
    link.peer_connection->on_data_channel(data_channel_handler(parts.state_sender, link.channel_slot));
  }
  link.peer_connection->on_state_change(
      peer_state_handler(link.channel_slot, parts.state_sender, link.peer_connection, link.disconnected));
}

Task<void> webrtc_close_task(stack::PeerConnectionPtr peer) {
  auto op = peer->close();
  auto guarded = shielded(std::move(op));
  auto r = co_await std::move(guarded);
  if (!r) LOG_DEBUG(kTarget, "WebRTC close failed: {}", r.error().text());
}

namespace {

// The permit is held until the close has finished, whether it succeeded or not, because
// webrtc_close_task logs a failed close instead of passing it on.
Task<void> close_with_permit_task(stack::PeerConnectionPtr peer, SendPermit permit) {
  co_await webrtc_close_task(peer);
  permit.release();
}

}  // namespace

void spawn_peer_close(const WebRtcLink& link) {
  auto* rt = webrtc_io_runtime();
  if (!rt) return;
  spawn_on_runtime(*rt, webrtc_close_task(link.peer_connection));
}

void spawn_close_with_permit(const WebRtcLink& link, SendPermit permit) {
  auto* rt = webrtc_io_runtime();
  if (!rt) return;  // the permit goes with this frame
  spawn_on_runtime(*rt, close_with_permit_task(link.peer_connection, std::move(permit)));
}

SetupHandle::SetupHandle(WebRtcLink link) : link_(std::move(link)) {
  link_->guard->outstanding.fetch_add(1, std::memory_order_acq_rel);
}

// Takes over a link whose place in the outstanding count was already added; unlike the constructor
// it adds none, yet the handle's end still subtracts one.
SetupHandle SetupHandle::adopt(WebRtcLink link) {
  SetupHandle h;
  h.link_ = std::move(link);
  return h;
}

// The peer held so far is released first. The source is then emptied, as its destructor would
// otherwise lower the count a second time for the same link.
SetupHandle& SetupHandle::operator=(SetupHandle&& o) noexcept {
  if (this != &o) {
    release_webrtc_peer(link_);
    link_ = std::move(o.link_);
    o.link_.reset();
  }
  return *this;
}

SetupHandle::~SetupHandle() { release_webrtc_peer(link_); }

// The claimed flag is set before the count drops, so a release that brings the count to zero
// afterwards sees the claim and leaves the peer open. The handle ends up empty: its destructor
// does nothing and a second claim returns nullopt.
std::optional<WebRtcLink> SetupHandle::claim() {
  if (!link_) return std::nullopt;
  link_->guard->claimed.store(1, std::memory_order_release);
  link_->guard->outstanding.fetch_sub(1, std::memory_order_acq_rel);
  auto out = std::move(link_);
  link_.reset();
  return out;
}

void release_webrtc_peer(std::optional<WebRtcLink>& handle) {
  if (!handle) return;
  // fetch_sub returns the value before the subtraction. With two handles the first release sees 2
  // and just lets go; the second sees 1 and, if nothing was claimed, starts the close.
  auto before = handle->guard->outstanding.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1 && handle->guard->claimed.load(std::memory_order_acquire) == 0) {
    if (auto* rt = webrtc_io_runtime()) spawn_on_runtime(*rt, close_abandoned_peer(*handle));
  }
  handle.reset();
}

// Time passes between the spawn and this task, and a new handle or a claim may appear in it. Both
// are therefore read again inside with_map, where abandoned is also set, and the close itself is
// awaited after that call has returned.
Task<void> close_abandoned_peer(WebRtcLink link) {
  bool give_up = WebRtcPeerCache::instance().with_map([&](WebRtcPeerCache::Map&) {
    if (link.guard->outstanding.load(std::memory_order_acquire) != 0 ||
        link.guard->claimed.load(std::memory_order_acquire) != 0)
      return false;
    link.guard->abandoned.store(1, std::memory_order_release);
    return true;
  });
  if (!give_up) co_return;
  auto op = link.peer_connection->close();
  auto guarded = shielded(std::move(op));
  auto r = co_await std::move(guarded);
  if (!r) LOG_DEBUG(kTarget, "WebRTC close of an abandoned peer failed: {}", r.error().text());
}

}  // namespace zvk_common::webrtc
