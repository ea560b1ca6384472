#pragma once
// The WebRTC endpoint text: "webrtc://" and the padded standard Base64 of
// compact JSON {"ice_policy":"all","sdp":...,"type":...} ("ice_policy" only
// for a side that is not relay-only), the SDP without candidate lines and
// with CR LF line ends. The offer's DTLS fingerprint is the session's key.

#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_common::webrtc {

// The SDP with "a=candidate:" and "a=end-of-candidates" lines dropped and
// every line ended by CR LF.
std::string rewrite_endpoint_sdp(std::string_view sdp);

Result<std::string> encode_webrtc_endpoint(const stack::SessionDescription& description, bool relay_only);
// The JSON text ("" for "webrtc://" alone), or "Invalid WebRTC endpoint
// format", "Failed to decode Base64 SDP", "Failed to convert decoded bytes
// to UTF-8" (invalid-input errors).
IoResult<std::string> decode_webrtc_endpoint(std::string_view text);
// {"type":...,"sdp":...} (or ["type","sdp"]); other members are skipped.
Result<stack::SessionDescription> read_session_description_json(std::string_view json);
// The first fingerprint value at session level, else in the first
// "application" section that has one; the parser's error or "SDP
// fingerprint attribute not found".
Result<std::string> sdp_fingerprint(std::string_view sdp);

}  // namespace zvk_common::webrtc
