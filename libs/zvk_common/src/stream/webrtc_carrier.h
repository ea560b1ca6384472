#pragma once
// The WebRTC carrier's connect: the session set-up on the WebRTC I/O
// runtime, handing back the link that becomes the stream's WebRtc carrier.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/link.h"

namespace zvk_common::stream {

boost::asio::awaitable<IoResult<webrtc::WebRtcLink>> connect_webrtc(std::string endpoint, std::uint64_t timeout_ms,
                                                                   bool relay_only);

}  // namespace zvk_common::stream
