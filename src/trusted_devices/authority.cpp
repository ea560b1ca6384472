/*
 * Works out the settings that device trust depends on and hands them out only when memory and disk
 * agree. trusted_device_auth_scope builds one scope from the running configuration and one from
 * the two settings files, both through compute_scope_digest. It then compares their digests and
 * expiry days and returns the memory scope on a match. Buffers that carried password data are
 * wiped along the way.
 */
#include "src/trusted_devices/authority.h"

#include <sodium.h>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/json/writer.h"
#include "libs/zvk_common/src/locations/locations.h"

namespace vodozarezuv::trusted_devices {

namespace cfg = zvk_common::config;

// sodium_memzero is used because a plain memset just before destruction may be optimised away.
TrustedDeviceAuthScope::~TrustedDeviceAuthScope() {
  if (password_digest) sodium_memzero(password_digest->data(), password_digest->size());
}

// sodium_memcmp takes the same time wherever the first difference lies.
bool digests_equal(const Digest& a, const Digest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

// Builds the exact text that gets hashed: a JSON array of password digest bytes or null, salt,
// two-factor value and switch, such as [null,"","",true]. Changing the order or format changes the
// digest of unchanged settings.
std::string scope_text(const std::optional<Digest>& password_digest, const std::string& salt,
                       const std::string& two_factor, bool enabled) {
  std::string out = "[";
  if (password_digest) {
    out += '[';
    for (std::size_t i = 0; i < password_digest->size(); ++i) {
      if (i) out += ',';
      zvk_common::json::append_u64(out, (*password_digest)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ',';
  zvk_common::json::append_string(out, salt);
  out += ',';
  zvk_common::json::append_string(out, two_factor);
  out += ',';
  zvk_common::json::append_bool(out, enabled);
  out += ']';
  return out;
}

TrustedDeviceAuthScope compute_scope_digest(const PasswordRecord& password, StringMap options, bool unseal) {
  TrustedDeviceAuthScope scope;
  auto pd = cfg::permanent_password_digest(password.password, password.salt, unseal);
  scope.password_digest = pd.digest;
  // The scope has its own copy by now, so this one is wiped.
  if (pd.digest) sodium_memzero(pd.digest->data(), pd.digest->size());
  scope.salt = std::move(pd.salt);
  if (auto it = options.find("2fa"); it != options.end()) scope.two_factor = it->second;
  auto sw = options.find("enable-trusted-devices");
  // Only an exact "N" turns the feature off; a missing entry, "" or "n" leaves it on.
  scope.enabled = !(sw != options.end() && sw->second == "N");
  // Not part of the hashed text, so callers must compare it separately.
  scope.expiration_days = trusted_device_expiration_days(options);
  std::string text = scope_text(scope.password_digest, scope.salt, scope.two_factor, scope.enabled);
  crypto_hash_sha256(scope.digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The text spells out the password digest in decimal, so it is wiped too.
  sodium_memzero(text.data(), text.size());
  return scope;
}

namespace {

// The whole file, or "" when it does not exist.
TrustResult<std::string> settings_file_text(const std::string& path) {
  auto text = cfg::read_owned_record_text(path);
  if (text) return std::move(*text);
  // A missing file counts as empty settings; any other read error stops the check.
  if (text.error().not_found()) return std::string();
  return trust_fail("Open trusted-device authentication settings", {text.error().io.text()});
}

}  // namespace

TrustResult<TrustedDeviceAuthScope> trusted_device_auth_scope() {
  TrustedDeviceAuthScope memory;
  {
    cfg::Config snapshot = cfg::config_snapshot();
    PasswordRecord pw = read_password_record(snapshot);
    // Can be wiped only after read_password_record has taken what it needs.
    sodium_memzero(snapshot.password.data(), snapshot.password.size());
    memory = compute_scope_digest(pw, cfg::effective_options(), false);
  }

  auto options_text = settings_file_text(cfg::config_file_for_suffix("2"));
  if (!options_text) return std::unexpected(options_text.error());
  auto file_options = read_options_record(*options_text);
  if (!file_options) return trust_fail("Read trusted-device authentication settings", {file_options.error()});

  auto password_text = settings_file_text(cfg::config_file_for_suffix(""));
  if (!password_text) return std::unexpected(password_text.error());
  auto file_password = read_password_record(*password_text);
  // Wiped before the result is tested, so a parse failure does not skip it.
  sodium_memzero(password_text->data(), password_text->size());
  if (!file_password) return trust_fail("Read trusted-device authentication settings", {file_password.error()});

  TrustedDeviceAuthScope file =
      compute_scope_digest(*file_password, overlay_option_map(std::move(*file_options)), true);
  // Equal digests are not enough: the same password with 30 days in memory and 90 on disk still
  // fails.
  if (digests_equal(memory.digest, file.digest) && memory.expiration_days == file.expiration_days) return memory;
  return trust_fail("Trusted-device authentication settings are out of sync; reconnect after configuration sync");
}

}  // namespace vodozarezuv::trusted_devices
