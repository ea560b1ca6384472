/*
 * Maps each path state to the lower-case word used for it in text; a value outside the enumeration
 * gives "unknown" instead of undefined behaviour.
 */
#include "libs/zvk_common/src/webrtc/stack/ice/datagram_path.h"

namespace zvk_common::webrtc::stack::ice {

std::string_view path_state_name(PathState state) {
  switch (state) {
    case PathState::New: return "new";
    case PathState::Checking: return "checking";
    case PathState::Connected: return "connected";
    case PathState::Disconnected: return "disconnected";
    case PathState::Failed: return "failed";
    case PathState::Closed: return "closed";
  }
  return "unknown";
}

}  // namespace zvk_common::webrtc::stack::ice
