#include "libs/testing/release_server/signing.h"

#include <stdexcept>

namespace vodozarezuv::updater::release_server {

TestSigner::TestSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  crypto_sign_keypair(public_key.data(), secret_key.data());
}

TestSigner::~TestSigner() { sodium_memzero(secret_key.data(), secret_key.size()); }

std::string TestSigner::sign(std::string_view prefix, std::string_view message) const {
  std::string signed_text = std::string(prefix) + std::string(message);
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                       secret_key.data());
  return sig;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string signature_file(std::string_view key_id, std::string_view signature_bytes) {
  return R"({"schema_version":1,"algorithm":"ed25519","key_id":")" + std::string(key_id) + R"(","signature":")" +
         base64(signature_bytes) + "\"}";
}

release::ReleaseTrust test_trust(const std::string& host, const std::string& key_id, const TestSigner& signer,
                                 const std::string& prefix) {
  release::ReleaseTrust t;
  t.release_host = host;
  t.signed_message_prefix = prefix;
  release::TrustedUpdateKey key;
  key.key_id = key_id;
  key.algorithm = "ed25519";
  std::copy(signer.public_key.begin(), signer.public_key.end(), key.public_key.begin());
  t.keys.push_back(key);
  return t;
}

}  // namespace vodozarezuv::updater::release_server
