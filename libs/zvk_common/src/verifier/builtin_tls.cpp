/*
 * Builds a TLS client configuration. With accept_invalid it returns an accept-anything
 * configuration before any root is touched; otherwise it fills a new X509_STORE from the embedded
 * roots, then from the system's, and hands it to a validating configuration. The parsed embedded
 * roots are shared by the whole process, while a store belongs to one call. System roots that fail
 * to load or to be added are logged or counted, not fatal.
 */
#include "libs/zvk_common/src/verifier/builtin_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::verifier {
namespace {

constexpr unsigned char kPublicRootsPem[] = {
#include "public_roots.inc"
};

// The thirteen signature schemes of TLS 1.2 and 1.3, announced while any
// certificate is accepted.
constexpr const char* kAllSignatureSchemes =
    "RSA+SHA1:RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA1:ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

// The embedded roots are constant data: parsed once, shared by every store.
const std::vector<platform::apple::X509Ptr>& public_roots() {
  // The vector is never freed, so it stays usable during static destruction, and the language runs
  // this initialiser once even when first callers race.
  static const auto& roots = *new std::vector<platform::apple::X509Ptr>([] {
    std::vector<platform::apple::X509Ptr> out;
    BIO* bio = BIO_new_mem_buf(kPublicRootsPem, sizeof kPublicRootsPem);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert);
    // The loop ends on a null certificate, which leaves an error on this thread's OpenSSL queue
    // even at the normal end of the data.
    ERR_clear_error();
    BIO_free(bio);
    return out;
  }());
  return roots;
}

// Items a and b become ["a", "b"]; an empty list becomes [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

}  // namespace

std::size_t builtin_public_root_count() { return public_roots().size(); }

Result<TlsClientConfigPtr> builtin_tls_client_config(bool accept_invalid) {
  using platform::apple::TlsClientConfig;
  if (accept_invalid) return TlsClientConfig::accept_any(kAllSignatureSchemes);

  X509_STORE* store = X509_STORE_new();
  if (!store) return fail("cannot create a certificate store");
  int anchors = 0;
  for (const auto& cert : public_roots()) anchors += X509_STORE_add_cert(store, cert.get()) == 1;
  ERR_clear_error();

  auto system = platform::apple::load_system_trusted_roots();
  if (!system.errors.empty())
    LOG_WARN("zvk_common::verifier", "native root CA certificate loading errors: {}", debug_list(system.errors));
  int valid = 0, invalid = 0;
  for (const auto& cert : system.certificates) {
    // The public set and the system set overlap; a duplicate is not invalid.
    if (X509_STORE_add_cert(store, cert.get()) == 1) {
      ++valid;
    } else if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      ++valid;
    } else {
      ++invalid;
    }
    ERR_clear_error();
  }
  LOG_DEBUG("zvk_common::verifier", "root store: builtin={} system_valid={} system_invalid={}", anchors, valid,
            invalid);
  // One root from either source is enough: 0 embedded and 3 system roots go on, 0 and 0 fail.
  if (anchors + valid == 0) {
    X509_STORE_free(store);
    return fail("no root certificates to verify server certificates against");
  }
  auto config = TlsClientConfig::validating(store);
  X509_STORE_free(store);
  return config;
}

}  // namespace zvk_common::verifier
