#include "libs/zvk_common/src/stream/webrtc_carrier.h"

#include "libs/zvk_common/src/webrtc/setup/setup.h"
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

namespace zvk_common::stream {

boost::asio::awaitable<IoResult<webrtc::WebRtcLink>> connect_webrtc(std::string endpoint, std::uint64_t timeout_ms,
                                                                   bool relay_only) {
  // Our own stack serves the set-up unless a test has put another in place;
  // the set-up cannot name it itself without pointing back up the modules.
  webrtc::provide_webrtc_stack([] { return webrtc::stack::peer_connection::make_webrtc_stack(); });
  auto setup = webrtc::spawn_webrtc_setup(std::move(endpoint), timeout_ms, relay_only);
  auto link = co_await std::move(setup);
  co_return link;
}

}  // namespace zvk_common::stream
