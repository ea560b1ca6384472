#pragma once
// The local settings file: a few front-end values and the local options
// (language, theme, windows, hole-punching and WebRTC switches), layered over
// their own pair of custom-client maps.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/config/store.h"

namespace zvk_common::config {

// Only `options` is used here; every other field is kept as read and written
// back with each store, so what the front end put in the file survives.
struct LocalSettings {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};
  std::vector<std::string> fav;
  StringMap options;
  StringMap front_end_options;  // the front end's toolkit table
  bool operator==(const LocalSettings&) const = default;
};

// The TOML key of front_end_options.
inline constexpr std::string_view kFrontEndOptionsKey = "toolkit";

// Created on first use by load_local_settings.
RwGuarded<LocalSettings>& SHARED_LOCAL_SETTINGS();

// The file's record, or the default record (a missing file logs nothing).
LocalSettings load_local_settings();
// Failures are logged; the file then stays as it was.
void store_local_settings(const LocalSettings& record);

std::expected<LocalSettings, TomlError> parse_local_settings_toml(std::string_view text);
std::string local_settings_to_toml(const LocalSettings& record);

// Override, then stored, then default; empty text when no layer holds the key.
std::string local_option_value(const std::string& key);
// local_option_value with the fix-ups for "lang" and the punch/WebRTC switches.
std::string read_local_option(const std::string& key);
void write_local_option(const std::string& key, const std::string& value);

}  // namespace zvk_common::config
