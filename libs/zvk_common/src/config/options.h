#pragma once
// Options: the override and default layers from the custom-client file, the
// stored layer in Config2, the key tables that route custom-client entries,
// and the bundle-name cell.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

using OptionMap = RwGuarded<StringMap>;

// The process-wide option maps, created empty on first use and filled only by
// the custom-client loader at start-up.
OptionMap& DEFAULT_OPTION_MAP();
OptionMap& OVERRIDE_OPTION_MAP();
OptionMap& DEFAULT_DISPLAY_MAP();
OptionMap& OVERRIDE_DISPLAY_MAP();
OptionMap& DEFAULT_LOCAL_MAP();
OptionMap& OVERRIDE_LOCAL_MAP();
OptionMap& BUILTIN_OPTION_MAP();
OptionMap& CUSTOM_TOP_LEVEL_MAP();

// The installed bundle's name: "Pelmora", changed by nothing.
RwGuarded<std::string>& APP_BUNDLE_NAME_CELL();
std::string app_bundle_name();

extern const std::array<std::string_view, 29> DISPLAY_SETTING_KEYS;
extern const std::array<std::string_view, 49> LOCAL_SETTING_KEYS;
extern const std::array<std::string_view, 62> SERVER_SETTING_KEYS;
extern const std::array<std::string_view, 35> BUILTIN_SETTING_KEYS;

// The value of the first of (first, stored, last) that holds the key. The
// caller holds the lock guarding `stored`.
std::optional<std::string> lookup_layered_option(OptionMap& first, const StringMap& stored, OptionMap& last,
                                                 const std::string& key);

// Override, then Config2, then default; empty text when no layer holds it.
std::string read_option(const std::string& key);

// Every option with its effective value.
StringMap effective_options();

// Whether a written value belongs in the stored layer.
bool option_may_be_stored(OptionMap& first, const std::string& key, OptionMap& last, const std::string& value);

void write_option(const std::string& key, const std::string& value);
void write_options(StringMap options);

std::optional<std::string> remove_option_entry(StringMap& map, const std::string& key);
bool default_setting_equals(const std::string& key, const std::string& value);

// A key of BUILTIN_OPTION_MAP is on only when its value is exactly "Y".
std::string builtin_option_value(const std::string& key);
bool builtin_option_on(const std::string& key);

}  // namespace zvk_common::config
