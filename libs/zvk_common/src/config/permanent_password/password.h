#pragma once
// The permanent password ("01" + Base64 of a sealed "00" + Base64(SHA-256 of
// password and salt)), its older forms, the preset password of the
// custom-client file, the salt, the unlock PIN and the temporary password.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

inline constexpr std::string_view SALT_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view DIGIT_ALPHABET = "0123456789";

using Digest = std::array<std::uint8_t, 32>;

Digest password_salt_sha256(std::string_view password, std::string_view salt);

struct HashStorage {
  std::string text;
  bool opened = false;
};
HashStorage decode_hash_storage(std::string_view text);
std::optional<Digest> stored_password_hash(std::string_view storage);

// May replace record.password with the opened plain text.
Result<void> check_password_storage_form(Config& record);

namespace permanent_password {
bool password_storage_is_valid(std::string_view storage, bool salt_present);
}
using permanent_password::password_storage_is_valid;

std::pair<std::string, std::string> stored_password_and_salt();
std::pair<std::string, std::string> preset_password_and_salt();
bool preset_password_usable();
bool has_permanent_password();
bool uses_preset_password();
bool write_permanent_password(std::string_view password);
std::string salt_or_new();
void write_salt(const std::string& salt);

bool password_change_disabled();
bool unlock_pin_change_disabled();
std::string unlock_pin_value();
void write_unlock_pin(const std::string& pin);

std::string random_text_from_alphabet(std::size_t length, std::string_view alphabet);

RwGuarded<std::string>& TEMPORARY_PASSWORD_CELL();
std::string generate_temporary_password();
void refresh_temporary_password();
std::string current_temporary_password();

bool connection_window_may_hide();

struct PasswordDigest {
  std::optional<Digest> digest;
  std::string salt;
};
PasswordDigest permanent_password_digest(std::string_view storage, std::string_view salt, bool open_older_form);

}  // namespace zvk_common::config
