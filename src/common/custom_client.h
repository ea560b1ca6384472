#pragma once
// The signed custom-client settings ("custom.txt" in the bundle's Resources):
// Base64 of an Ed25519 signature followed by a JSON object that may rename
// the application and preset default, override and top-level settings.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>

namespace vodozarezuv::common {

// Finds custom.txt beside the running executable and applies it. A missing
// file changes nothing and logs nothing.
void load_custom_client_config();

// Verifies the text against the built-in key and applies it.
void apply_custom_client_config(std::string_view text);
// The same with the verification key given as standard Base64.
void apply_custom_client_config(std::string_view text, std::string_view public_key_base64);

// For each key table: the key with "_" replaced by "-" -> the key as the
// table spells it.
struct CustomKeyLookups {
  std::map<std::string, std::string, std::less<>> display, local, server, builtin;
};
CustomKeyLookups build_custom_key_lookups();

// Routes the string members of one settings object into the default
// (override = false) or override maps.
void sort_custom_settings_into_tables(const nlohmann::json& value, bool override, const CustomKeyLookups& lookups);

// Trims Unicode white space (line breaks included) from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vodozarezuv::common
