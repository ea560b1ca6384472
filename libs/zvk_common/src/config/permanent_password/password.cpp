/*
 * Turns a typed permanent password into a salted SHA-256, seals it and keeps it in SHARED_CONFIG,
 * and works out from the shape of a stored text which form it has. Reading peels the layers in
 * reverse: decode_hash_storage opens the "01" layer and hash_form takes the digest from the "00"
 * text inside. When the own storage is empty, the preset from CUSTOM_TOP_LEVEL_MAP takes its
 * place. The salt, the unlock PIN and the temporary password live here too, and builtin options
 * can block changes to the password and the PIN.
 */
#include "libs/zvk_common/src/config/permanent_password/password.h"

#include <sodium.h>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"

namespace zvk_common::config {

namespace {

constexpr const char* kTarget = "zvk_common::config";
constexpr const char* kPasswordTarget = "zvk_common::config::permanent_password";
constexpr std::size_t kSaltLength = 32;

using password_security::base64_decode;
using password_security::base64_encode;

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// "00" + Base64 of exactly 32 bytes.
std::optional<Digest> hash_form(std::string_view text) {
  // The prefix alone proves little, since a plain password may begin with "00" as well. Only a
  // remainder that decodes to exactly 32 bytes counts as a hash, so "00short" gives nullopt.
  if (text.size() <= 1 || !text.starts_with("00")) return std::nullopt;
  auto decoded = base64_decode(text.substr(2));
  if (!decoded || decoded->size() != 32) return std::nullopt;
  Digest d;
  std::copy(decoded->begin(), decoded->end(), d.begin());
  return d;
}

// Hashes, encodes and seals in that order, wiping the digest and the inner text once they are
// used. A 32-byte digest takes at most 44 Base64 characters, so the inner text has at most 46 and
// stays below the limit of 128.
std::optional<std::string> hashed_storage_for(std::string_view password, std::string_view salt) {
  Digest h = password_salt_sha256(password, salt);
  std::string inner = "00" + base64_encode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
  sodium_memzero(h.data(), h.size());
  if (inner.size() > 128) return std::nullopt;
  auto sealed = password_security::seal_secret_bytes(inner);
  sodium_memzero(inner.data(), inner.size());
  return "01" + base64_encode(sealed);
}

}  // namespace

// The order, password first and then salt, is part of the stored format: swapping it would make
// existing digests stop matching.
Digest password_salt_sha256(std::string_view password, std::string_view salt) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  Digest out;
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// On any failure the input comes back unchanged with `opened` false, so callers must test the flag
// and not the text. `opened` says only that the seal came off; the text inside may still be no
// hash.
HashStorage decode_hash_storage(std::string_view text) {
  if (text.size() >= 3 && text.starts_with("01")) {
    if (auto decoded = base64_decode(text.substr(2))) {
      if (auto plain = password_security::open_secret_bytes(*decoded))
        return {password_security::utf8_lossy(as_text(*plain)), true};
    }
  }
  return {std::string(text), false};
}

std::optional<Digest> stored_password_hash(std::string_view storage) {
  if (storage.size() <= 1) return std::nullopt;
  auto decoded = decode_hash_storage(storage);
  if (!decoded.opened) return std::nullopt;
  return hash_form(decoded.text);
}

// Accepts empty, one-byte and plain texts, opens the older "00" sealed form in place, and fails on
// a sealed text that is unusable. The caller has to store the record itself if it wants the opened
// text kept.
Result<void> check_password_storage_form(Config& record) {
  const std::string& storage = record.password;
  if (storage.size() <= 1) return {};
  if (storage.starts_with("00")) {
    auto u = unseal_versioned_secret(storage, "00");
    // Three outcomes: opened, so the plain text replaces the sealed one; not sealed but
    // needs_store, as with "00plain", which passes as plain text; neither, which means sealed data
    // that did not open.
    if (u.was_sealed) {
      // `storage` refers to this same field, so it must not be used as the old value after the
      // move.
      record.password = std::move(u.text);
      return {};
    }
    if (!u.needs_store) return fail("Invalid permanent password encrypted hash storage");
    return {};
  }
  auto decoded = decode_hash_storage(storage);
  // A text that did not open is left as it is and passes as plain, even if it begins with "01".
  if (!decoded.opened) return {};
  if (record.salt.empty()) return fail("Permanent password hash storage requires a non-empty salt");
  if (hash_form(decoded.text)) return {};
  return fail("Invalid permanent password encrypted hash storage");
}

namespace permanent_password {

// The order of the tests matters. A hash is valid only together with a salt, and a "01" text that
// opens to something else is rejected before the plain-text rules below could accept it.
bool password_storage_is_valid(std::string_view storage, bool salt_present) {
  if (storage.empty()) return false;
  if (stored_password_hash(storage)) return salt_present;
  if (storage.size() > 1 && storage.starts_with("01") && decode_hash_storage(storage).opened) {
    LOG_ERROR(kPasswordTarget, "Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  auto u = unseal_versioned_secret(storage, "00");
  if (storage.size() == 1 || u.was_sealed || u.needs_store || !storage.starts_with("00")) return true;
  LOG_ERROR(kPasswordTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

}  // namespace permanent_password

std::pair<std::string, std::string> stored_password_and_salt() {
  // Both fields are copied under one lock, so a password is never paired with the salt of another
  // write.
  return SHARED_CONFIG().read([](const Config& c) { return std::pair{c.password, c.salt}; });
}

std::pair<std::string, std::string> preset_password_and_salt() {
  return CUSTOM_TOP_LEVEL_MAP().read([](const StringMap& m) {
    auto get = [&](const char* k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    return std::pair{get("password"), get("salt")};
  });
}

// With a salt the preset must be in hash form; without one any non-empty text counts as a plain
// password.
bool preset_password_usable() {
  auto [password, salt] = preset_password_and_salt();
  if (password.empty()) return false;
  return salt.empty() || hash_form(password).has_value();
}

// A non-empty own storage decides alone: if it is invalid, the preset is not consulted.
bool has_permanent_password() {
  auto [storage, salt] = stored_password_and_salt();
  if (!storage.empty()) return password_storage_is_valid(storage, !salt.empty());
  return preset_password_usable();
}

bool uses_preset_password() {
  return stored_password_and_salt().first.empty() && preset_password_usable();
}

// Returns false when changes are disabled or the storage cannot be computed. True can also mean
// that nothing needed storing, as when the password equals the preset already in force.
bool write_permanent_password(std::string_view password) {
  if (password_change_disabled()) return false;
  auto [preset, preset_salt] = preset_password_and_salt();
  if (!password.empty() && !preset.empty()) {
    bool equals_preset;
    if (!preset_salt.empty()) {
      auto want = hash_form(preset);
      Digest got = password_salt_sha256(password, preset_salt);
      // sodium_memcmp takes the same time wherever the bytes differ. A preset that is not in hash
      // form leaves `want` empty and matches nothing.
      equals_preset = want && sodium_memcmp(want->data(), got.data(), got.size()) == 0;
      sodium_memzero(got.data(), got.size());
    } else {
      equals_preset = password == preset;
    }
    // The shortcut holds only while no own password is stored; otherwise the old one would stay in
    // force, so the code goes on and replaces it.
    if (equals_preset && stored_password_and_salt().first.empty()) return true;
  }
  return SHARED_CONFIG().write([&](Config& c) {
    // Works on copies, so a failed computation leaves the record untouched. An empty password
    // skips the hashing, which clears the storage and keeps the salt.
    std::string salt = c.salt;
    std::string storage;
    if (!password.empty()) {
      if (salt.empty()) salt = random_text_from_alphabet(kSaltLength, SALT_ALPHABET);
      auto computed = hashed_storage_for(password, salt);
      if (!computed) {
        LOG_ERROR(kTarget, "Failed to compute permanent password storage; refusing update");
        return false;
      }
      storage = std::move(*computed);
    }
    if (storage != c.password) {
      c.password = std::move(storage);
      c.salt = std::move(salt);
      store_config(c);
    }
    return true;
  });
}

std::string salt_or_new() {
  std::string salt = SHARED_CONFIG().read([](const Config& c) { return c.salt; });
  if (!salt.empty()) return salt;
  salt = random_text_from_alphabet(kSaltLength, SALT_ALPHABET);
  write_salt(salt);
  return salt;
}

// A stored hash was made with the current salt, so changing that salt would make the password
// unverifiable; hence the refusal. Setting the same salt again returns before that check.
void write_salt(const std::string& salt) {
  SHARED_CONFIG().write([&](Config& c) {
    if (salt == c.salt) return;
    const std::string& storage = c.password;
    // A text of two or more bytes beginning with "01" counts as hashed even if it does not open,
    // while a single byte counts as plain.
    bool hashed;
    if (storage.empty()) hashed = false;
    else if (stored_password_hash(storage)) hashed = true;
    else if (storage.size() == 1) hashed = false;
    else if (storage.starts_with("01")) hashed = true;
    else {
      auto u = unseal_versioned_secret(storage, "00");
      hashed = !u.was_sealed && !u.needs_store;
    }
    if (hashed && !c.salt.empty()) {
      LOG_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
      return;
    }
    if (hashed) LOG_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
    c.salt = salt;
    store_config(c);
  });
}

bool password_change_disabled() { return builtin_option_on("disable-change-permanent-password"); }
bool unlock_pin_change_disabled() { return builtin_option_on("disable-unlock-pin"); }

// When disabled, the PIN reads as empty, but the stored one is kept and shows again once the
// option is off.
std::string unlock_pin_value() {
  if (unlock_pin_change_disabled()) return {};
  return SHARED_CONFIG2().read([](const Config2& c) { return c.unlock_pin; });
}

void write_unlock_pin(const std::string& pin) {
  if (unlock_pin_change_disabled()) return;
  SHARED_CONFIG2().write([&](Config2& c) {
    if (pin == c.unlock_pin) return;
    c.unlock_pin = pin;
    store_config2(c);
  });
}

std::string random_text_from_alphabet(std::size_t length, std::string_view alphabet) {
  // Every table here is ASCII, one byte per character.
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t n;
    randombytes_buf(&n, sizeof n);
    // The alphabet must not be empty, since its size is the divisor. SALT_ALPHABET has 32
    // characters, which divides the 64-bit range evenly; with the 10 digits the unevenness is
    // negligible.
    out += alphabet[n % alphabet.size()];
  }
  return out;
}

// Created on first use and never destroyed, so it can still be used while the process exits. The
// first call reads the options to generate the initial password.
RwGuarded<std::string>& TEMPORARY_PASSWORD_CELL() {
  static auto& cell = *new RwGuarded<std::string>("TEMPORARY_PASSWORD_CELL lock is poisoned", generate_temporary_password());
  return cell;
}

// The length is compared as text: "10" gives 10, "8" gives 8, and anything else, such as "08" or
// "9", gives 6.
std::string generate_temporary_password() {
  const std::string len_option = read_option("temporary-password-length");
  const std::size_t length = len_option == "10" ? 10 : len_option == "8" ? 8 : 6;
  const bool numeric = read_option("allow-numeric-one-time-password") == "Y";
  return random_text_from_alphabet(length, numeric ? DIGIT_ALPHABET : SALT_ALPHABET);
}

void refresh_temporary_password() {
  // Generated before the lock is taken, so the option look-ups do not run while the password cell
  // is held. The old text is wiped before it is replaced.
  std::string fresh = generate_temporary_password();
  TEMPORARY_PASSWORD_CELL().write([&](std::string& current) {
    sodium_memzero(current.data(), current.size());
    current = std::move(fresh);
  });
}

std::string current_temporary_password() { return TEMPORARY_PASSWORD_CELL().copy(); }

bool connection_window_may_hide() {
  return read_option("approve-mode") == "password" && read_option("verification-method") == "use-permanent-password" &&
         read_option("allow-hide-cm") == "Y";
}

// Yields the digest to compare against and the salt that belongs to it. The own storage comes
// first: a hash is used as it is, a plain text is hashed with the given salt, and an invalid one
// gives no digest without falling back to the preset.
PasswordDigest permanent_password_digest(std::string_view storage_in, std::string_view salt, bool open_older_form) {
  std::string storage(storage_in);
  if (open_older_form && storage.size() > 1 && storage.starts_with("00")) {
    auto u = unseal_versioned_secret(storage, "00");
    if (u.was_sealed) storage = std::move(u.text);
  }
  PasswordDigest out{std::nullopt, std::string(salt)};
  if (!storage.empty()) {
    if (!password_storage_is_valid(storage, !salt.empty())) return out;
    if (auto h = stored_password_hash(storage)) out.digest = *h;
    else out.digest = password_salt_sha256(storage, salt);
    sodium_memzero(storage.data(), storage.size());
    return out;
  }
  auto [preset, preset_salt] = preset_password_and_salt();
  if (!preset.empty() && preset_salt.empty()) {
    out.digest = password_salt_sha256(preset, salt);
  } else if (!preset_salt.empty()) {
    if (auto h = hash_form(preset)) {
      out.digest = *h;
      // A hashed preset was made with its own salt, so that salt must replace the caller's or the
      // digest could not be matched.
      out.salt = preset_salt;
    }
  }
  return out;
}

}  // namespace zvk_common::config
