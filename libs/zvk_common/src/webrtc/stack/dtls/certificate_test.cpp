/*
 * Checks certificate generation and the fingerprint text against an independent witness, the
 * openssl command-line tool, and then against the parser. The first test writes a generated
 * certificate to a temporary PEM file and compares the tool's digest with ours, so it needs
 * /usr/bin/openssl. The second formats, parses and compares a digest for each supported algorithm,
 * then feeds in malformed text.
 */
#include "libs/zvk_common/src/webrtc/stack/dtls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <regex>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/testing.h"

namespace zvk_common::webrtc::stack::dtls {
namespace {

TEST(Certificate, FingerprintEqualsOpenSslsAndEachConnectionGetsItsOwn) {
  auto a = Certificate::generate();
  auto b = Certificate::generate();
  ASSERT_TRUE(a && b);
  const std::string text = (*a)->fingerprint().text();
  // A SHA-256 digest has 32 bytes: 31 pairs with a colon and a last one without.
  EXPECT_TRUE(std::regex_match(text, std::regex("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << text;
  EXPECT_NE(text, (*b)->fingerprint().text());
  EXPECT_EQ(EVP_PKEY_get_bits((*a)->key()), 256);

  zvk_testing::TempDir dir;
  zvk_testing::write_file(dir / "cert.pem", (*a)->pem());
  auto out = platform::run_process("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", dir / "cert.pem"},
                                   std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->exit_status, 0) << out->err;
  // "sha256 Fingerprint=AB:CD:..."
  auto eq = out->out.find('=');
  ASSERT_NE(eq, std::string::npos) << out->out;
  // Keeps only what follows the '=', since the tool's label differs from the SDP algorithm name
  // that is put in front below.
  std::string theirs = out->out.substr(eq + 1);
  while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
  EXPECT_EQ("sha-256 " + theirs, text);
}

TEST(Fingerprint, ParsesEveryAlgorithmAndRefusesBadText) {
  auto c = Certificate::generate();
  ASSERT_TRUE(c);
  for (const char* alg : {"sha-1", "sha-224", "sha-256", "sha-384", "sha-512"}) {
    auto f = fingerprint_of((*c)->x509(), alg);
    ASSERT_TRUE(f) << alg;
    auto back = parse_fingerprint(f->text());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, *f);
    // Letter case does not matter on the way in.
    std::string lowered = f->text();
    for (char& ch : lowered) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    std::string upper_alg = lowered;
    // Only the part before the space is raised, which leaves an upper-case algorithm with
    // lower-case hex, the reverse of what text() writes.
    for (std::size_t i = 0; i < upper_alg.find(' '); ++i) upper_alg[i] = char(std::toupper(static_cast<unsigned char>(upper_alg[i])));
    EXPECT_EQ(*parse_fingerprint(upper_alg), *f);
  }
  // In order: no space, an unknown algorithm, two bytes where 32 are needed, digits that are not
  // hex, a twentieth byte with one digit, and the right length with the wrong separator.
  const char* bad[] = {"sha-256", "md5 AB:CD", "sha-256 AB:CD", "sha-256 ZZ" , "sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:3",
                       "sha-1 00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-00-11-22-33"};
  for (const char* t : bad) EXPECT_FALSE(parse_fingerprint(t)) << t;
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::dtls
