/*
 * Keeps a process-wide memory, keyed by host text, of which TLS kind worked for a server and
 * whether invalid certificates were accepted. Lookups and stores reduce the URL to the same key,
 * so https and wss URLs of one host share an entry. Plain URLs are answered or dropped before the
 * maps are touched.
 */
#include "libs/zvk_common/src/tls/tls_choice.h"

#include <string>
#include <unordered_map>

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/options.h"

namespace zvk_common::tls {
namespace {

template <class V>
using ChoiceMap = RwGuarded<std::unordered_map<std::string, V>>;

// The two maps are separate records with their own locks; no operation holds
// both, and where both are taken the kind map comes first.
struct TlsChoiceCache {
  ChoiceMap<TlsType> kinds{"TLS choice cache (kinds) lock is poisoned"};
  ChoiceMap<bool> accept_invalid{"TLS choice cache (accept-invalid) lock is poisoned"};
};

TlsChoiceCache& tls_choice_cache() {
  // Allocated once and never freed, so code that runs during static destruction can still use it.
  static TlsChoiceCache& cache = *new TlsChoiceCache();
  return cache;
}

template <class V>
std::optional<V> lookup(ChoiceMap<V>& map, const std::string& key) {
  // Returns a copy, so nothing refers into the map after the read lock is released.
  return map.read([&](const auto& m) -> std::optional<V> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

std::string_view tls_type_name(TlsType type) {
  switch (type) {
    case TlsType::Plain: return "Plain";
    case TlsType::PlatformTls: return "PlatformTls";
    case TlsType::BuiltinTls: return "BuiltinTls";
  }
  return "Plain";
}

bool is_plain_url(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("http://");
}

std::string tls_cache_key_of_url(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) rest.remove_prefix(scheme_end + 3);
  // The last "@" of everything that follows, path and query included.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto end = rest.find_first_of("/?"); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(rest);
}

std::optional<TlsType> cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  return lookup(tls_choice_cache().kinds, tls_cache_key_of_url(url));
}

std::optional<bool> cached_accept_invalid_cert(std::string_view url) {
  // Checked first, so a remembered true has no effect while the option is off, and an unknown host
  // gives false instead of nullopt.
  if (config::read_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain_url(url)) return false;
  return lookup(tls_choice_cache().accept_invalid, tls_cache_key_of_url(url));
}

void store_tls_choice(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  const std::string key = tls_cache_key_of_url(url);
  auto& cache = tls_choice_cache();
  // The locks are taken one after the other, so a reader between the two writes can see the new
  // kind beside the earlier flag.
  cache.kinds.write([&](auto& m) { m.insert_or_assign(key, type); });
  cache.accept_invalid.write([&](auto& m) { m.insert_or_assign(key, accept_invalid); });
}

void clear_tls_choice_cache() {
  auto& cache = tls_choice_cache();
  cache.kinds.write([](auto& m) { m.clear(); });
  cache.accept_invalid.write([](auto& m) { m.clear(); });
}

}  // namespace zvk_common::tls
