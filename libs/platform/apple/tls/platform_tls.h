#pragma once
// TLS client configurations in OpenSSL terms, and our stand-in for the
// platform TLS: it trusts the roots that the operating system trusts for TLS
// servers and nothing else. On this machine those are the PEM file named by
// SSL_CERT_FILE, else OpenSSL's default certificate file, read on every call.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::apple {

// One client configuration, shared by the connections that use it.
class TlsClientConfig {
 public:
  // Validates against the store (takes one reference of it).
  static std::shared_ptr<const TlsClientConfig> validating(X509_STORE* store);
  // Accepts every certificate; sigalgs (OpenSSL list text) is announced when
  // not empty.
  static std::shared_ptr<const TlsClientConfig> accept_any(std::string sigalgs = {});

  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  bool verifies() const { return store_ != nullptr; }
  // The trust anchors (null when accepting everything).
  X509_STORE* store() const { return store_; }

  // Installs protocol floor, trust store and verification mode on a context
  // that the caller (for example the HTTP client) makes its connections from.
  bool apply(SSL_CTX* ctx) const;
  // The same for one connection, plus the server name (SNI and, when
  // validating, the host or IP the certificate must be valid for).
  bool apply(SSL* ssl, const std::string& server_name) const;

 private:
  TlsClientConfig() = default;
  X509_STORE* store_ = nullptr;
  std::string sigalgs_;
};

using TlsClientConfigPtr = std::shared_ptr<const TlsClientConfig>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct SystemRoots {
  std::vector<X509Ptr> certificates;
  std::vector<std::string> errors;  // what could not be read
};

// The roots the system trusts for TLS servers, read afresh.
SystemRoots load_system_trusted_roots();

// The platform TLS: system roots only; accept_invalid turns every check off.
// The error is the platform's text.
std::expected<TlsClientConfigPtr, std::string> platform_tls_client_config(bool accept_invalid);

}  // namespace platform::apple
