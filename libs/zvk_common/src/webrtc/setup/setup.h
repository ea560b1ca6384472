#pragma once
// The WebRTC session set-up: from an endpoint text to the WebRtcLink of a
// stream. An empty remote description ("webrtc://" alone, or "") makes this
// side the offerer with the one data channel "bootstrap"; an offer makes it
// the answerer, reusing a live session of the same offer from the peer cache.
// The set-up runs as a task on the WebRTC I/O runtime and hands its link to
// the caller, who may await it from any executor. A caller that stops
// waiting leaves the task running; a link nobody claims is closed in the
// background.
//
// Nothing here applies the remote answer to an offer or passes the gathered
// local candidates anywhere: the link's candidate queue holds them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/handlers.h"
#include "libs/zvk_common/src/webrtc/link.h"
#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_common::webrtc {

inline constexpr std::size_t WEBRTC_UDP_BUDGET = 1024;
inline constexpr std::uint16_t WEBRTC_MAX_BINDING_REQUESTS = 74;

// The process-wide stack of the set-up. The product installs its own stack
// once (the first provider wins; the stack is made on first use); a test puts
// another in place while a ScopedWebRtcStack lives.
using StackFactory = std::function<std::shared_ptr<stack::WebRtcStack>()>;
void provide_webrtc_stack(StackFactory factory);
// The stack in force, or nullptr when none was provided.
std::shared_ptr<stack::WebRtcStack> current_webrtc_stack();

class ScopedWebRtcStack {
 public:
  explicit ScopedWebRtcStack(std::shared_ptr<stack::WebRtcStack> stack);
  ~ScopedWebRtcStack();
  ScopedWebRtcStack(const ScopedWebRtcStack&) = delete;
  ScopedWebRtcStack& operator=(const ScopedWebRtcStack&) = delete;

 private:
  std::shared_ptr<stack::WebRtcStack> previous_;
};

// The candidate address filter of every peer connection: every IPv4
// address, IPv6 unless link-local (fe80::/10).
bool webrtc_candidate_address_allowed(const boost::asio::ip::address& address);

// The task itself; runs only on the WebRTC I/O runtime. The hand-off holds
// one counted handle of the link.
Task<IoResult<SetupHandle>> webrtc_setup_task(std::string endpoint, std::uint64_t timeout_ms, bool relay_only);

// Starts the task on the WebRTC I/O runtime and awaits it from the calling
// executor; the claimed link, or "WebRTC I/O runtime unavailable",
// "WebRTC setup task failed: <text>", "WebRTC setup handoff was empty", or
// the set-up's own error.
Task<IoResult<WebRtcLink>> spawn_webrtc_setup(std::string endpoint, std::uint64_t timeout_ms, bool relay_only);

}  // namespace zvk_common::webrtc
