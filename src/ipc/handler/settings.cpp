/*
 * Answers settings by name and carries out changes of the permanent password and the salt. Lookups
 * go through config_value_by_name, where an empty optional means there is no value to give. Both
 * changes go through change_scope_secret, because trusted-device grants are bound to a scope that
 * depends on these secrets: existing grants are cleared before the write and a fresh set is bound
 * afterwards. The storage lock guards each look at the stored grants.
 */
#include "src/ipc/handler/settings.h"

#include <sodium.h>

#include <functional>

#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "src/ipc/handler/effects.h"
#include "src/trusted_devices/authority.h"
#include "src/trusted_devices/storage.h"
#include "src/zvks_http/sync/feature_flag.h"

namespace vodozarezuv::ipc {

namespace {

namespace cfg = zvk_common::config;
namespace td = vodozarezuv::trusted_devices;

// Carries the text over into the error type that the Result values here use.
zvk_common::Error error_of(const td::TrustError& e) { return zvk_common::Error{e.text()}; }

// {"a", "b"} gives "a,b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

// Whether the Config2 file holds trust credentials (a grant set or a legacy
// list), read afresh. The caller holds the storage lock.
zvk_common::Result<bool> trust_credentials_exist() {
  auto stored = cfg::read_stored_trust_grants();
  // A file that cannot be read is an error, not an absence of credentials; otherwise a change
  // could go ahead without clearing grants.
  if (!stored) return std::unexpected(stored.error());
  return !stored->grants.empty() || !stored->legacy.empty();
}

// The pattern shared by the password and the salt change.
template <class R>
zvk_common::Result<R> change_scope_secret(bool changed, const std::function<bool()>& still_changes,
                                          const std::function<R()>& write) {
  // A void write has no value to convert into a Result, so that case returns an empty success.
  auto run_write = [&]() -> zvk_common::Result<R> {
    if constexpr (std::is_void_v<R>) {
      write();
      return {};
    } else {
      return write();
    }
  };
  // A trial run while nothing has been altered: if credentials exist but their scope cannot be
  // computed, the change stops here with the grants intact.
  if (changed) {
    bool exist = false;
    {
      auto guard = td::lock_trusted_device_storage();
      if (!guard) return std::unexpected(error_of(guard.error()));
      auto present = trust_credentials_exist();
      if (!present) return std::unexpected(present.error());
      exist = *present;
    }
    // Never held across the scope computation: it reads both files itself.
    if (exist) {
      if (auto scope = td::trusted_device_auth_scope(); !scope) return std::unexpected(error_of(scope.error()));
    }
  }
  // Asked again because the stored value may have moved since the caller worked out `changed`.
  // With nothing to change, the write runs and the grants stay.
  if (!still_changes()) return run_write();

  auto guard = td::lock_trusted_device_storage();
  if (!guard) return std::unexpected(error_of(guard.error()));
  // The lock was free since the first look, so grants may have come or gone.
  auto present = trust_credentials_exist();
  if (!present) return std::unexpected(present.error());
  if (!*present) return run_write();

  // Every grant goes before the secret changes; the fresh set is bound to it.
  td::Grants grants;
  if (auto r = td::reset_grants(grants, std::nullopt); !r) return std::unexpected(error_of(r.error()));
  // The cleared set reaches the disk before the secret does, so a failure further on cannot leave
  // old grants beside a new secret.
  if (auto w = td::write_trusted_device_grants(grants); !w) return std::unexpected(error_of(w.error()));
  auto result = run_write();
  auto scope = td::trusted_device_auth_scope();
  // From here on an error is returned although the write has already run.
  if (!scope) return std::unexpected(error_of(scope.error()));
  if (auto r = td::reset_grants(grants, scope->digest); !r) return std::unexpected(error_of(r.error()));
  if (auto w = td::write_trusted_device_grants(grants); !w) return std::unexpected(error_of(w.error()));
  return result;
}

}  // namespace

bool is_custom_client() { return zvk_common::config::app_name_value() != "Norvanta"; }

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Two bytes make a group of four digits: 12 ab 0f becomes "12ab 0f". The space is put before a
// digit, so none trails.
std::string public_key_fingerprint(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t digit = 0;
  for (std::uint8_t b : bytes) {
    for (int nibble : {b >> 4, b & 0x0f}) {
      if (digit != 0 && digit % 4 == 0) out += ' ';
      out += kHex[nibble];
      ++digit;
    }
  }
  return out;
}

std::optional<std::string> config_value_by_name(const std::string& name) {
  if (name == "id") return cfg::device_id();
  if (name == "salt") return cfg::salt_or_new();
  if (name == "hide_cm") {
    // Without the server's feature flag, a client under the standard name gets no value.
    if (!zvks_http::sync::server_sync_feature_flag() && !is_custom_client()) return std::nullopt;
    return bool_text(cfg::connection_window_may_hide());
  }
  if (name == "unlock-pin") return cfg::unlock_pin_value();
  if (name == "fingerprint") {
    // No fingerprint is given until the key is marked as confirmed.
    if (!cfg::key_confirmed_flag()) return std::nullopt;
    return public_key_fingerprint(cfg::device_key_pair().public_key);
  }
  if (name == "permanent-password-set") return cfg::has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") return cfg::uses_preset_password() ? "Y" : "N";
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = cfg::stored_password_and_salt();
    std::string out = storage + "\n" + salt;
    sodium_memzero(storage.data(), storage.size());
    return out;
  }
  if (name == "voice-call-input") return current_voice_call_input();
  // The chosen address comes first and may appear again among the candidates: "a" with candidates
  // a and b gives "a,a,b".
  if (name == "rendezvous_server")
    return cfg::rendezvous_server_address() + "," + joined(cfg::rendezvous_server_candidates());
  if (name == "rendezvous_servers") return joined(cfg::rendezvous_server_candidates());
  if (name == "temporary-password") return cfg::current_temporary_password();
  return std::nullopt;
}

// Predicts whether a write would change anything, without writing. A disabled change counts as
// none.
bool permanent_password_would_change(const std::string& password) {
  if (cfg::password_change_disabled()) return false;
  auto [storage, salt] = cfg::stored_password_and_salt();
  const bool stored = !storage.empty();
  sodium_memzero(storage.data(), storage.size());
  // Once a password is stored, any input counts as a change, even the same password.
  if (stored) return true;
  if (password.empty()) return false;
  // The digest's own salt: a hashed preset carries one of its own, and
  // hashing with the stored salt would make an unchanged preset look changed.
  auto current = cfg::permanent_password_digest("", salt, false);
  if (!current.digest) return true;
  cfg::Digest candidate = cfg::password_salt_sha256(password, current.salt);
  // sodium_memcmp takes the same time wherever the digests differ, and gives 0 when they are
  // equal.
  const bool differs = sodium_memcmp(candidate.data(), current.digest->data(), candidate.size()) != 0;
  sodium_memzero(candidate.data(), candidate.size());
  sodium_memzero(current.digest->data(), current.digest->size());
  return differs;
}

// The bool is the result of write_permanent_password, passed on unchanged. The lambdas may capture
// by reference because they run before this call returns.
zvk_common::Result<bool> set_permanent_password_task(const std::string& password, bool changed) {
  return change_scope_secret<bool>(
      changed, [&] { return permanent_password_would_change(password); },
      [&] { return cfg::write_permanent_password(password); });
}

// The salt is compared directly with the stored one. write_salt yields no value, so success here
// says that every step ran through.
zvk_common::Result<void> set_salt_task(const std::string& salt, bool changed) {
  return change_scope_secret<void>(
      changed, [&] { return salt != cfg::stored_password_and_salt().second; }, [&] { cfg::write_salt(salt); });
}

}  // namespace vodozarezuv::ipc
