// Whole update cycles: the stock name, updating switched on, an address
// handed in, a signed release on a local HTTPS release host, the user's
// application asked over its own socket, and the installer run against the
// stand-in macOS tools under a private root.
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "libs/platform/apple/tools.h"
#include "libs/testing/sandbox.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "src/platform/macos/verified_dmg/test_fixture.h"
#include "src/session/gui_users.h"
#include "src/updater/active_session/active_session.h"
#include "libs/testing/release_server/release_server.h"
#include "libs/testing/release_server/signing.h"
#include "src/updater/scheduler/scheduler.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::apple::ScopedToolScript;
using platform::apple::tool_exit;
using platform::apple::tool_ok;
using vodozarezuv::platform::macos::test::BundleSpec;
using vodozarezuv::platform::macos::test::InstallFixture;
using vodozarezuv::updater::release_server::ReleaseServer;
using vodozarezuv::updater::release_server::Route;
namespace updater = vodozarezuv::updater;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The certificate, the release trust, the connect_to entry and the URLs below all have to name
// this same host.
constexpr const char* kHost = "releases.test";
constexpr const char* kKeyId = "test-key-00000001";
// Goes into the signature ahead of the metadata and into the trust settings as well; the two must
// agree for the signature to verify.
constexpr const char* kPrefix = "test-release-metadata-sig-1\n";
// The scripted answers of who and ls in start_user_app spell out 501, so they must change along
// with this.
constexpr std::uint32_t kUser = 501;
const std::string kTag = "https://releases.test/norvanta/norvanta/releases/tag/v2.0.0";
const std::string kDir = "/norvanta/norvanta/releases/download/v2.0.0/";
const std::string kArtifactUrl = "https://releases.test" + kDir + "Norvanta.dmg";

// The 02 in the format keeps the leading zero of small bytes, so the result is always 64 digits
// long.
std::string sha256_hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// Looks in the real /tmp, not under the fixture's root, so a directory left by an earlier run
// would show up here too.
std::vector<std::string> download_dirs() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with(".norvantadownload-")) out.push_back(e.path().string());
  return out;
}

// SetUp builds the private root, the release host and a SchedulerSetup that points at both. A test
// then calls publish, start_user_app if the real query is wanted, and run_update_cycle, and judges
// the outcome by the log and by what is left on disk.
class UpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_SANDBOX();
    ZVK_REQUIRE_PRIVATE_NETWORK();
    // Process-wide setting. The job labels below and the socket directory in start_user_app spell
    // the same name.
    zvk_common::config::app_name().write([](std::string& n) { n = "Norvanta"; });
    zvk_common::config::OVERRIDE_OPTION_MAP().write([](auto& map) { map["allow-auto-update"] = "Y"; });

    fx_.emplace();
    fx_->install_probe_interpreter();
    // The launchd jobs carry the application's name in their labels.
    const std::string id = zvk_common::config::org_id_value() + ".Norvanta";
    // The fixture's job files are copied under the labels that this application name gives, with
    // their content unchanged.
    zvk_testing::write_file(fx_->root + "/Library/LaunchDaemons/" + id + "_service.plist",
                            zvk_testing::read_file(fx_->daemon_plist));
    zvk_testing::write_file(fx_->root + "/Library/LaunchAgents/" + id + "_server.plist",
                            zvk_testing::read_file(fx_->agent_plist));
    fs::create_directories(fx_->root + "/var/run");
    fs::create_directories(fx_->root + "/var/root");

    ca_.emplace(scratch_.path(), "release");
    cert_env_.emplace("SSL_CERT_FILE", ca_->ca_file());
    // Must follow the change of SSL_CERT_FILE: a choice remembered from an earlier test in this
    // process could otherwise be reused for this host.
    zvk_common::tls::clear_tls_choice_cache();
    zvk_testing::pki::CertSpec spec;
    spec.common_name = kHost;
    spec.dns = {kHost};
    // The certificate holds no address, so it matches only when the client asks for kHost by name.
    spec.ips = {};
    server_.emplace(ca_->issue("releases", spec));

    setup_.root = fx_->root;
    setup_.now = [] { return std::chrono::system_clock::now(); };
    // run_update_cycle returns the pause to its caller, so a call to this from inside a cycle
    // fails the test.
    setup_.sleep = [](std::chrono::nanoseconds) { ADD_FAILURE() << "a cycle never sleeps itself"; };
    setup_.no_active_session = [this] { return updater::no_active_session_under(fx_->root); };
    setup_.gui_session_users = [] { return vodozarezuv::ipc::gui_session_users(); };
    // Puts the release address straight into the shared cell, so a cycle starts with a known
    // update and needs no version query.
    setup_.refresh_update_url = [] {
      updater::update_url_cell().with([](std::string& url) { url = kTag; });
    };
    // A plain pointer to the member, which is declared before setup_ and so outlives it.
    setup_.trust = &trust_;
    // Leads connections for kHost to the local server while the URLs keep the public-looking name.
    setup_.client.connect_to = {server_->connect_to(kHost)};
  }

  // Publishes a release whose artifact is `image`, announced with `announced`
  // (its size and digest).
  void publish(const std::string& image, const std::string& announced) {
    // Size and digest come from announced, not from image. Passing two different strings yields
    // validly signed metadata that does not fit the file served.
    const std::string meta =
        R"({"schema_version":1,"app":"norvanta","package_id":"norvanta","version":"2.0.0","release_id":"v2.0.0",)"
        R"("published_at":"2026-12-01T00:00:00Z","signature_key_id":")" + std::string(kKeyId) +
        R"(","artifacts":[{"platform":"macos","arch":"aarch64","format":"dmg","url":")" + kArtifactUrl +
        R"(","file_name":"Norvanta.dmg","size":)" + std::to_string(announced.size()) + R"(,"sha256":")" +
        sha256_hex(announced) + "\"}]}";
    server_->set(kDir + "norvanta-update.json", Route::ok(meta));
    // Signs exactly the bytes served above, so the metadata must not be altered between the two
    // calls.
    server_->set(kDir + "norvanta-update.json.sig",
                 Route::ok(updater::release_server::signature_file(kKeyId, signer_.sign(kPrefix, meta))));
    server_->set(kDir + "Norvanta.dmg", Route::ok(image));
  }

  // The user's application on its socket, running as that user from the
  // path the query expects, answering `mode`; the users' tools scripted so
  // that this user holds the console.
  void start_user_app(const std::string& mode) {
    const std::string exe = fx_->root + updater::expected_user_executable();
    zvk_testing::copy_executable(zvk_testing::binary_dir() + "/tests/fake_user_app", exe);
    const std::string dir = "/tmp/Norvanta-" + std::to_string(kUser);
    fs::create_directories(dir);
    // The process runs as kUser and has to create its socket here. A failed ASSERT leaves only
    // this helper; the test body carries on, already marked as failed.
    ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
    ::chmod(scratch_.path().c_str(), 0755);  // the user's process logs its contacts there
    // Created beforehand and writable by all, because mode 0755 on the directory lets the user's
    // process append to a file but not create one.
    zvk_testing::write_file(scratch_ / "contacts", "", 0666);
    // setpriv changes user and group and drops the supplementary groups before it starts the
    // copied program.
    user_app_ = std::make_unique<zvk_testing::Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid", std::to_string(kUser), "--regid", std::to_string(kUser), "--clear-groups",
        exe, dir + "/ipc", mode, scratch_ / "contacts"});
    // Waits at most 200 * 10 ms, about 2 s, for the socket file to appear; the assertion below
    // then reports what the process wrote to its error output.
    for (int i = 0; i < 200 && !zvk_testing::file_exists(dir + "/ipc"); ++i) ::usleep(10000);
    ASSERT_TRUE(zvk_testing::file_exists(dir + "/ipc")) << user_app_->err();
    // The scripts are kept in tools_ so that they stay in force after this function returns.
    tools_.push_back(std::make_unique<ScopedToolScript>(
        "/usr/bin/who", [](const auto&) { return tool_ok("user501 console Dec 21 09:00\n"); }));
    tools_.push_back(std::make_unique<ScopedToolScript>(
        "/usr/bin/id", [](const auto&) { return tool_ok(std::to_string(kUser) + "\n"); }));
    tools_.push_back(std::make_unique<ScopedToolScript>("/bin/launchctl", [](const auto& args) {
      // Only "print" with a single target succeeds; other uses exit with 64, so an unexpected call
      // shows up as a failure.
      return args.size() == 2 && args[0] == "print" ? tool_exit(0) : tool_exit(64);
    }));
    tools_.push_back(std::make_unique<ScopedToolScript>("ls", [](const auto&) {
      return tool_ok("crw-------  1 501  0  0,  0 Dec 21 10:00 /dev/console\n");
    }));
  }

  // fake_user_app logs one line for each connection it accepts, so the number of newlines is the
  // number of times it was asked.
  std::size_t contacts() const {
    return zvk_testing::count_of(zvk_testing::read_file(scratch_ / "contacts"), "\n");
  }

  // flock belongs to the open file description, so this fresh open conflicts with a lock held
  // elsewhere in the same process. LOCK_NB answers at once, and closing drops the lock again.
  // Without O_CREAT a missing file gives false, so true also shows that the lock file exists.
  bool lock_free() const {
    int fd = ::open((fx_->root + "/var/run/norvanta-update.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  zvk_testing::TempHome home_;
  zvk_testing::TempDir scratch_;
  // Optional, because these are built in SetUp, after its environment checks, and not along with
  // the fixture object.
  std::optional<InstallFixture> fx_;
  std::optional<zvk_testing::pki::TestCa> ca_;
  std::optional<zvk_testing::ScopedEnv> cert_env_;
  std::optional<ReleaseServer> server_;
  // Must stay ahead of trust_, whose initializer uses it.
  vodozarezuv::updater::release_server::TestSigner signer_;
  vodozarezuv::updater::release::ReleaseTrust trust_ =
      vodozarezuv::updater::release_server::test_trust(kHost, kKeyId, signer_, kPrefix);
  updater::SchedulerSetup setup_;
  // Declared after scratch_ and so destroyed before it: the process goes before the directory that
  // holds its log.
  std::unique_ptr<zvk_testing::Child> user_app_;
  std::vector<std::unique_ptr<ScopedToolScript>> tools_;
  zvk_common::log::Capture log_;
};

TEST_F(UpdateCycle, VerifiedReleaseIsDownloadedAndItsInstallLaunched) {
  const std::string image = zvk_testing::read_file(fx_->make_image(BundleSpec{.version = "2.0.0"}));
  publish(image, image);
  start_user_app("true");

  // 1800 s is the pause until the next cycle. A failed cycle returns the same value, so success
  // has to be read from the log and the files.
  EXPECT_EQ(updater::run_update_cycle(setup_), 1800s);

  EXPECT_TRUE(log_.contains("[root-update] New version: 2.0.0, downloading from " + kArtifactUrl));
  auto records = log_.records();
  // The directory name ends in a part that is not known beforehand, so the record is found by its
  // start and then checked by its end.
  auto verified = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message.starts_with("[root-update] Downloaded and verified at /tmp/.norvantadownload-");
  });
  ASSERT_NE(verified, records.end());
  EXPECT_THAT(verified->message, ::testing::EndsWith("/Norvanta.dmg"));
  EXPECT_TRUE(log_.contains("[root-update] Update script launched."));
  EXPECT_FALSE(log_.contains("[root-update] Update check failed"));

  auto staging = fx_->staging_dirs();
  // An ASSERT, since staging[0] is read next.
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_THAT(fx_->launch_record(), HasSubstr("arg1=" + staging[0] + "/norvanta_update.sh\n"));
  EXPECT_THAT(fx_->mount_dirs(), IsEmpty());
  EXPECT_THAT(download_dirs(), IsEmpty()) << "the download directory goes once the install has started";
  EXPECT_GE(contacts(), 2u) << "the user was asked before the lock and again after the download";
  EXPECT_TRUE(lock_free());
}

// One row of the table: what is served and announced, how the idle query answers, and how the
// logged error begins.
struct FailureCase {
  const char* name;
  // The image served and the image announced in the signed metadata.
  std::function<std::pair<std::string, std::string>(InstallFixture&)> release;
  // Given out one per query, in order; see the lambda in the test body.
  std::deque<bool> idle_answers;  // empty: the real query of the user's application
  const char* error;
};

// GoogleTest finds this through the parameter's namespace and shows the case name in messages
// instead of raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateCycleFailure : public UpdateCycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateCycleFailure, EndsTheCycleAsAnErrorAndLeavesNoDownload) {
  const FailureCase& c = GetParam();
  // The images are built here and not in the table, because they need the fixture that SetUp has
  // just created.
  auto [served, announced] = c.release(*fx_);
  publish(served, announced);
  // A copy, because the parameter is const and the lambda below removes answers as it gives them.
  std::deque<bool> answers = c.idle_answers;
  if (answers.empty()) {
    start_user_app("true");
  } else {
    // Replaces the query from SetUp. With {true, false} the first call says idle, so the download
    // starts, and the second reports a session; once the list is empty the answer is idle. The
    // reference to answers holds because the cycle runs within this body.
    setup_.no_active_session = [&answers] {
      bool idle = answers.empty() || answers.front();
      if (!answers.empty()) answers.pop_front();
      return idle;
    };
  }

  EXPECT_EQ(updater::run_update_cycle(setup_), 1800s);
  EXPECT_TRUE(log_.contains(std::string("[root-update] Update check failed: ") + c.error)) << c.name;
  EXPECT_FALSE(log_.contains("[root-update] Update script launched."));
  EXPECT_FALSE(zvk_testing::file_exists(fx_->root + "/launch.txt"));
  EXPECT_THAT(download_dirs(), IsEmpty());
  EXPECT_THAT(fx_->mount_dirs(), IsEmpty());
  // The lock has to be released on the failure paths too, or the next cycle could not take it.
  EXPECT_TRUE(lock_free());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCycleFailure,
    ::testing::Values(
        FailureCase{"digest_mismatch",
                    [](InstallFixture& fx) {
                      std::string image = zvk_testing::read_file(fx.make_image(BundleSpec{.version = "2.0.0"}));
                      std::string other = image;
                      // Flips one bit of the last byte, so the size still matches the announced
                      // one and only the digest can tell the two apart.
                      other.back() ^= 1;
                      return std::pair{other, image};
                    },
                    {},
                    "SHA256 mismatch for /tmp/.norvantadownload-"},
        FailureCase{"session_started_during_download",
                    [](InstallFixture& fx) {
                      std::string image = zvk_testing::read_file(fx.make_image(BundleSpec{.version = "2.0.0"}));
                      // Served and announced agree, so the download verifies and the second idle
                      // answer alone stops the cycle.
                      return std::pair{image, image};
                    },
                    {true, false},
                    "[root-update] Active session started during download, deferring update."},
        FailureCase{"image_holds_another_version",
                    [](InstallFixture& fx) {
                      // publish announces 2.0.0 whatever the image holds. Size and digest fit this
                      // image, so the mismatch appears only when the staged bundle's own version
                      // is read.
                      std::string image = zvk_testing::read_file(fx.make_image(BundleSpec{.version = "3.0.0"}));
                      return std::pair{image, image};
                    },
                    {},
                    "[root-update] staged bundle version mismatch: expected 2.0.0, found 3.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
