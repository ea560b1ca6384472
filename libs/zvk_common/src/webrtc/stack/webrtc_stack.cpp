#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_common::webrtc::stack {

std::string_view peer_connection_state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
    case PeerConnectionState::Unspecified: break;
  }
  return "Unspecified";
}

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
    case SdpType::Unspecified: break;
  }
  return "Unspecified";
}

std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  for (auto t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback, SdpType::Unspecified})
    if (sdp_type_name(t) == name) return t;
  return std::nullopt;
}

void PlaceholderChannel::on_open(OpenHandler handler) { handler_ = std::move(handler); }

Task<Result<RawChannelPtr>> PlaceholderChannel::detach() { co_return fail("data channel is not open"); }

Task<Result<void>> PlaceholderChannel::close() { co_return Result<void>{}; }

}  // namespace zvk_common::webrtc::stack
