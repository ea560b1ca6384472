/*
 * Rewrites a "host:port" target into a WebSocket URL by reading the options afresh on each call,
 * so a changed option takes effect at once. A target passes through split_host_port first, and one
 * that can't be split is handed back as it came. The port is then compared with the rendezvous
 * port, and an address literal gets a shifted port while a host name gets a path and perhaps a
 * configured port. The patterns and the warning throttle are the only state kept between calls.
 */
#include "libs/zvk_common/src/websocket/endpoint.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::websocket {
namespace {

constexpr const char* kTarget = "zvk_common::websocket";
constexpr std::int32_t kFallbackRendezvousPort = 21116;

// A decimal with an optional leading "+" (and "-" when signed), nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // std::from_chars takes no "+", so one is stripped by hand. The checks after it refuse "+",
  // "++5" and "+-5".
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  if (!std::numeric_limits<T>::is_signed && s.front() == '-') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // An out-of-range number sets ec, as "65536" does for 16 bits, and trailing text leaves end
  // short of the text's end, as in "443a".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> positive_port(std::string_view s) {
  auto v = parse_decimal<std::int32_t>(s);
  // The upper bound is that of int32, not 65535, so 70000 passes as a port here.
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// Empty parts are kept, so ":21116" gives "" and "21116". The parts are views into s and must not
// outlive its text.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool full_match(const re2::RE2& re, std::string_view s) { return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

}  // namespace

const re2::RE2& ipv6_address_pattern() {
  // Allocated once and never freed, so the reference stays usable even while other statics are
  // destroyed at exit.
  static const re2::RE2& re = *new re2::RE2(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return re;
}

const re2::RE2& ipv4_address_pattern() {
  static const re2::RE2& re = *new re2::RE2(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return re;
}

log::LogThrottle& websocket_port_throttle() {
  static log::LogThrottle& throttle = *new log::LogThrottle(std::chrono::seconds(60));
  return throttle;
}

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address) {
  if (full_match(ipv6_address_pattern(), address)) {
    // The pattern also takes bare addresses, which carry no port. "beef:8080" reads as two hex
    // groups and so ends here too, not as a host with a port.
    if (address.empty() || address.front() != '[') return std::nullopt;
    auto parts = split_all(address, "]:");
    if (parts.size() != 2) return std::nullopt;
    auto port = positive_port(parts[1]);
    if (!port) return std::nullopt;
    // Splitting at "]:" removed the closing bracket, so it is put back: "[2001:db8::7]:21116"
    // gives "[2001:db8::7]" and 21116.
    return std::pair{std::string(parts[0]) + "]", *port};
  }
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  auto parts = split_all(address, ":");
  // More than one colon is refused, so "a:b:1" has no host and port.
  if (parts.size() != 2) return std::nullopt;
  auto port = positive_port(parts[1]);
  if (!port) return std::nullopt;
  return std::pair{std::string(parts[0]), *port};
}

std::string websocket_endpoint(std::string_view target) { return websocket_endpoint_at(target, log::MonoClock::now()); }

std::string websocket_endpoint_at(std::string_view target, log::MonoClock::time_point now) {
  // Only the exact text "Y" switches this on; "y" or an empty value leaves targets alone.
  if (config::read_option("allow-websocket") != "Y") return std::string(target);
  if (target.empty()) return {};
  if (target.starts_with("ws://") || target.starts_with("wss://")) return std::string(target);
  auto split = split_host_port(target);
  if (!split) return std::string(target);
  const auto& [host, port] = *split;

  std::int32_t rendezvous_port = kFallbackRendezvousPort;
  if (auto r = split_host_port(config::rendezvous_server_address())) rendezvous_port = r->second;
  // Signed 32-bit arithmetic that wraps, as the port sum may pass the limit.
  auto wrapping_add = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  // With the rendezvous port 21116, both 21115 (+3) and 21116 (+2) lead to 21118, while 21117
  // leads to 21119.
  const bool below_rendezvous = wrapping_add(port, 1) == rendezvous_port;
  const std::int32_t ws_port = wrapping_add(port, below_rendezvous ? 3 : 2);

  // Address literals return before the scheme and websocket-port are looked at, so they get "ws"
  // whatever the API server is. Host names below never use ws_port.
  if (full_match(ipv4_address_pattern(), target) || full_match(ipv6_address_pattern(), target))
    return fmt::format("ws://{}:{}", host, ws_port);

  const char* path = (port == rendezvous_port || below_rendezvous) ? "/ws/id" : "/ws/relay";
  std::string port_text;
  const std::string option = config::read_option("websocket-port");
  if (!option.empty()) {
    const std::vector<std::string> servers = {
        config::FIXED_RENDEZVOUS_OVERRIDE().copy(),
        config::read_option("custom-rendezvous-server"),
        config::BUILTIN_RENDEZVOUS_HOST().copy(),
        config::read_option("relay-server"),
    };
    // The first server with the same host settles the port and ends the loop, so a bad option is
    // counted once per call even if several servers share that host.
    for (const auto& server : servers) {
      auto server_split = split_host_port(server);
      // A server without a usable port is compared by its whole text, so an unset server matches
      // an empty host.
      std::string server_host = server_split ? server_split->first : server;
      if (!equals_ignoring_ascii_case(host, server_host)) continue;
      auto value = parse_decimal<std::uint16_t>(option);
      if (value && *value != 0) {
        port_text = fmt::format(":{}", *value);
      } else if (auto [emit, count] = websocket_port_throttle().tick_at(now); emit) {
        LOG_WARN(kTarget, "{}", log::with_count("Ignoring invalid websocket-port: " + option, count));
      }
      break;
    }
  }
  const char* scheme = config::read_option("api-server").starts_with("https") ? "wss" : "ws";
  return fmt::format("{}://{}{}{}", scheme, host, port_text, path);
}

}  // namespace zvk_common::websocket
