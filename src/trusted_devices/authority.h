#pragma once
// The authentication scope of the trusted-device grants: the permanent
// password, the salt, "2fa" and "enable-trusted-devices" condensed into one
// digest, computed from memory and from the configuration files, which must
// agree before any trust field is written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "src/trusted_devices/config.h"
#include "src/trusted_devices/error.h"

namespace vodozarezuv::trusted_devices {

using Digest = std::array<std::uint8_t, 32>;

struct TrustedDeviceAuthScope {
  std::string salt;
  std::string two_factor;                                  // "2fa"; "" when absent
  Digest digest{};                                         // SHA-256 of the scope text
  std::uint32_t expiration_days = kDefaultExpirationDays;  // 0 = never expire
  std::optional<Digest> password_digest;
  bool enabled = true;  // "enable-trusted-devices" is not exactly "N"

  TrustedDeviceAuthScope() = default;
  TrustedDeviceAuthScope(const TrustedDeviceAuthScope&) = default;
  TrustedDeviceAuthScope(TrustedDeviceAuthScope&&) = default;
  TrustedDeviceAuthScope& operator=(const TrustedDeviceAuthScope&) = default;
  TrustedDeviceAuthScope& operator=(TrustedDeviceAuthScope&&) = default;
  ~TrustedDeviceAuthScope();
};

// The compact JSON array [P,S,F,E] that the digest is taken of.
std::string scope_text(const std::optional<Digest>& password_digest, const std::string& salt,
                       const std::string& two_factor, bool enabled);

// The scope of one password record and option map. With unseal set a sealed
// password text is opened first (the file holds that form, memory the open one).
TrustedDeviceAuthScope compute_scope_digest(const PasswordRecord& password, StringMap options, bool unseal);

// The scope from memory, checked against the scope from the Config and
// Config2 files. Errors: "Open trusted-device authentication settings" or
// "Read trusted-device authentication settings" (with the cause), or
// "Trusted-device authentication settings are out of sync; reconnect after
// configuration sync". Takes no lock of this module.
TrustResult<TrustedDeviceAuthScope> trusted_device_auth_scope();

// Constant-time equality of two digests.
bool digests_equal(const Digest& a, const Digest& b);

}  // namespace vodozarezuv::trusted_devices
