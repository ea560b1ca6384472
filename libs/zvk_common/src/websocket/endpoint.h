#pragma once
// Which WebSocket URL a server target "host:port" becomes when the option
// allow-websocket is "Y": port +2 (+3 for the port below the rendezvous
// port), "/ws/id" or "/ws/relay" for host names, websocket-port for the
// configured servers, "wss" when the API server is reached over HTTPS.

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/zvk_common/src/log/throttle.h"

namespace zvk_common::websocket {

// The two address patterns, compiled once.
const re2::RE2& ipv6_address_pattern();
const re2::RE2& ipv4_address_pattern();

// A host text and a positive port; brackets of an IPv6 host are kept.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address);

// The "ws://" or "wss://" URL for the target, or the target unchanged.
std::string websocket_endpoint(std::string_view target);
// The same, with the warning throttle read at `now`.
std::string websocket_endpoint_at(std::string_view target, log::MonoClock::time_point now);

// The throttle of the "Ignoring invalid websocket-port" warning (60 s).
log::LogThrottle& websocket_port_throttle();

}  // namespace zvk_common::websocket
