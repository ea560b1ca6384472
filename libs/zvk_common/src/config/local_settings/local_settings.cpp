/*
 * Converts the local settings record to and from TOML and serves local options out of one
 * process-wide copy of it. The first access loads the file; one that can't be read or parsed gives
 * the default record. Reads go through the override, stored and default layers, then through a few
 * per-key fix-ups. Writes change the record under its write lock and store the whole of it while
 * still holding that lock, so stores follow the order of the changes.
 */
#include "libs/zvk_common/src/config/local_settings/local_settings.h"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/config/toml_io.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::config {

namespace {

constexpr const char* kTarget = "zvk_common::config";
constexpr const char* kSuffix = "_local";

// Nothing is converted: a value that isn't a TOML string reads like a missing key, as empty text.
std::string text_field(const toml::table& t, std::string_view key) {
  if (auto s = t[key].value_exact<std::string>()) return *s;
  return {};
}

// All or nothing: [1, 2, 3], or one element outside the int32 range, gives four zeros and not a
// partly filled array.
std::array<std::int32_t, 4> size_field(const toml::table& t) {
  const toml::array* a = t["size"].as_array();
  if (!a || a->size() != 4) return {};
  std::array<std::int32_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto* n = a->get(i)->as_integer();
    // Tested on the 64-bit value, because the cast below would change 2147483648 instead of
    // rejecting it.
    if (!n || n->get() < INT32_MIN || n->get() > INT32_MAX) return {};
    out[i] = static_cast<std::int32_t>(n->get());
  }
  return out;
}

std::vector<std::string> fav_field(const toml::table& t) {
  const toml::array* a = t["fav"].as_array();
  if (!a) return {};
  std::vector<std::string> out;
  for (const auto& e : *a) {
    auto s = e.value_exact<std::string>();
    // One entry of another type drops the whole list: ['a', 5] reads as empty, not as ['a'].
    if (!s) return {};
    out.push_back(std::move(*s));
  }
  return out;
}

StringMap map_field(const toml::table& t, std::string_view key) {
  const toml::table* sub = t[key].as_table();
  if (!sub) return {};
  StringMap out;
  for (const auto& [k, v] : *sub) {
    auto s = v.value_exact<std::string>();
    if (!s) return {};
    out.emplace(std::string(k.str()), std::move(*s));
  }
  return out;
}

void write_map(TomlWriter& w, std::string_view name, const StringMap& map) {
  w.table(name);
  // Goes through an ordered map so that the keys come out sorted, however StringMap iterates.
  std::map<std::string, std::string> sorted(map.begin(), map.end());
  for (const auto& [k, v] : sorted) w.key_string(k, v);
}

}  // namespace

// Fails on TOML syntax alone; a field of the wrong shape takes its default and the others are
// still read.
std::expected<LocalSettings, TomlError> parse_local_settings_toml(std::string_view text) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(TomlError{fmt::format("TOML parse error at line {}, column {}: {}", src.begin.line,
                                                 src.begin.column, e.description())});
  }
  LocalSettings s;
  s.remote_id = text_field(t, "remote_id");
  s.kb_layout_type = text_field(t, "kb_layout_type");
  s.size = size_field(t);
  s.fav = fav_field(t);
  s.options = map_field(t, "options");
  s.front_end_options = map_field(t, kFrontEndOptionsKey);
  return s;
}

std::string local_settings_to_toml(const LocalSettings& s) {
  TomlWriter w;
  w.key_string("remote_id", s.remote_id);
  w.key_string("kb_layout_type", s.kb_layout_type);
  TomlValue size;
  size.value = TomlValue::Array(s.size.size());
  for (std::size_t i = 0; i < s.size.size(); ++i) std::get<TomlValue::Array>(size.value)[i].value = std::int64_t{s.size[i]};
  w.key_value("size", size);
  TomlValue fav;
  fav.value = TomlValue::Array(s.fav.size());
  for (std::size_t i = 0; i < s.fav.size(); ++i) std::get<TomlValue::Array>(fav.value)[i].value = s.fav[i];
  w.key_value("fav", fav);
  // Tables come last: in TOML a plain key written after the [options] header would belong to that
  // table.
  write_map(w, "options", s.options);
  write_map(w, kFrontEndOptionsKey, s.front_end_options);
  return std::move(w).finish();
}

LocalSettings load_local_settings() {
  const std::string path = config_file_for_suffix(kSuffix);
  auto text = read_owned_record_text(path);
  if (!text) {
    if (!text.error().not_found()) LOG_ERROR(kTarget, "Failed to load config '{}': {}", path, text.error().text());
    return {};
  }
  auto record = parse_local_settings_toml(*text);
  if (!record) {
    // Member by member: g++ 12 at -O3 takes a braced empty IoError for an
    // uninitialised one.
    RecordFileError e{RecordFileError::Kind::Parse, IoError{}, TomlError{}};
    e.toml = record.error();
    LOG_ERROR(kTarget, "Failed to load config '{}': {}", path, e.text());
    return {};
  }
  return std::move(*record);
}

RwGuarded<LocalSettings>& SHARED_LOCAL_SETTINGS() {
  // Not deleted at exit, so the reference stays usable while other statics are destroyed.
  static auto& cell = *new RwGuarded<LocalSettings>("SHARED_LOCAL_SETTINGS lock is poisoned", load_local_settings());
  return cell;
}

void store_local_settings(const LocalSettings& record) {
  if (auto w = write_record_file(config_file_for_suffix(kSuffix), local_settings_to_toml(record)); !w)
    LOG_ERROR(kTarget, "Failed to store {} config: {}", kSuffix, w.error().text());
}

std::string local_option_value(const std::string& key) {
  return SHARED_LOCAL_SETTINGS()
      .read([&](const LocalSettings& s) {
        // The local record stays read-locked while the look-up takes the locks of both maps.
        return lookup_layered_option(OVERRIDE_LOCAL_MAP(), s.options, DEFAULT_LOCAL_MAP(), key);
      })
      .value_or(std::string());
}

std::string read_local_option(const std::string& key) {
  std::string v = local_option_value(key);
  // The match is exact, so "PT" is returned unchanged.
  if (key == "lang" && (v == "pt" || v == "br")) return "pt-br";
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && v.empty()) {
    // Hole punching and WebRTC default to off on servers other than our own.
    return is_builtin_server_host(rendezvous_server_address()) ? std::string() : std::string("N");
  }
  return v;
}

void write_local_option(const std::string& key, const std::string& value) {
  // Decided before the write lock is taken, so the map locks are not requested while it is held.
  const bool may_store = option_may_be_stored(OVERRIDE_LOCAL_MAP(), key, DEFAULT_LOCAL_MAP(), value);
  SHARED_LOCAL_SETTINGS().write([&](LocalSettings& s) {
    if (!may_store) {
      // A refused value also clears what was stored earlier under the key; the file is rewritten
      // only if there was such an entry.
      if (remove_option_entry(s.options, key)) store_local_settings(s);
      return;
    }
    // Must come before the empty-value branch, which would erase the entry. The stored empty text
    // counts as a hit in the look-up and so hides a default language.
    if (key == "lang" && value == "default") {
      s.options[key] = std::string();
      store_local_settings(s);
      return;
    }
    if (value.empty()) {
      if (remove_option_entry(s.options, key)) store_local_settings(s);
      return;
    }
    auto it = s.options.find(key);
    if (it != s.options.end() && it->second == value) return;
    s.options[key] = value;
    store_local_settings(s);
  });
}

}  // namespace zvk_common::config
