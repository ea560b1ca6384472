/*
 * Turns the build settings into the one trust value the updater uses, checking the key id and
 * prefix lengths at compile time and decoding the public key on first use.
 */
#include "src/updater/release/trust.h"

#include <sodium.h>

#include <string_view>

#include "build_settings.h"

namespace vodozarezuv::updater::release {

static_assert(std::string_view(build_settings::kUpdateKeyId).size() == 17, "the update key id has 17 characters");
static_assert(std::string_view(build_settings::kUpdateSignedPrefix).size() == 28,
              "the signed-message prefix has 28 bytes");

const ReleaseTrust& builtin_release_trust() {
  // Built once, even when several threads ask first, and never destroyed, so the reference stays
  // valid for a detached thread while the process exits.
  static const ReleaseTrust& trust = *new ReleaseTrust([] {
    ReleaseTrust t;
    t.release_host = build_settings::kReleaseHost;
    t.signed_message_prefix = build_settings::kUpdateSignedPrefix;
    TrustedUpdateKey key;
    key.key_id = build_settings::kUpdateKeyId;
    key.algorithm = "ed25519";
    // The key enters the table only if it decodes to exactly 32 bytes.
    const std::string_view b64 = build_settings::kUpdatePublicKey;
    std::size_t len = 0;
    // NULL end pointer: the decoder must consume the whole text.
    if (sodium_base642bin(key.public_key.data(), key.public_key.size(), b64.data(), b64.size(), nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        len == key.public_key.size())
      t.keys.push_back(key);
    return t;
  }());
  return trust;
}

}  // namespace vodozarezuv::updater::release
