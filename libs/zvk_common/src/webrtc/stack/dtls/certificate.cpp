/*
 * Makes the self-signed certificate for a connection and converts between certificate digests and
 * their text form. Generation builds a key, fills in and signs an X.509 certificate around it,
 * then digests the result once and keeps that fingerprint with it. Parsing and digesting share one
 * table of algorithm names and lower-case the name first, so fingerprints from either path compare
 * equal field by field. OpenSSL failures are turned into error results through the thread's error
 * queue.
 */
#include "libs/zvk_common/src/webrtc/stack/dtls/certificate.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

namespace zvk_common::webrtc::stack::dtls {
namespace {

// Matches lower-case names only, so callers pass the name through lower() first. Null means an
// unsupported algorithm.
const EVP_MD* digest_named(std::string_view name) {
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  // Drops the remaining entries too, so that they can't be reported as the cause of a later
  // failure.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string Fingerprint::text() const {
  std::string out = algorithm + " ";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

Result<Fingerprint> parse_fingerprint(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return fail("invalid DTLS fingerprint: " + std::string(text));
  Fingerprint f;
  f.algorithm = lower(text.substr(0, space));
  const EVP_MD* md = digest_named(f.algorithm);
  if (!md) return fail("unsupported DTLS fingerprint algorithm: " + std::string(text.substr(0, space)));
  std::string_view hex = text.substr(space + 1);
  // Each step covers two digits and the separator after them. For "AB:CD" (size 5), i = 0 needs a
  // ':' at index 2, and i = 3 ends exactly at 5 and needs none. "AB:C" fails at i = 3, because 5
  // is past its size of 4.
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 > hex.size() || (i + 2 < hex.size() && hex[i + 2] != ':'))
      return fail("invalid DTLS fingerprint: " + std::string(text));
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid DTLS fingerprint: " + std::string(text));
    f.digest.push_back(std::uint8_t(hi << 4 | lo));
  }
  // The length has to fit the named algorithm: sha-256 needs 32 bytes, so a well-formed but
  // shorter digest is refused.
  if (f.digest.size() != std::size_t(EVP_MD_get_size(md)))
    return fail("invalid DTLS fingerprint: " + std::string(text));
  return f;
}

Result<Fingerprint> fingerprint_of(X509* certificate, std::string_view algorithm) {
  Fingerprint f;
  f.algorithm = lower(algorithm);
  const EVP_MD* md = digest_named(f.algorithm);
  if (!md) return fail("unsupported DTLS fingerprint algorithm: " + std::string(algorithm));
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(certificate, md, buf, &n) != 1) return fail("cannot digest the certificate: " + openssl_error_text());
  f.digest.assign(buf, buf + n);
  return f;
}

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  // The object owns the key and certificate from the moment they are assigned, so each early
  // return below frees what was made so far through the destructor, which accepts null pointers.
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return fail("cannot make a DTLS key: " + openssl_error_text());
  c->cert_ = X509_new();
  if (!c->cert_) return fail("cannot make a DTLS certificate: " + openssl_error_text());
  // X.509 numbers its versions from zero, so 2 means version 3.
  X509_set_version(c->cert_, 2);
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("no randomness for a DTLS certificate");
  // With the top bit clear the number stays below 2^63, so its DER form fits eight bytes without a
  // leading zero.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  // Freed before the check so that both outcomes release it; BN_free accepts null.
  BN_free(bn);
  if (!sn) return fail("cannot make a DTLS certificate: " + openssl_error_text());
  X509_set_serialNumber(c->cert_, sn);
  ASN1_INTEGER_free(sn);
  // A day back allows for a peer whose clock is behind; the certificate lives
  // only as long as its peer connection.
  X509_gmtime_adj(X509_getm_notBefore(c->cert_), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c->cert_), 30L * 86400);
  // This name still belongs to the certificate and must not be freed here. Setting a copy of it as
  // the issuer makes subject and issuer equal, as a self-signed certificate needs.
  X509_NAME* name = X509_get_subject_name(c->cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(c->cert_, name);
  // Signing comes after all the fields are set, because the signature covers them and a later
  // change would invalidate it.
  if (X509_set_pubkey(c->cert_, c->key_) != 1 || X509_sign(c->cert_, c->key_, EVP_sha256()) <= 0)
    return fail("cannot sign the DTLS certificate: " + openssl_error_text());
  // The digest covers the whole DER form including the signature, so it can only be taken once the
  // certificate is signed.
  auto f = fingerprint_of(c->cert_, "sha-256");
  if (!f) return std::unexpected(f.error());
  c->fingerprint_ = std::move(*f);
  return std::shared_ptr<const Certificate>(std::move(c));
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);  // OpenSSL clears the private key as it frees it
}

std::string Certificate::pem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert_);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}

}  // namespace zvk_common::webrtc::stack::dtls
