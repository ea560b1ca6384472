#pragma once
// The certificate of one peer connection (a fresh P-256 key, self-signed) and
// the fingerprints that SDP carries in place of a certificate chain.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::webrtc::stack::dtls {

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"
  std::vector<std::uint8_t> digest;

  // The algorithm, a space, and the digest as upper-case hex pairs joined by ":".
  std::string text() const;
  bool operator==(const Fingerprint&) const = default;
};

// "sha-256 AB:CD:..." (the algorithm in any letter case, hex in either case).
Result<Fingerprint> parse_fingerprint(std::string_view text);

// The digest of a certificate's DER form with the named algorithm.
Result<Fingerprint> fingerprint_of(X509* certificate, std::string_view algorithm);

class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  // Its SHA-256 fingerprint, as the local description gives it.
  const Fingerprint& fingerprint() const { return fingerprint_; }
  std::string pem() const;

 private:
  Certificate() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  Fingerprint fingerprint_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// The text of the oldest OpenSSL error on this thread's queue (the queue is
// emptied), or "unknown error".
std::string openssl_error_text();

}  // namespace zvk_common::webrtc::stack::dtls
