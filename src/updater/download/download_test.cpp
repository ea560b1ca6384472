/*
 * Runs the downloader end to end against a local HTTPS release server, with a test CA as trusted
 * root and the host name sent to that server, so certificates are checked for real. One fixture
 * sets up server, trust and options; a second one builds on it and scripts mktemp to hand out a
 * prepared directory, so that a target can exist beforehand. The last tests need no server and
 * cover mktemp failures and the two removal functions. Besides the results, the tests look at what
 * is left on disk, what the server was asked and what was logged.
 */
#include "src/updater/download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "libs/platform/apple/tools.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "libs/testing/release_server/release_server.h"

namespace vodozarezuv::updater::download {
namespace {

namespace fs = std::filesystem;
using release_server::ReleaseServer;
using release_server::Route;

constexpr const char* kHost = "releases.test";
const std::string kUrl = "https://releases.test/norvanta/norvanta/releases/download/v1.2.3/a.dmg";
// Must stay the path part of kUrl: routes are registered under it, while the downloads ask for the
// full address.
const std::string kPath = "/norvanta/norvanta/releases/download/v1.2.3/a.dmg";

// The digest comes from the sha256sum tool, so the expectation does not depend on the code under
// test. The tool prints the 64 digits first and the file name after them; the result is empty if
// it could not be run.
std::string sha256_of(const std::string& data) {
  zvk_testing::TempDir dir;
  zvk_testing::write_file(dir / "f", data);
  auto out = platform::run_process("/usr/bin/sha256sum", {dir / "f"}, std::chrono::seconds(10));
  return out ? out->out.substr(0, 64) : std::string();
}

// Repeatable bytes that change from one position to the next: 7, 138, then 13 (269 & 0xFF). Cut or
// shifted content therefore gives another digest.
std::string artifact_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// The private directory named in a message (up to the file in it).
std::string directory_in(const std::string& message) {
  auto start = message.find("/tmp/.norvantadownload-");
  if (start == std::string::npos) return {};
  // The search for the closing slash begins 5 characters on, just past "/tmp/", so it finds the
  // one behind the directory name: "/tmp/.norvantadownload-AbC/.a.dmg" gives
  // "/tmp/.norvantadownload-AbC".
  return message.substr(start, message.find('/', start + 5) - start);
}

void set_insecure_fallback(const std::string& value) {
  zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m["allow-insecure-tls-fallback"] = value; });
}

// A release host on loopback in a private network, reached by its name; the
// test CA is the only root the "system" trusts.
class ArtifactDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_PRIVATE_NETWORK();
    ca_.emplace(dir_.path(), "release");
    zvk_testing::pki::CertSpec spec;
    spec.common_name = kHost;
    spec.dns = {kHost};
    // With no addresses in it, the certificate fits the host name only; a client that checked the
    // loopback address instead would fail.
    spec.ips = {};
    cert_ = ca_->issue("releases", spec);
    cert_env_.emplace("SSL_CERT_FILE", ca_->ca_file());
    // The remembered TLS choices belong to the process, so one left by an earlier test could
    // decide which kind this test starts with.
    zvk_common::tls::clear_tls_choice_cache();
    set_insecure_fallback("N");
    server_.emplace(cert_);
    // Has to follow the server's construction, since the server object supplies the entry.
    options_.connect_to = {server_->connect_to(kHost)};
  }

  zvk_common::Result<DownloadedArtifact> download(const std::string& url, std::uint64_t size,
                                                  const std::string& sha) {
    auto result = download_update_artifact(url, "a.dmg", size, sha, options_);
    // After a success the directory belongs to the caller, so it is noted for TearDown; after a
    // failure the downloader should have removed it already.
    if (result) cleanup_.push_back(result->directory);
    return result;
  }

  // The real mktemp, with the directories it made written down in made_.
  std::unique_ptr<platform::apple::ScopedToolScript> record_mktemp() {
    // The list is shared by the fixture and the script's lambda, so a test can read it while the
    // script is still installed.
    made_ = std::make_shared<std::vector<std::string>>();
    return std::make_unique<platform::apple::ScopedToolScript>(
        "/usr/bin/mktemp", [made = made_](const std::vector<std::string>& args) {
          auto out = platform::run_process("/usr/bin/mktemp", args, std::chrono::seconds(10));
          // mktemp ends the path with a newline, which must not become part of the name.
          if (out) made->emplace_back(out->out.substr(0, out->out.find('\n')));
          return out;
        });
  }

  void TearDown() override {
    for (const auto& d : cleanup_) fs::remove_all(d);
  }

  // Members are destroyed in reverse order, so the server goes before dir_, the directory the CA
  // was given.
  zvk_testing::TempHome home_;
  zvk_testing::TempDir dir_;
  std::optional<zvk_testing::pki::TestCa> ca_;
  zvk_testing::pki::ServerCert cert_;
  std::optional<zvk_testing::ScopedEnv> cert_env_;
  std::optional<ReleaseServer> server_;
  StrictClientOptions options_;
  std::vector<std::string> cleanup_;
  std::shared_ptr<std::vector<std::string>> made_;
};

TEST_F(ArtifactDownload, ExactBodyWithMatchingDigestBecomesTheTarget) {
  const std::string body = artifact_bytes(100000);
  server_->set(kPath, Route::ok(body));
  std::string sha = sha256_of(body);
  // Upper case and outer whitespace are sent through the whole download, to show that the
  // expectation is normalised on this path too.
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto result = download(kUrl, body.size(), "  " + sha + "\n");
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_TRUE(result->directory.starts_with("/tmp/.norvantadownload-")) << result->directory;
  EXPECT_EQ(zvk_testing::file_mode(result->directory), 0700u);
  EXPECT_EQ(result->target, result->directory + "/a.dmg");
  EXPECT_EQ(zvk_testing::read_file(result->target), body);
  std::vector<std::string> names;
  // The iterator also returns names that begin with a dot, so a leftover temporary file would show
  // up here.
  for (const auto& e : fs::directory_iterator(result->directory)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.dmg"}) << "no temporary file remains";
  EXPECT_EQ(server_->requests().back(), "GET " + kPath);
}

TEST_F(ArtifactDownload, BodySizeOtherThanAnnouncedNamesTheTemporaryFileAndLeavesNothing) {
  const std::string body = artifact_bytes(5000);
  struct Case {
    std::size_t served;
    std::uint64_t announced;
    std::uint64_t copied;
  };
  // A longer body is cut at one byte past the announced size, however long it is.
  for (const Case& c : std::vector<Case>{{5000, 4000, 4001}, {5000, 0, 1}, {5000, 6000, 5000}, {0, 10, 0}}) {
    // With 5000 bytes served and 4000 announced, the copy stops at 4001; with 0 announced, a
    // single byte is enough to fail. With 6000 announced the body ends by itself at 5000. An empty
    // body has no piece to write, yet its message still names a temporary file, made after the
    // transfer.
    server_->set(kPath, Route::ok(body.substr(0, c.served)));
    auto result = download(kUrl, c.announced, sha256_of(body));
    ASSERT_FALSE(result);
    const std::string& m = result.error().message;
    const std::string dir = directory_in(m);
    ASSERT_FALSE(dir.empty()) << m;
    // The message is compared from both ends, because the random number between the pid and
    // ".download" cannot be predicted.
    EXPECT_TRUE(m.starts_with(fmt::format("Update artifact size mismatch for {}/.a.dmg.{}.", dir, ::getpid()))) << m;
    EXPECT_TRUE(m.ends_with(fmt::format(".download: expected {}, got {}", c.announced, c.copied))) << m;
    EXPECT_FALSE(fs::exists(dir)) << m;
  }
}

TEST_F(ArtifactDownload, WrongDigestIsASha256MismatchAndLeavesNothing) {
  const std::string body = artifact_bytes(3000);
  server_->set(kPath, Route::ok(body));
  const std::string actual = sha256_of(body);
  const std::string expected = sha256_of("something else");
  auto result = download(kUrl, body.size(), expected);
  ASSERT_FALSE(result);
  const std::string& m = result.error().message;
  const std::string dir = directory_in(m);
  EXPECT_TRUE(m.starts_with("SHA256 mismatch for " + dir + "/.a.dmg.")) << m;
  EXPECT_TRUE(m.ends_with(".download: expected " + expected + ", got " + actual)) << m;
  EXPECT_FALSE(fs::exists(dir)) << m;

  // In turn 63 characters, 65 characters, and 64 with an 'x' in front. The body has the announced
  // size, so each download gets as far as the hash step, and the message names the temporary file
  // there.
  for (const std::string& bad : {expected.substr(1), expected + "a", "x" + expected.substr(1)}) {
    result = download(kUrl, body.size(), bad);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Expected update file SHA256 is malformed for /tmp/"))
        << result.error().message;
    EXPECT_FALSE(fs::exists(directory_in(result.error().message)));
  }
}

TEST_F(ArtifactDownload, RefusedStatusesAndAddresses) {
  server_->set(kPath, Route::status_only(404));
  // This refusal carries a body, so the sink sees the status together with the first piece and has
  // to turn it down.
  Route unavailable = Route::ok("try later");
  unavailable.status = 503;
  server_->set("/busy.dmg", unavailable);
  server_->set("/to-http.dmg", Route::redirect("http://releases.test/a.dmg"));
  struct Case {
    std::string url;
    std::string message;  // exact, or a prefix when it ends in "*"
  };
  // The last address has an unclosed bracket and may fail with any message. It and the http
  // address are turned down before a client is made; the redirect is turned down on the way to its
  // second address.
  const std::vector<Case> cases = {
      {kUrl, "Failed to download the new version file: 404 Not Found"},
      {"https://releases.test/busy.dmg", "Failed to download the new version file: 503 Service Unavailable"},
      {"http://releases.test/a.dmg", "Strict HTTP client requires HTTPS: http://releases.test/a.dmg"},
      {"https://releases.test/to-http.dmg", "error sending request for url (https://releases.test/to-http.dmg)*"},
      {"https://[::1/a.dmg", "*"},
  };
  auto recorder = record_mktemp();
  const auto& made = *made_;
  for (const Case& c : cases) {
    auto result = download(c.url, 10, std::string(64, 'a'));
    ASSERT_FALSE(result) << c.url;
    if (c.message.ends_with('*'))
      EXPECT_TRUE(result.error().message.starts_with(c.message.substr(0, c.message.size() - 1)))
          << result.error().message;
    else
      EXPECT_EQ(result.error().message, c.message);
  }
  // One directory for each case: it is made before the address is looked at, so a refused address
  // has something to clean up as well.
  EXPECT_EQ(made.size(), cases.size());
  for (const auto& d : made) EXPECT_FALSE(fs::exists(d)) << d << ": every failure removes its directory";
  for (const auto& r : server_->requests()) EXPECT_NE(r, "GET /a.dmg") << "the http:// address was never fetched";
}

TEST_F(ArtifactDownload, HttpsRedirectIsFollowed) {
  const std::string body = artifact_bytes(2048);
  // The redirect leads to another file name, but the target is still named by the caller's
  // "a.dmg".
  server_->set(kPath, Route::redirect("https://releases.test/storage/blob-1"));
  server_->set("/storage/blob-1", Route::ok(body));
  auto result = download(kUrl, body.size(), sha256_of(body));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(zvk_testing::read_file(result->target), body);
}

TEST_F(ArtifactDownload, UntrustedCertificateNeverGetsARequestThrough) {
  zvk_testing::pki::TestCa other(dir_.path(), "other");
  zvk_testing::pki::CertSpec spec;
  spec.common_name = kHost;
  spec.dns = {kHost};
  spec.ips = {};
  // The certificate carries the right host name but is signed by a CA that SSL_CERT_FILE does not
  // name, so trust is the one thing that can fail.
  ReleaseServer untrusted(other.issue("untrusted", spec));
  untrusted.set(kPath, Route::ok("x"));
  StrictClientOptions options{{untrusted.connect_to(kHost)}};
  // Every invitation to accept it: the fallback option, and a remembered
  // choice that needed an invalid certificate last time.
  set_insecure_fallback("Y");
  zvk_common::tls::store_tls_choice(kUrl, zvk_common::tls::TlsType::BuiltinTls, true);

  auto client = strict_https_client(kUrl, options);
  ASSERT_TRUE(client);
  // Neither the option nor the remembered choice has reached the client's settings.
  EXPECT_FALSE(client->accepts_invalid_certs());
  auto result = download_update_artifact(kUrl, "a.dmg", 1, sha256_of("x"), options);
  ASSERT_FALSE(result);
  untrusted.stop();
  // No request, but at least one failed handshake: the client did connect and broke off during
  // TLS. Without the second check, a client that never tried would pass too.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_GT(untrusted.failed_handshakes(), 0u);
}

TEST_F(ArtifactDownload, SlowBodyIsEndedByTheClientTimeLimit) {
  Route slow = Route::ok(artifact_bytes(200));
  slow.piece_size = 1;
  slow.piece_delay = std::chrono::milliseconds(400);  // 80 s in all: beyond the 30 s limit
  server_->set(kPath, slow);
  auto recorder = record_mktemp();
  // The digest need not fit, as the time limit ends the transfer before any hashing. The wait is
  // real: the test runs for at least those 30 s.
  auto result = download(kUrl, 200, std::string(64, 'a'));
  ASSERT_FALSE(result);
  ASSERT_EQ(made_->size(), 1u);
  EXPECT_FALSE(fs::exists(made_->front())) << "the partial download and its directory are removed";
  EXPECT_NE(result.error().message.find("error sending request for url (" + kUrl + ")"), std::string::npos)
      << result.error().message;
  server_->stop();
}

// The cache steps meet a target that is already there: mktemp is scripted to
// hand out a directory the test prepared.
class CachedTarget : public ArtifactDownload {
 protected:
  void SetUp() override {
    ArtifactDownload::SetUp();
    // A skip inside the base SetUp only leaves that function, so it has to be looked for here
    // before the set-up goes on.
    if (IsSkipped()) return;
    fs::create_directory(dir_ / "dl");
    // The script answers with the same directory each time, so a download meets whatever the test
    // or an earlier download left in it. It also pins the arguments that mktemp is called with.
    script_.emplace("/usr/bin/mktemp", [this](const std::vector<std::string>& args) {
      EXPECT_EQ(args, (std::vector<std::string>{"-d", "/tmp/.norvantadownload-XXXXXX"}));
      return platform::apple::tool_ok(dir_ / "dl" + "\n");
    });
  }
  std::optional<platform::apple::ScopedToolScript> script_;
};

TEST_F(CachedTarget, ValidCachedFileIsUsedWithoutDownloading) {
  const std::string body = artifact_bytes(777);
  zvk_testing::write_file(dir_ / "dl/a.dmg", body);
  auto result = download_update_artifact(kUrl, "a.dmg", body.size(), sha256_of(body), options_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->target, dir_ / "dl/a.dmg");
  // The cached file passed the size and digest checks, so the server was not asked at all.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CachedTarget, UnusableCachedEntriesAreReplacedByADownload) {
  const std::string body = artifact_bytes(777);
  server_->set(kPath, Route::ok(body));
  zvk_testing::write_file(dir_ / "elsewhere", "keep me");
  struct Case {
    std::function<void(const std::string&)> make;
    std::string warning;
  };
  const std::string target = dir_ / "dl/a.dmg";
  // Right size with wrong bytes, wrong size, and a link: the three kinds of entry that are removed
  // to make way for a download.
  const std::vector<Case> cases = {
      {[&](const std::string& p) { zvk_testing::write_file(p, std::string(777, 'x')); },
       "Removing cached update file with invalid SHA256: SHA256 mismatch for " + target},
      {[&](const std::string& p) { zvk_testing::write_file(p, "short"); },
       "Removing cached update file with size mismatch for " + target + ": expected 777, got 5"},
      {[&](const std::string& p) { fs::create_symlink(dir_ / "elsewhere", p); },
       "Removing cached update symlink: " + target},
  };
  for (const Case& c : cases) {
    c.make(target);
    // A new capture for each case, so a warning from an earlier one cannot satisfy the check.
    zvk_common::log::Capture log;
    auto result = download_update_artifact(kUrl, "a.dmg", body.size(), sha256_of(body), options_);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(zvk_testing::read_file(target), body);
    // The verified download has to go before the next case: it would still be at the path, and
    // create_symlink fails on a name that exists.
    fs::remove(target);
  }
  EXPECT_EQ(zvk_testing::read_file(dir_ / "elsewhere"), "keep me") << "a link is removed, not what it points to";
}

TEST_F(CachedTarget, DirectoryAtTheTargetIsRefusedAndTheDownloadDirectoryRemoved) {
  // The cache step refuses a directory and leaves it alone; it disappears afterwards because the
  // caller removes the whole download directory, contents included.
  fs::create_directories(dir_ / "dl/a.dmg");
  auto result = download_update_artifact(kUrl, "a.dmg", 1, std::string(64, 'a'), options_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Refusing to use update cache path that is not a regular file: " + (dir_ / "dl/a.dmg"));
  EXPECT_FALSE(fs::exists(dir_ / "dl"));
}

TEST(PrivateDirectory, MktempFailuresAreReportedAndNothingIsRemoved) {
  struct Case {
    platform::apple::ToolResult answer;
    std::string message;
  };
  // In the error text the byte FF is shown as U+FFFD, which is EF BF BD in UTF-8. In the directory
  // name it is refused, and index 5 counts the five bytes of "/tmp/" before it. An output of
  // blanks alone counts as no name.
  const std::vector<Case> cases = {
      {platform::apple::tool_exit(1, "", "  mktemp: failed to create directory\n"),
       "[root-update] Failed to create private download directory: mktemp: failed to create directory"},
      {platform::apple::tool_exit(1, "", "bad \xff byte"),
       "[root-update] Failed to create private download directory: bad \xEF\xBF\xBD byte"},
      {platform::apple::tool_ok("/tmp/\xff\n"), "[root-update] mktemp output error: invalid utf-8 sequence from index 5"},
      {platform::apple::tool_ok(" \n"), "[root-update] mktemp returned an empty download directory"},
      {std::unexpected(std::string("No such file or directory (os error 2)")),
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    platform::apple::ScopedToolScript script("/usr/bin/mktemp", [&](const auto&) { return c.answer; });
    // Each case fails in the first step, before the address is used, so this test needs neither
    // the server nor the private network.
    auto result = download_update_artifact(kUrl, "a.dmg", 1, std::string(64, 'a'));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(RemoveUpdateCacheFile, FilesAndLinksGoOtherObjectsAreRefused) {
  zvk_testing::TempDir dir;
  zvk_testing::write_file(dir / "file", "x");
  zvk_testing::write_file(dir / "pointee", "x");
  fs::create_symlink(dir / "pointee", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directory(dir / "dir");
  for (const char* gone : {"file", "link", "dangling", "never-there"}) {
    EXPECT_TRUE(remove_update_cache_file(dir / gone)) << gone;
    // symlink_status looks at the link itself, so a dangling link left behind would be noticed;
    // fs::exists follows links and would call it gone.
    EXPECT_FALSE(fs::symlink_status(dir / gone).type() != fs::file_type::not_found) << gone;
  }
  EXPECT_TRUE(zvk_testing::file_exists(dir / "pointee"));
  auto refused = remove_update_cache_file(dir / "dir");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Refusing to remove update cache path that is not a file: " + (dir / "dir"));
  EXPECT_TRUE(fs::is_directory(dir / "dir"));
}

TEST(RemoveUpdateFile, OnlyRealFailuresAreLogged) {
  zvk_testing::TempDir dir;
  zvk_common::log::Capture log;
  remove_update_file(dir / "missing");
  EXPECT_TRUE(log.records().empty());
  fs::create_directory(dir / "d");
  remove_update_file(dir / "d");  // unlink of a directory fails
  auto records = log.records();
  // Two calls, one record: the missing file added none, so this one belongs to the directory.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vodozarezuv::updater::download");
  EXPECT_TRUE(records[0].message.starts_with("[root-update] Failed to remove update file " + (dir / "d") + ": "))
      << records[0].message;
}

}  // namespace
}  // namespace vodozarezuv::updater::download
