/*
 * Checks the configurations by real TLS handshakes against local servers whose certificates come
 * from a temporary CA. The tests steer the system's trusted roots through SSL_CERT_FILE, which has
 * to be set before a configuration is built because the roots are read during that call. One test
 * compares accepted and refused certificates across three configurations, the other covers a
 * system store that is missing or partly broken.
 */
#include "libs/zvk_common/src/verifier/builtin_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/testing/net/http_server.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"

namespace zvk_common::verifier {
namespace {

using zvk_testing::http::TestHttpServer;
using zvk_testing::pki::CertSpec;

// One TLS handshake with the configuration applied to the connection, the
// way the transports that drive OpenSSL themselves use it.
bool handshake(const platform::apple::TlsClientConfig& config, std::uint16_t port, const std::string& name) {
  // The socket stays owned by this function: SSL_set_fd attaches it without taking over the close,
  // so it is closed separately after SSL_free.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  bool ok = config.apply(ssl, name);
  SSL_set_fd(ssl, fd);
  // The handshake is tried only if the configuration could be applied; a refused certificate makes
  // SSL_connect return something other than 1.
  ok = ok && SSL_connect(ssl) == 1;
  // Refused handshakes are expected here, and their errors would otherwise stay on the thread's
  // queue for the next OpenSSL call.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

// The CA is optional so that it can be created in SetUp, after the network requirement. It is
// declared after the directory it is given, so it is destroyed first.
class BuiltinTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_PRIVATE_NETWORK();
    ca_.emplace(dir_.path(), "Admin");
  }
  zvk_testing::TempDir dir_;
  std::optional<zvk_testing::pki::TestCa> ca_;
};

TEST_F(BuiltinTlsTest, ValidatesNameIssuerAndValidity) {
  // Clearing the IPs leaves wrong.example as the certificate's one name, so a connection to
  // localhost must fail on the name alone.
  CertSpec other;
  other.dns = {"wrong.example"};
  other.ips = {};
  CertSpec expired;
  expired.expired = true;
  TestHttpServer good(ca_->issue("good", CertSpec{}));
  TestHttpServer wrong_host(ca_->issue("wrong", other));
  TestHttpServer old(ca_->issue("old", expired));
  TestHttpServer self(zvk_testing::pki::self_signed(dir_.path(), "self", CertSpec{}));
  // The CA chains only through the roots the system was told to trust.
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", ca_->ca_file());

  auto validating = builtin_tls_client_config(false);
  ASSERT_TRUE(validating) << validating.error().message;
  auto platform = platform::apple::platform_tls_client_config(false);
  ASSERT_TRUE(platform) << platform.error();
  auto any = builtin_tls_client_config(true);
  ASSERT_TRUE(any);
  EXPECT_FALSE((*any)->verifies());

  struct Case {
    const char* what;
    const TestHttpServer& server;
    const char* name;
    bool valid;
  } cases[] = {
      {"good by name", good, "localhost", true},    {"good by IP", good, "127.0.0.1", true},
      {"good, other name", good, "other.example", false}, {"wrong host", wrong_host, "localhost", false},
      {"expired", old, "localhost", false},          {"self-signed", self, "localhost", false},
  };
  // Six cases with three handshakes each: the built-in and the platform configuration must agree
  // with the table, while the accepting one must succeed even where the table says false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handshake(**validating, c.server.port(), c.name), c.valid);
    EXPECT_EQ(handshake(**platform, c.server.port(), c.name), c.valid);
    EXPECT_TRUE(handshake(**any, c.server.port(), c.name));
  }
}

TEST_F(BuiltinTlsTest, UnreadableSystemStoreLeavesTheEmbeddedRoots) {
  TestHttpServer good(ca_->issue("good", CertSpec{}));
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", dir_ / "absent.pem");
  log::Capture capture;
  auto config = builtin_tls_client_config(false);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE((*config)->verifies());
  EXPECT_GT(builtin_public_root_count(), 100u);
  EXPECT_EQ(capture.count("native root CA certificate loading errors: [\"could not open " + (dir_ / "absent.pem")), 1u);
  // The test CA is not among the public roots.
  EXPECT_FALSE(handshake(**config, good.port(), "localhost"));

  // A store with a broken entry still yields what could be read.
  zvk_testing::write_file(dir_ / "mixed.pem", zvk_testing::read_file(ca_->ca_file()) +
                                                  "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  zvk_testing::ScopedEnv mixed("SSL_CERT_FILE", dir_ / "mixed.pem");
  // Drops the messages of the first call, so that the next check can match only what the second
  // call logs.
  capture.clear();
  auto partial = builtin_tls_client_config(false);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(capture.contains("native root CA certificate loading errors: [\"bad certificate in "));
  // The same server was refused above, so success shows that the CA was taken from the readable
  // part of the mixed file.
  EXPECT_TRUE(handshake(**partial, good.port(), "localhost"));
}

}  // namespace
}  // namespace zvk_common::verifier
