#include "libs/zvk_common/src/stream/webrtc_carrier.h"

namespace zvk_common::stream {

boost::asio::awaitable<IoResult<webrtc::WebRtcLink>> connect_webrtc(std::string endpoint, std::uint64_t timeout_ms,
                                                                   bool relay_only) {
  (void)endpoint;
  (void)timeout_ms;
  (void)relay_only;
  // The session set-up is not built yet.
  co_return io_fail(IoKind::Unsupported, "WebRTC session set-up is not available");
}

}  // namespace zvk_common::stream
