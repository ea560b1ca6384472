#include "libs/zvk_common/src/webrtc/setup/ice_servers.h"

#include <charconv>
#include <optional>

#include "build_settings.h"
#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/url/url.h"

namespace zvk_common::webrtc {
namespace {

constexpr const char* kTarget = "zvk_common::webrtc";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The item without white space at either end (Unicode white space).
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    char32_t c = decode_utf8(s, next);
    if (!is_unicode_space(c)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    char32_t c = decode_utf8(s, probe);
    if (probe != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// An unsigned 16-bit decimal, with an optional leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string decoded(const std::string& component) { return utf8_lossy(url::percent_decode(component)); }

struct HostPort {
  std::string host;
  std::uint16_t port = DEFAULT_ICE_PORT;
};

// The form without an authority: "scheme:host[:port]" up to the first "?"
// or "#".
std::optional<HostPort> opaque_host_port(std::string_view item, std::size_t scheme_length) {
  std::string_view text = item.substr(scheme_length + 1);
  text = text.substr(0, text.find_first_of("?#"));
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    HostPort hp{std::string(text.substr(0, close + 1)), DEFAULT_ICE_PORT};
    std::string_view rest = text.substr(close + 1);
    if (rest.starts_with(':')) {
      if (auto p = parse_u16(rest.substr(1))) hp.port = *p;
    }
    return hp;
  }
  auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    LOG_WARN(kTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", text);
    return std::nullopt;
  }
  if (colon != std::string_view::npos && colon > 0) {
    auto port = parse_u16(text.substr(colon + 1));
    if (!port) {
      LOG_WARN(kTarget, "Ignoring ICE server {}: invalid port", text);
      return std::nullopt;
    }
    return HostPort{std::string(text.substr(0, colon)), *port};
  }
  return HostPort{std::string(text), DEFAULT_ICE_PORT};
}

std::array<std::string, 4> split_builtin() {
  std::array<std::string, 4> out;
  std::string_view all = build_settings::kBuiltinStunServers;
  for (auto& entry : out) {
    auto comma = all.find(',');
    entry = std::string(all.substr(0, comma));
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  }
  return out;
}

}  // namespace

const std::array<std::string, 4>& builtin_stun_servers() {
  static const auto& servers = *new std::array<std::string, 4>(split_builtin());
  return servers;
}

std::vector<stack::IceServer> ice_servers_from_config(std::string_view option) {
  std::vector<stack::IceServer> out;
  bool has_stun = false;
  std::size_t at = 0;
  while (at <= option.size()) {
    std::size_t comma = option.find(',', at);
    std::string_view item = trim(option.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    at = comma == std::string_view::npos ? option.size() + 1 : comma + 1;

    auto parsed = url::parse(item);
    if (!parsed) continue;
    const std::string& scheme = parsed->scheme();
    if (scheme != "stun" && scheme != "turn" && scheme != "stuns" && scheme != "turns") continue;

    HostPort hp;
    std::string username, credential;
    if (parsed->host()) {
      hp.host = parsed->host_str();
      if (hp.host.empty()) continue;
      hp.port = parsed->port().value_or(DEFAULT_ICE_PORT);
      username = decoded(parsed->username());
      credential = decoded(parsed->password());
    } else {
      auto opaque = opaque_host_port(item, scheme.size());
      if (!opaque) continue;
      hp = std::move(*opaque);
    }
    const std::string url = scheme + ":" + hp.host + ":" + std::to_string(hp.port);
    if ((scheme == "turn" || scheme == "turns") && (username.empty() || credential.empty())) {
      LOG_WARN(kTarget, "Ignoring TURN server without credentials: {} (use {}://user:pass@host:port)", url, scheme);
      continue;
    }
    if (scheme == "stun" || scheme == "stuns") has_stun = true;
    out.push_back(stack::IceServer{{url}, std::move(username), std::move(credential)});
  }
  if (!has_stun) {
    const auto& builtin = builtin_stun_servers();
    out.insert(out.begin(), stack::IceServer{{builtin.begin(), builtin.end()}, {}, {}});
  }
  return out;
}

}  // namespace zvk_common::webrtc
