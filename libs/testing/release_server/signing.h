#pragma once
// Test signing of release metadata: a fresh key pair per test and the
// signature file that a release signer would publish.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "src/updater/release/trust.h"

namespace vodozarezuv::updater::release_server {

struct TestSigner {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The 64 signature bytes over prefix + message.
  std::string sign(std::string_view prefix, std::string_view message) const;
};

// Standard padded Base64.
std::string base64(std::string_view bytes);

// {"schema_version":1,"algorithm":"ed25519","key_id":...,"signature":...}
std::string signature_file(std::string_view key_id, std::string_view signature_bytes);

// A trust value for tests: the host, one key of the signer, the prefix.
release::ReleaseTrust test_trust(const std::string& host, const std::string& key_id, const TestSigner& signer,
                                 const std::string& prefix);

}  // namespace vodozarezuv::updater::release_server
