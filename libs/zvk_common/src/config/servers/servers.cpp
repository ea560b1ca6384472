/*
 * Chooses the rendezvous server and the proxy by walking through their sources in a fixed order,
 * and keeps measured or chosen values in the shared Config2 record. Functions that change the
 * record compare first and store only on a difference, under its write lock. A probe pass starts
 * with clear_server_latencies; each recorded result then picks the fastest host again and may move
 * the stored server, which rendezvous_server_address uses when no stronger source is set. Where
 * locks nest, the override map comes before Config2, and Config2 before the default map and the
 * latency map.
 */
#include "libs/zvk_common/src/config/servers/servers.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "build_settings.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/url/url.h"

namespace zvk_common::config {

namespace {

constexpr const char* kTarget = "zvk_common::config";

// Text for the debug log in the map's own, unspecified order, for example {"a.example": 120,
// "b.example": -1}.
std::string latency_map_text(const std::unordered_map<std::string, std::int64_t>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [host, latency] : map) {
    out += fmt::format("{}\"{}\": {}", first ? "" : ", ", host, latency);
    first = false;
  }
  return out + "}";
}

std::optional<std::string> parsed_host(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->host()) u = url::parse("http://" + std::string(text));
  if (!u || !u->host()) return std::nullopt;
  return u->host_str();
}

}  // namespace

RwGuarded<std::string>& FIXED_RENDEZVOUS_OVERRIDE() {
  // The object is created on first use and never destroyed, so the reference stays usable even
  // while other statics are torn down at exit.
  static auto& cell = *new RwGuarded<std::string>("FIXED_RENDEZVOUS_OVERRIDE lock is poisoned");
  return cell;
}

RwGuarded<std::string>& BUILTIN_RENDEZVOUS_HOST() {
  static auto& cell = *new RwGuarded<std::string>("BUILTIN_RENDEZVOUS_HOST lock is poisoned",
                                                  std::string(build_settings::kBuiltinRendezvousHost));
  return cell;
}

Guarded<std::unordered_map<std::string, std::int64_t>>& SERVER_LATENCY_MAP() {
  static auto& map = *new Guarded<std::unordered_map<std::string, std::int64_t>>("SERVER_LATENCY_MAP lock is poisoned");
  return map;
}

std::string rendezvous_server_address() {
  std::string server = FIXED_RENDEZVOUS_OVERRIDE().copy();
  if (server.empty()) server = read_option("custom-rendezvous-server");
  if (server.empty()) server = BUILTIN_RENDEZVOUS_HOST().copy();
  // Only the address uses the stored server. The candidate list leaves it out, so an earlier
  // winner does not narrow the next probe.
  if (server.empty()) server = SHARED_CONFIG2().read([](const Config2& c) { return c.rendezvous_server; });
  // Valid without a check, because the candidate list falls back to the build's host and so has at
  // least one entry.
  if (server.empty()) server = rendezvous_server_candidates().front();
  if (server.find(':') == std::string::npos) server += fmt::format(":{}", kDefaultRendezvousPort);
  return server;
}

std::vector<std::string> rendezvous_server_candidates() {
  if (auto fixed = FIXED_RENDEZVOUS_OVERRIDE().copy(); !fixed.empty()) return {fixed};
  if (auto custom = read_option("custom-rendezvous-server"); !custom.empty()) return {custom};
  if (auto builtin = BUILTIN_RENDEZVOUS_HOST().copy(); !builtin.empty()) return {builtin};
  // The server list counts only from serial 4 on, the same limit below which stored_serial answers
  // 3.
  if (SHARED_CONFIG2().read([](const Config2& c) { return c.serial; }) > 3) {
    std::vector<std::string> list;
    const std::string servers = read_option("rendezvous-servers");
    std::size_t start = 0;
    // Splits at commas and keeps the pieces that hold a dot: "a.example,nodot, b.example" gives
    // "a.example" and " b.example", spaces included. The last piece has no comma after it, so the
    // loop ends only after that piece is handled. An empty text is one piece without a dot.
    for (;;) {
      std::size_t comma = servers.find(',', start);
      std::string piece = servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (piece.find('.') != std::string::npos) list.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!list.empty()) return list;
  }
  return {std::string(build_settings::kBuiltinRendezvousHost)};
}

void clear_server_latencies() {
  SERVER_LATENCY_MAP().with([](auto& map) { map.clear(); });
}

void record_server_latency(const std::string& host, std::int64_t latency) {
  SERVER_LATENCY_MAP().with([&](auto& map) { map[host] = latency; });
  std::optional<std::string> best = SERVER_LATENCY_MAP().with([](auto& map) -> std::optional<std::string> {
    std::optional<std::string> chosen;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (const auto& [h, l] : map) {
      // Failed (-1) and zero results never win: from 300, 120 and -1 the host with 120 is chosen.
      // On a tie the host met first stays, and the map does not fix which one that is.
      if (l > 0 && l < lowest) {
        lowest = l;
        chosen = h;
      }
    }
    return chosen;
  });
  if (!best || best->empty()) return;

  // The latency mutex is released before this lock is awaited.
  SHARED_CONFIG2().write([&](Config2& c) {
    if (c.rendezvous_server == *best) return;
    LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", *best);
    if (log::level_enabled(log::Level::Debug)) {
      // Here the latency mutex is taken inside the Config2 write lock. Code that waited for
      // Config2 while holding that mutex could deadlock with this.
      std::string map_text = SERVER_LATENCY_MAP().with([](auto& map) { return latency_map_text(map); });
      LOG_DEBUG(kTarget, "{}", map_text);
    }
    c.rendezvous_server = *best;
    store_config2(c);
  });
}

bool is_builtin_server_host(std::string_view server) {
  auto host = parsed_host(server);
  if (!host) return false;
  // A final dot marks a fully qualified name of the same host, so one is dropped before comparing.
  if (!host->empty() && host->back() == '.') host->pop_back();
  const std::string builtin = BUILTIN_RENDEZVOUS_HOST().copy();
  if (!builtin.empty() && *host == builtin) return true;
  // The leading dot makes the match end at a label boundary. With the domain d.example,
  // "a.d.example" passes, while "xd.example" and "d.example" itself do not.
  const std::string suffix = std::string(".") + build_settings::kBuiltinServerDomain;
  return host->size() > suffix.size() && host->ends_with(suffix);
}

std::int32_t stored_nat_type() {
  return SHARED_CONFIG2().read([](const Config2& c) { return c.nat_type; });
}

void write_nat_type(std::int32_t value) {
  SHARED_CONFIG2().write([&](Config2& c) {
    if (c.nat_type == value) return;
    c.nat_type = value;
    store_config2(c);
  });
}

std::int32_t stored_serial() {
  std::int32_t serial = SHARED_CONFIG2().read([](const Config2& c) { return c.serial; });
  return serial < 4 ? 3 : serial;
}

std::optional<Socks5Server> proxy_from_settings_map(const StringMap& map) {
  auto url = map.find("proxy-url");
  // The key's presence decides, not its content: an empty proxy-url still yields a proxy record,
  // and a missing user name or password becomes empty text.
  if (url == map.end()) return std::nullopt;
  auto value = [&](const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, value("proxy-username"), value("proxy-password")};
}

std::optional<Socks5Server> effective_proxy_settings() {
  // Lock order: override map, Config2, default map, all held together.
  return OVERRIDE_OPTION_MAP().read([](const StringMap& override_map) {
    auto from_override = proxy_from_settings_map(override_map);
    return SHARED_CONFIG2().read([&](const Config2& c) {
      auto stored = c.socks;
      return DEFAULT_OPTION_MAP().read([&](const StringMap& default_map) {
        auto from_default = proxy_from_settings_map(default_map);
        if (from_override) return from_override;
        if (stored) return stored;
        return from_default;
      });
    });
  });
}

void write_proxy_settings(std::optional<Socks5Server> proxy) {
  // The override lock is released again before Config2 is locked, which keeps to the order used in
  // effective_proxy_settings.
  if (OVERRIDE_OPTION_MAP().read([](const StringMap& m) { return m.contains("proxy-url"); })) return;
  SHARED_CONFIG2().write([&](Config2& c) {
    // With a proxy already stored, the defaults are not consulted: a different value replaces it
    // and none clears it.
    if (c.socks) {
      if (proxy && *proxy == *c.socks) return;
      c.socks = std::move(proxy);
      store_config2(c);
      return;
    }
    if (!proxy) return;
    // Without a default proxy-url there is no default proxy to repeat, so the key must exist
    // before the three values are compared.
    bool repeats_default = DEFAULT_OPTION_MAP().read([&](const StringMap& m) { return m.contains("proxy-url"); }) &&
                           default_setting_equals("proxy-url", proxy->proxy) &&
                           default_setting_equals("proxy-username", proxy->username) &&
                           default_setting_equals("proxy-password", proxy->password);
    if (repeats_default) return;
    c.socks = std::move(proxy);
    store_config2(c);
  });
}

}  // namespace zvk_common::config
