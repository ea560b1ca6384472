/*
 * Builds TLS client configurations and installs them on OpenSSL contexts or single connections.
 * Whether a configuration holds a certificate store decides its mode: with one, the peer is
 * verified against it; without one, verification is off. The platform configuration is made by
 * reading the system's PEM file, filling a store from it and handing that store to a validating
 * configuration. Store references are counted, so each owner takes and frees its own.
 */
#include "libs/platform/apple/tls/platform_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "libs/platform/posix/os_error.h"

namespace platform::apple {
namespace {

// Reports the oldest queued error and clears the rest, so that leftovers are not blamed on a later
// call. Calling it consumes the queue.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// Takes its own reference, so the caller still has to free the one it holds. The store must not be
// null.
std::shared_ptr<const TlsClientConfig> TlsClientConfig::validating(X509_STORE* store) {
  auto config = std::shared_ptr<TlsClientConfig>(new TlsClientConfig());
  X509_STORE_up_ref(store);
  config->store_ = store;
  return config;
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::accept_any(std::string sigalgs) {
  auto config = std::shared_ptr<TlsClientConfig>(new TlsClientConfig());
  config->sigalgs_ = std::move(sigalgs);
  return config;
}

TlsClientConfig::~TlsClientConfig() {
  if (store_) X509_STORE_free(store_);
}

bool TlsClientConfig::apply(SSL_CTX* ctx) const {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  // A signature list that OpenSSL rejects does not fail the call: the previous setting stays and
  // the error is removed from the queue.
  if (!sigalgs_.empty() && SSL_CTX_set1_sigalgs_list(ctx, sigalgs_.c_str()) != 1) ERR_clear_error();
  if (!store_) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  // SSL_CTX_set_cert_store takes over a reference. Without this extra one, freeing the context
  // would release the reference that the destructor frees again.
  X509_STORE_up_ref(store_);
  SSL_CTX_set_cert_store(ctx, store_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

// Parsing the name as an IP literal settles two things: whether SNI is sent, and whether the
// certificate is matched by address or by host name. The parsed value must be freed on each path
// out.
bool TlsClientConfig::apply(SSL* ssl, const std::string& server_name) const {
  if (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) return false;
  if (!sigalgs_.empty() && SSL_set1_sigalgs_list(ssl, sigalgs_.c_str()) != 1) ERR_clear_error();
  // SNI carries names only, never IP literals.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(server_name.c_str());
  if (!ip && !server_name.empty() && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) return false;
  if (!store_) {
    if (ip) ASN1_OCTET_STRING_free(ip);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  // Unlike the context call, this one takes its own reference, so no up_ref is needed.
  if (SSL_set1_verify_cert_store(ssl, store_) != 1) {
    if (ip) ASN1_OCTET_STRING_free(ip);
    return false;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1
               : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size()) == 1;
  if (ip) ASN1_OCTET_STRING_free(ip);
  if (!ok) return false;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return true;
}

SystemRoots load_system_trusted_roots() {
  SystemRoots roots;
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset.
  std::string path = env && *env ? env : X509_get_default_cert_file();
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    // Saved first, because the calls that follow may change errno.
    int err = errno;
    ERR_clear_error();
    roots.errors.push_back("could not open " + path + ": " + platform::os_error_message(err));
    return roots;
  }
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert) {
      roots.certificates.emplace_back(cert);
      continue;
    }
    // Only peeks, so that openssl_error_text can still fetch the error if this is not the end of
    // the file.
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();  // the end of the file
      break;
    }
    // Reading stops at the first bad entry, but the certificates before it are kept and returned
    // with the error.
    roots.errors.push_back("bad certificate in " + path + ": " + openssl_error_text());
    break;
  }
  BIO_free(bio);
  return roots;
}

std::expected<TlsClientConfigPtr, std::string> platform_tls_client_config(bool accept_invalid) {
  if (accept_invalid) return TlsClientConfig::accept_any();
  SystemRoots roots = load_system_trusted_roots();
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected("cannot create a certificate store: " + openssl_error_text());
  int added = 0;
  for (const auto& cert : roots.certificates) {
    // The store takes its own reference to the certificate, so roots may be destroyed when this
    // function returns.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    ERR_clear_error();  // a duplicate is not a failure
  }
  // Fails only when nothing was added: ten good certificates followed by a bad one still give a
  // configuration with ten anchors, and the read error is not reported.
  if (added == 0) {
    X509_STORE_free(store);
    std::string why = roots.errors.empty() ? "no trusted root certificates" : roots.errors.front();
    return std::unexpected("no trust anchors: " + why);
  }
  auto config = TlsClientConfig::validating(store);
  // Drops the creator's reference; the configuration's own keeps the store alive.
  X509_STORE_free(store);
  return config;
}

}  // namespace platform::apple
