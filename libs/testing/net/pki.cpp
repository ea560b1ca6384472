/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files for the test
 * servers. make_cert() builds every certificate here: TestCa makes its root with it, issue() signs
 * a server certificate with that root, and self_signed() lets the certificate's own key sign. A
 * failed check throws.
 */
#include "libs/testing/net/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace zvk_testing::pki {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

// ctx names issuer and subject, from which the key identifier extensions are computed.
// X509_add_ext stores a copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuer_key (issuer null: self-signed).
X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                const CertSpec* spec) {
  // The counter keeps serials apart for certificates made within the same second.
  static long serial = 1;
  X509* cert = X509_new();
  // Versions count from 0, so 2 is X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(std::time(nullptr)));
  if (spec && spec->expired) {
    // Valid from three days ago until one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3 * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), -86400L);
  } else {
    // Starts an hour back, so a checker whose clock is slightly slow still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 86400L);
  }
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert;
  // Must follow the subject's entry: for a self-signed certificate signer is cert itself, and its
  // name is copied now.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // spec must not be null in this branch, as the alternative names come from it.
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    // Appended piece by piece: g++ 12 at -O3 warns about "..." + string&&.
    for (const auto& d : spec->dns) san.append(san.empty() ? "" : ",").append("DNS:").append(d);
    for (const auto& i : spec->ips) san.append(san.empty() ? "" : ",").append("IP:").append(i);
    if (!san.empty()) add_ext(cert, signer, NID_subject_alt_name, san);
  }
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  // Copied from the subject key identifier of the issuer's certificate, which got one in its own
  // make_cert() call.
  if (issuer) add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  // Last, since the signature covers all that was set before.
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open cert file");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  // No cipher is given: the key is stored unencrypted, so a server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCa::TestCa(std::string dir, std::string name) : impl_(new Impl), dir_(std::move(dir)) {
  impl_->key = new_key();
  impl_->cert = make_cert(impl_->key, name + " Test Root", nullptr, nullptr, true, nullptr);
  ca_file_ = dir_ + "/" + name + "-ca.pem";
  write_cert(ca_file_, impl_->cert);
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

// The directory must exist already. A file_stem used again overwrites the earlier pair.
ServerCert TestCa::issue(const std::string& file_stem, const CertSpec& spec) const {
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, spec.common_name, impl_->cert, impl_->key, false, &spec);
  ServerCert out{dir_ + "/" + file_stem + ".crt", dir_ + "/" + file_stem + ".key"};
  write_cert(out.cert_file, cert);
  write_key(out.key_file, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

ServerCert self_signed(const std::string& dir, const std::string& file_stem, const CertSpec& spec) {
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, spec.common_name, nullptr, nullptr, false, &spec);
  ServerCert out{dir + "/" + file_stem + ".crt", dir + "/" + file_stem + ".key"};
  write_cert(out.cert_file, cert);
  write_key(out.key_file, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace zvk_testing::pki
