#pragma once
// HTTP requests to the API server carried through the rendezvous server: one
// request per fresh, secured rendezvous connection, answered by one
// TunnelHttpResponse, the whole exchange under one time limit.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/envelope/messages.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "src/common/rendezvous_link.h"

namespace vodozarezuv::common {

inline constexpr std::uint16_t RENDEZVOUS_PORT = 21116;
inline constexpr std::uint64_t RENDEZVOUS_CONNECT_TIMEOUT_MS = 18000;
inline constexpr std::chrono::milliseconds TUNNEL_REQUEST_LIMIT{36000};

// The time limits of one tunnelled request: the whole exchange, and each
// step of the key exchange inside it.
struct TunnelLimits {
  std::chrono::milliseconds whole = TUNNEL_REQUEST_LIMIT;
  std::chrono::milliseconds key_exchange_step = KEY_EXCHANGE_STEP_LIMIT;
};

// The server text with a port: a bare IPv6 literal in brackets with the
// port, a text with a ":" as it is, any other text with ":" and the port.
std::string with_default_port(std::string_view server, std::uint16_t port);

// Content-Type: application/json and the given header ("name: value", split
// at its first ": "), or the given header alone when it is a Content-Type.
std::vector<zvk_common::envelope::TunnelHttpHeader> json_content_type_header(std::optional<std::string_view> header);

// One request through the rendezvous server; the response as it came, or an
// error text.
Task<Result<zvk_common::envelope::TunnelHttpResponse>> proxy_http_over_rendezvous(
    std::string method, std::string url, std::vector<zvk_common::envelope::TunnelHttpHeader> headers, Bytes body,
    TunnelLimits limits = {});

// The tunnel's last step: the next frame of the stream as the server's answer.
Task<Result<zvk_common::envelope::TunnelHttpResponse>> read_tunnel_response(TransportStream& link);

// POST of a JSON body: the response body as text (invalid UTF-8 replaced),
// whatever its status; "TCP proxy error: ..." when the server could not make
// the request.
Task<Result<std::string>> tunnel_http_request(std::string url, Bytes body, std::optional<std::string> header,
                                              TunnelLimits limits = {});

// The throttle of the heartbeat request's debug record (600 s).
zvk_common::log::LogThrottle& heartbeat_log_throttle();

}  // namespace vodozarezuv::common
