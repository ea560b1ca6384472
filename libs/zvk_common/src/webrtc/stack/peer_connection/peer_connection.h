#pragma once
// The peer connection behind WebRtcStack: ICE (ice/), DTLS (dtls/) and the
// SCTP association with its data channels (sctp/) joined by the session
// descriptions of sdp/. One data-channel section per session; no media.
//
//   auto stack = make_webrtc_stack();
//   auto engine = stack->new_setting_engine();
//   engine->detach_data_channels();
//   auto api = stack->new_api(std::move(engine), executor);
//   auto pc = co_await (*api)->new_peer_connection(config);
//
// The offerer is the controlling ICE agent and the DTLS server ("actpass"
// answered with "active"); gathering starts at set_local_description.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "libs/zvk_common/src/webrtc/stack/ice/agent.h"
#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_common::webrtc::stack::peer_connection {

inline constexpr std::uint64_t kDefaultMaxMessageSize = 262144;

// The concrete setting engine: the three settings of the interface, and the
// few more that tools and tests set (the largest message this side takes,
// ICE timings).
class Settings final : public SettingEngine {
 public:
  void detach_data_channels() override { detach = true; }
  void set_address_filter(AddressFilter filter) override { address_filter = std::move(filter); }
  void set_max_binding_requests(std::uint16_t count) override { max_binding_requests = count; }

  bool detach = false;
  AddressFilter address_filter;
  std::optional<std::uint16_t> max_binding_requests;
  std::uint64_t max_message_size = kDefaultMaxMessageSize;
  ice::AgentSettings agent;  // max_binding_requests above wins over agent's
  std::chrono::milliseconds server_timeout{5000};
};

std::shared_ptr<WebRtcStack> make_webrtc_stack();

// The PEM of a peer connection's certificate (one of this stack's), for the
// tests that check the fingerprint against another tool; empty otherwise.
std::string certificate_pem(const PeerConnectionPtr& peer);

}  // namespace zvk_common::webrtc::stack::peer_connection
