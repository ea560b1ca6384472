#pragma once
// The settings that the authentication scope is built from: the expiration
// period, option maps overlaid with the custom-client layers, and the
// password and option parts of the configuration files.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/config/records.h"

namespace vodozarezuv::trusted_devices {

using zvk_common::config::StringMap;

inline constexpr std::uint32_t kDefaultExpirationDays = 90;

// The grant lifetime in days from "trusted-device-expiration-days": one of
// 0, 1, 7, 30, 90; unset or empty gives 90, anything else warns (throttled)
// and gives 90.
std::uint32_t trusted_device_expiration_days(const StringMap& options);

// Every entry of source into target, replacing equal keys.
void extend_option_map(StringMap& target, const StringMap& source);

// The custom-client defaults, then the given entries, then the custom-client
// overrides; a later entry wins.
StringMap overlay_option_map(StringMap options);

// The `password` and `salt` of a Config (both default to "").
struct PasswordRecord {
  std::string password;
  std::string salt;
  ~PasswordRecord();
  PasswordRecord() = default;
  PasswordRecord(std::string p, std::string s) : password(std::move(p)), salt(std::move(s)) {}
  PasswordRecord(const PasswordRecord&) = default;
  PasswordRecord(PasswordRecord&&) = default;
  PasswordRecord& operator=(const PasswordRecord&) = default;
  PasswordRecord& operator=(PasswordRecord&&) = default;
};

// Readers of the two file parts; the error is the parse error's text. Other
// members of the documents are ignored.
std::expected<PasswordRecord, std::string> read_password_record(std::string_view toml_text);
PasswordRecord read_password_record(const zvk_common::config::Config& config);
std::expected<StringMap, std::string> read_options_record(std::string_view toml_text);

}  // namespace vodozarezuv::trusted_devices
