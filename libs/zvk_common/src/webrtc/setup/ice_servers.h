#pragma once
// The STUN and TURN servers of a new peer connection, from the option
// ice-servers: comma-separated "stun:", "stuns:", "turn:" or "turns:" URLs,
// one entry each; the build's public STUN servers go first when the option
// names no STUN server of its own.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_common::webrtc {

inline constexpr std::uint16_t DEFAULT_ICE_PORT = 3478;

// The four built-in "stun:host:port" texts, in their order.
const std::array<std::string, 4>& builtin_stun_servers();

// Never fails: items that are not usable are dropped, some with a warning.
std::vector<stack::IceServer> ice_servers_from_config(std::string_view option);

}  // namespace zvk_common::webrtc
