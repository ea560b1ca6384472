#pragma once
// The handlers that turn the stack's events into a link's shared state, and
// every background close of a peer connection. Handlers run on the stack's
// executor; closes start a task on the WebRTC I/O runtime and return at once.
// Each handler copies what it holds into its own task, so a task never
// depends on the handler object that started it.

#include <memory>
#include <optional>

#include "libs/zvk_common/src/webrtc/link.h"

namespace zvk_common::webrtc {

stack::PeerConnection::StateHandler peer_state_handler(std::shared_ptr<ChannelSlot> channel_slot,
                                                       std::shared_ptr<StateWatch::Sender> state,
                                                       stack::PeerConnectionWeak peer,
                                                       std::shared_ptr<std::atomic<bool>> disconnected);
stack::PeerConnection::DataChannelHandler data_channel_handler(std::shared_ptr<StateWatch::Sender> state,
                                                               std::shared_ptr<ChannelSlot> channel_slot);
stack::DataChannel::OpenHandler local_channel_open_handler(std::shared_ptr<StateWatch::Sender> state);
stack::DataChannel::OpenHandler remote_channel_open_handler(std::shared_ptr<StateWatch::Sender> state);
stack::PeerConnection::CandidateHandler local_candidate_handler(std::optional<CandidateQueue::Sender> queue);
// Holds the channel weakly: the channel holds its open handler.
stack::DataChannel::OpenHandler close_rejected_channel(std::weak_ptr<stack::DataChannel> channel);

// The candidate's JSON text, or the warning's text on failure.
Result<std::string> local_candidate_json(const stack::IceCandidate& candidate);

// Installs the handlers of a new link: the candidate handler, then on the
// offering side the open handler of `bootstrap` (the channel in the slot),
// on the answering side the remote-channel handler, then the state handler.
void install_link_handlers(LinkParts& parts, bool offering);

// One send permit, released when it goes.
class SendPermit {
 public:
  SendPermit() = default;
  explicit SendPermit(std::shared_ptr<stack::AsyncSemaphore> gate) : gate_(std::move(gate)) {}
  SendPermit(SendPermit&& o) noexcept = default;
  SendPermit& operator=(SendPermit&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::move(o.gate_);
    }
    return *this;
  }
  ~SendPermit() { release(); }
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->release();
  }

 private:
  std::shared_ptr<stack::AsyncSemaphore> gate_;
};

Task<void> webrtc_close_task(stack::PeerConnectionPtr peer);
void spawn_peer_close(const WebRtcLink& link);
void spawn_close_with_permit(const WebRtcLink& link, SendPermit permit);

// A counted handle of a set-up result. Dropping it without a claim is
// release_webrtc_peer: the last handle of an unclaimed link closes its peer.
class SetupHandle {
 public:
  SetupHandle() = default;
  // Counts one more outstanding handle on the link's guard.
  explicit SetupHandle(WebRtcLink link);
  // Adopts a handle already counted (under the cache lock, say).
  static SetupHandle adopt(WebRtcLink link);
  SetupHandle(SetupHandle&& o) noexcept : link_(std::exchange(o.link_, std::nullopt)) {}
  SetupHandle& operator=(SetupHandle&& o) noexcept;
  ~SetupHandle();

  const std::optional<WebRtcLink>& link() const { return link_; }
  // The claim: `claimed` first (release), then one handle fewer.
  std::optional<WebRtcLink> claim();

 private:
  std::optional<WebRtcLink> link_;
};

void release_webrtc_peer(std::optional<WebRtcLink>& handle);
Task<void> close_abandoned_peer(WebRtcLink link);

}  // namespace zvk_common::webrtc
