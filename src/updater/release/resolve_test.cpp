/*
 * Runs the signed-release lookup end to end against a real TLS server on loopback. The fixture
 * issues a certificate for the release host from a test CA, points the client's name lookup at the
 * server and builds a trust value from a test signing key. Each test then sets routes, asks for a
 * release or one companion file, and checks the result or the exact error text. Several also read
 * the server's request list, which shows what the client asked for and in which order.
 */
#include "src/updater/release/resolve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "src/updater/release/address.h"
#include "libs/testing/release_server/release_server.h"
#include "libs/testing/release_server/signing.h"

namespace vodozarezuv::updater::release {
namespace {

using release_server::ReleaseServer;
using release_server::Route;

// The certificate, the connect-to entry, the trust value and every address below have to carry
// this same name, or lookups fail for a reason no test is about.
constexpr const char* kHost = "releases.test";
constexpr const char* kKeyId = "test-key-00000001";
// Has 28 bytes with its line feed, and the key id above has 17 characters: the same lengths that
// the built-in trust demands of its own settings.
constexpr const char* kPrefix = "test-release-metadata-sig-1\n";
// The tag address handed to the resolver. Its companion files are looked for under kDir, where
// "releases/tag" has become "releases/download", so the routes set there also test that
// derivation.
const std::string kTag = "https://releases.test/norvanta/norvanta/releases/tag/v1.2.3";
const std::string kDir = "/norvanta/norvanta/releases/download/v1.2.3/";

// The address list is emptied so that the certificate is valid for the host name alone, although
// the connection really goes to 127.0.0.1.
zvk_testing::pki::CertSpec host_cert() {
  zvk_testing::pki::CertSpec spec;
  spec.common_name = kHost;
  spec.dns = {kHost};
  spec.ips = {};
  return spec;
}

// The release host on loopback in a private network, reached by its name
// and trusted through the test CA only.
class SignedRelease : public ::testing::Test {
 protected:
  // The order matters: the CA has to exist before SSL_CERT_FILE can name its file, and the server
  // needs a certificate from that CA. The TLS choice cache is process-wide, so it is cleared to
  // keep one test's entry from steering the next.
  void SetUp() override {
    ZVK_REQUIRE_PRIVATE_NETWORK();
    ca_.emplace(dir_.path(), "release");
    cert_env_.emplace("SSL_CERT_FILE", ca_->ca_file());
    zvk_common::tls::clear_tls_choice_cache();
    server_.emplace(ca_->issue("releases", host_cert()));
    options_.connect_to = {server_->connect_to(kHost)};
  }

  // Size and digest are computed from the body, so a test that downloads the image must serve
  // exactly these bytes. Tests that stop at the metadata pass a one-byte body.
  std::string metadata(const std::string& body) const {
    return R"({"schema_version":1,"app":"norvanta","package_id":"norvanta","version":"1.2.3","release_id":"v1.2.3",)"
           R"("published_at":"2026-01-02T03:04:05Z","signature_key_id":")" +
           std::string(kKeyId) + R"(","artifacts":[{"platform":"macos","arch":"aarch64","format":"dmg","url":"https://releases.test)" +
           kDir + R"(Norvanta.dmg","file_name":"Norvanta.dmg","size":)" + std::to_string(body.size()) +
           R"(,"sha256":")" + sha256(body) + "\"}]}";
  }
  // Gives 64 lower-case digits, two for each of the 32 bytes. The zero padding matters: byte 10
  // must become "0a", not "a".
  static std::string sha256(const std::string& data) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string hex;
    for (unsigned char c : d) hex += fmt::format("{:02x}", c);
    return hex;
  }
  // Serves one text and signs another. A valid release passes the same string twice; different
  // strings give a well-formed signature that does not belong to the served bytes.
  void publish(const std::string& meta, const std::string& signed_bytes) {
    server_->set(kDir + "norvanta-update.json", Route::ok(meta));
    server_->set(kDir + "norvanta-update.json.sig",
                 Route::ok(release_server::signature_file(kKeyId, signer_.sign(kPrefix, signed_bytes))));
  }
  ReleaseResult<VerifiedUpdate> resolve(const std::string& tag = kTag) {
    return resolve_signed_update(tag, this_machine_artifact(), trust_, options_);
  }

  zvk_testing::TempHome home_;
  zvk_testing::TempDir dir_;
  std::optional<zvk_testing::pki::TestCa> ca_;
  std::optional<zvk_testing::ScopedEnv> cert_env_;
  // Optional because its certificate exists only after SetUp has made the CA. Members are
  // destroyed in reverse order, so the server stops before the CA, the environment setting and the
  // temporary directory go away.
  std::optional<ReleaseServer> server_;
  download::StrictClientOptions options_;
  release_server::TestSigner signer_;
  // Built from signer_, which therefore has to be declared before it.
  ReleaseTrust trust_ = release_server::test_trust(kHost, kKeyId, signer_, kPrefix);
};

TEST_F(SignedRelease, TagAddressToVerifiedDownload) {
  const std::string image(40000, 'i');
  const std::string meta = metadata(image);
  publish(meta, meta);
  server_->set(kDir + "Norvanta.dmg", Route::ok(image));

  // The trailing slash must not change which release is found.
  auto update = resolve(kTag + "/");
  ASSERT_TRUE(update) << update.error().full_text();
  EXPECT_EQ(update->version, "1.2.3");
  EXPECT_EQ(update->url, "https://releases.test" + kDir + "Norvanta.dmg");
  EXPECT_TRUE(check_update_url_allowlist(update->url, trust_));

  auto file = download::download_update_artifact(update->url, update->file_name, update->size, update->sha256,
                                                 options_);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(zvk_testing::read_file(file->target), image);
  // The download leaves its directory to the caller, who has to delete it.
  std::filesystem::remove_all(file->directory);

  // Comparing the whole list fixes both order and number: metadata, signature, image, each fetched
  // once.
  std::vector<std::string> gets;
  for (const auto& r : server_->requests())
    if (r.starts_with("GET ")) gets.push_back(r);
  EXPECT_EQ(gets, (std::vector<std::string>{"GET " + kDir + "norvanta-update.json",
                                            "GET " + kDir + "norvanta-update.json.sig",
                                            "GET " + kDir + "Norvanta.dmg"}));
}

TEST_F(SignedRelease, ServedMetadataMustBeTheSignedBytes) {
  const std::string meta = metadata("x");
  std::string spaced = meta;
  // A space after the opening brace leaves the JSON meaning the same, so only a check over the
  // exact bytes can refuse it.
  spaced.insert(1, " ");
  publish(spaced, meta);
  auto update = resolve();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message, "invalid update metadata signature");
}

TEST_F(SignedRelease, SidecarStatusAndSizeLimits) {
  const std::string url = "https://releases.test/sidecar";
  // The limit is inclusive: 1048576 bytes pass and 1048577 fail.
  server_->set("/sidecar", Route::ok(std::string(kSidecarSizeLimit, 'a')));
  auto body = fetch_update_sidecar(url, options_);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->size(), kSidecarSizeLimit);

  server_->set("/sidecar", Route::ok(std::string(kSidecarSizeLimit + 1, 'a')));
  body = fetch_update_sidecar(url, options_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "Update metadata sidecar exceeds maximum allowed size of 1048576 bytes");

  server_->set("/sidecar", Route::ok(std::string(64 << 20, 'a')));  // cut off, never held whole
  body = fetch_update_sidecar(url, options_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "Update metadata sidecar exceeds maximum allowed size of 1048576 bytes");

  Route teapot = Route::ok("short and stout");
  teapot.status = 418;
  server_->set("/sidecar", teapot);
  body = fetch_update_sidecar(url, options_);
  ASSERT_FALSE(body);
  // The server sends the reason "Other" for 418, so the expected phrase has to come from the
  // client's own table and not from the wire. The same goes for 599 below.
  EXPECT_EQ(body.error().message, "Failed to download update metadata sidecar: 418 I'm a teapot");
  server_->set("/sidecar", Route::status_only(599));
  body = fetch_update_sidecar(url, options_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "Failed to download update metadata sidecar: 599 <unknown status code>");

  body = fetch_update_sidecar("http://releases.test/sidecar", options_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "Strict HTTP client requires HTTPS: http://releases.test/sidecar");
}

TEST_F(SignedRelease, MissingMetadataStopsBeforeTheSignature) {
  // No route is set, so the server answers 404 to whatever is asked.
  auto update = resolve();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message, "Failed to download update metadata sidecar: 404 Not Found");
  for (const auto& r : server_->requests()) EXPECT_FALSE(r.ends_with(".sig")) << r;
}

TEST_F(SignedRelease, RedirectsOnlyToHttps) {
  const std::string meta = metadata("x");
  publish(meta, meta);
  const std::string sig = "/moved/norvanta-update.json.sig";
  // The moved copy is a valid signature, so the redirect alone decides the outcome.
  server_->set(sig, Route::ok(release_server::signature_file(kKeyId, signer_.sign(kPrefix, meta))));
  server_->set(kDir + "norvanta-update.json.sig", Route::redirect("https://releases.test" + sig, 301));
  EXPECT_TRUE(resolve()) << "an https redirect is followed";

  // Only the scheme of the target differs from the case above. The error names the address first
  // asked for, not the redirect target.
  server_->set(kDir + "norvanta-update.json.sig", Route::redirect("http://releases.test" + sig, 301));
  auto update = resolve();
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().message.starts_with("error sending request for url (https://releases.test" + kDir))
      << update.error().message;
}

TEST_F(SignedRelease, UntrustedCertificateNeverGetsARequestThrough) {
  // The certificate carries the right host name, so the unknown issuer is all that is wrong with
  // it.
  zvk_testing::pki::TestCa other(dir_.path(), "other");
  ReleaseServer untrusted(other.issue("untrusted", host_cert()));
  const std::string meta = metadata("x");
  untrusted.set(kDir + "norvanta-update.json", Route::ok(meta));
  options_.connect_to = {untrusted.connect_to(kHost)};
  // The fallback option and a remembered TLS choice for this host are both set first; the lookup
  // has to fail in spite of them.
  zvk_common::config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["allow-insecure-tls-fallback"] = "Y"; });
  zvk_common::tls::store_tls_choice("https://releases.test/", zvk_common::tls::TlsType::BuiltinTls, true);

  auto update = resolve();
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().message.starts_with("error sending request for url")) << update.error().message;
  // Stopping joins the connection threads, so the list and the counter are final when read.
  untrusted.stop();
  EXPECT_TRUE(untrusted.requests().empty());
  // Shows that the client did reach this server; without it an empty request list could just mean
  // that nobody connected.
  EXPECT_GT(untrusted.failed_handshakes(), 0u);
}

}  // namespace
}  // namespace vodozarezuv::updater::release
