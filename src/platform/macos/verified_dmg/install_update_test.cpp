/*
 * Runs whole updates against a throwaway installation and checks what they leave behind: the error
 * text, the staging and mount directories, and the record of a started interpreter. Every test
 * builds an InstallFixture, takes an InstallSetup from it, changes what the scenario needs and
 * calls install_update_from_dmg. The failure table feeds one parameterized test, whose cases
 * differ in how they damage the image or the installation. Where a launch could happen, the probe
 * interpreter has to be in place before the call, because it is what writes launch.txt.
 */
#include "src/platform/macos/verified_dmg/install_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "libs/zvk_common/src/log/log.h"
#include "src/platform/macos/verified_dmg/test_fixture.h"

namespace vodozarezuv::platform::macos {
namespace {

using test::BundleSpec;
using test::InstallFixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace fs = std::filesystem;

TEST(InstallUpdateFromDmg, StagesTheBundleAndLaunchesTheScriptDetached) {
  InstallFixture fx;
  // The setup's root also prefixes the interpreter's path, and the fixture creates the bin
  // directory without a bash in it, so a launch needs this probe.
  fx.install_probe_interpreter();
  std::string image = fx.make_image(BundleSpec{.version = "2.0.0"});
  zvk_common::log::Capture logs;

  // Two users, so that the rendered loop further down shows both uids and their order.
  auto result = install_update_from_dmg(image, "2.0.0", fx.setup({0, 501}));
  ASSERT_TRUE(result) << result.error().text();

  auto staging = fx.staging_dirs();
  ASSERT_THAT(staging, SizeIs(1));
  const std::string& dir = staging[0];
  // The directory holds files that a root process will run, so group and others get no access at
  // all.
  EXPECT_EQ(zvk_testing::file_mode(dir), 0700u);
  EXPECT_TRUE(zvk_testing::file_exists(dir + "/Pelmora.app/Contents/MacOS/service"));
  // The image's bundle carries 2.0.0 property lists and the installation 1.0.0 ones. Equality with
  // the installed files therefore shows that the backups were not taken from the new bundle.
  EXPECT_EQ(zvk_testing::read_file(dir + "/daemon_plist.bak"), zvk_testing::read_file(fx.daemon_plist));
  EXPECT_EQ(zvk_testing::read_file(dir + "/agent_plist.bak"), zvk_testing::read_file(fx.agent_plist));
  EXPECT_THAT(fx.mount_dirs(), IsEmpty()) << "the image is detached and its mount point gone";

  std::string script = zvk_testing::read_file(dir + "/norvanta_update.sh");
  EXPECT_THAT(script, HasSubstr("for uid in 0 501; do"));
  EXPECT_THAT(script, HasSubstr("mv " + fx.app_path + " " + fx.app_path + ".bak"));
  EXPECT_THAT(script, HasSubstr("launchctl bootout system/net.pelmora.app.Pelmora_service"));
  // One execute bit, whether owner, group or other, is enough here.
  EXPECT_NE(zvk_testing::file_mode(dir + "/norvanta_update.sh") & 0111, 0u);

  std::string launch = fx.launch_record();
  // The probe prints its own argument count, so 1 means the interpreter got the script's path and
  // no options.
  EXPECT_THAT(launch, HasSubstr("argc=1\n"));
  EXPECT_THAT(launch, HasSubstr("arg1=" + dir + "/norvanta_update.sh\n"));
  EXPECT_THAT(launch, HasSubstr("stdin=/dev/null\nstdout=/dev/null\nstderr=/dev/null\n"));
  // Cuts one value out of the record, which must contain the name. For "pid=812\n" at offset 0 the
  // newline is at 7, so the value starts at 4 and is 7 - 0 - 3 - 1 = 3 characters long.
  auto field = [&](const std::string& name) {
    auto at = launch.find(name + "=");
    return launch.substr(at + name.size() + 1, launch.find('\n', at) - at - name.size() - 1);
  };
  // A process whose group id equals its own id is the group's leader, so signals sent to the
  // installer's group do not reach it.
  EXPECT_EQ(field("pgid"), field("pid")) << "the script leads a process group of its own";
  EXPECT_NE(field("pgid"), std::to_string(::getpgrp()));

  EXPECT_TRUE(logs.contains("[root-update] Starting silent root update from " + image));
  EXPECT_TRUE(logs.contains("[root-update] DMG extracted to " + dir));
  EXPECT_TRUE(logs.contains("[root-update] Update script launched."));
}

// What the failure must leave in the temporary directory: Kept expects exactly one staging
// directory, Removed expects none. In the table, a wrong version and leftovers of an earlier swap
// remove it, while the other refusals keep it.
enum class Staging { Kept, Removed };

// One way for an update to be refused. The functions take the fixture because paths are known only
// at run time.
struct FailureCase {
  const char* name;
  // Prepares the installation and returns the image to install.
  std::function<std::string(InstallFixture&)> prepare;
  // Called after the install has failed, since some texts contain the staging directory's
  // generated name.
  std::function<std::string(const InstallFixture&)> message;  // the error text
  Staging staging;
  // The first call always answers {501}, so this default means that the set of users did not
  // change.
  std::vector<std::uint32_t> second_users = {501};  // gui_session_users on its second call
};

// Without this, gtest prints a parameter as raw bytes. It is found through the argument's type, so
// it must stay in the namespace of FailureCase.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class InstallFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InstallFailure, FailsWithItsTextAndCleansUpAsItShould) {
  const FailureCase& c = GetParam();
  InstallFixture fx;
  fx.install_probe_interpreter();
  std::string image = c.prepare(fx);
  // The users given by default are replaced below; the rest of the setup is used as it comes.
  auto setup = fx.setup();
  int calls = 0;
  auto second = c.second_users;
  // The first call gets {501} and each later one gets the case's second list. The counter is
  // captured by reference and must outlive the install call.
  setup.gui_session_users = [&calls, second]() -> std::vector<std::uint32_t> {
    return ++calls == 1 ? std::vector<std::uint32_t>{501} : second;
  };

  auto result = install_update_from_dmg(image, "2.0.0", setup);
  ASSERT_FALSE(result);
  // The whole text is compared, so a refusal by a different check than the one intended fails the
  // case.
  EXPECT_EQ(result.error().text(), c.message(fx));
  EXPECT_THAT(fx.mount_dirs(), IsEmpty());
  EXPECT_THAT(fx.staging_dirs(), SizeIs(c.staging == Staging::Kept ? 1 : 0));
  EXPECT_FALSE(zvk_testing::file_exists(fx.root + "/launch.txt")) << "nothing was launched";
  // The installation is only read.
  EXPECT_EQ(zvk_testing::read_file(fx.daemon_plist), fx.daemon_plist_text("1.0.0"));
}

// The "?" stands in when no staging directory exists, so that the case fails on a readable text
// mismatch and does not index an empty vector.
std::string staged_app(const InstallFixture& fx) {
  auto dirs = fx.staging_dirs();
  return (dirs.empty() ? std::string("?") : dirs[0]) + "/Pelmora.app";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(
        FailureCase{"LinkOutsideFramework",
                    [](InstallFixture& fx) {
                      return fx.make_image(BundleSpec{.version = "2.0.0"}, [](const std::string& app) {
                        // The link lies directly in Contents, under no framework directory. It is
                        // refused for its place alone, before its target is resolved.
                        fs::create_symlink("/etc/passwd", app + "/Contents/passwd");
                      });
                    },
                    [](const InstallFixture& fx) {
                      return "[root-update] symlink outside framework: " + staged_app(fx) + "/Contents/passwd";
                    },
                    Staging::Kept},
        FailureCase{"LinkLeavingFramework",
                    [](InstallFixture& fx) {
                      return fx.make_image(BundleSpec{.version = "2.0.0"}, [](const std::string& app) {
                        fs::create_directories(app + "/Contents/Frameworks/X.framework");
                        // The target has to exist. Resolving a missing path fails with the
                        // system's error text, and the containment check that this case is about
                        // would not be reached.
                        fs::create_directories(app + "/etc");
                        // Counted from X.framework, the three steps up lead to Frameworks,
                        // Contents and the bundle itself. The link thus resolves to
                        // Pelmora.app/etc, inside the bundle but outside its framework.
                        fs::create_symlink("../../../etc", app + "/Contents/Frameworks/X.framework/X");
                      });
                    },
                    [](const InstallFixture& fx) {
                      return "[root-update] symlink in update bundle: " + staged_app(fx) +
                             "/Contents/Frameworks/X.framework/X";
                    },
                    Staging::Kept},
        FailureCase{"WrongIdentifier",
                    [](InstallFixture& fx) {
                      // The version is the expected one, so the identifier is the only thing wrong
                      // with this bundle.
                      return fx.make_image(BundleSpec{.version = "2.0.0", .identifier = "org.example.other"});
                    },
                    [](const InstallFixture&) { return std::string("[root-update] candidate bundle identifier mismatch"); },
                    Staging::Kept},
        FailureCase{"OtherVersion",
                    [](InstallFixture& fx) { return fx.make_image(BundleSpec{.version = "2.0.1"}); },
                    [](const InstallFixture&) {
                      return std::string("[root-update] staged bundle version mismatch: expected 2.0.0, found 2.0.1");
                    },
                    Staging::Removed},
        FailureCase{"NoInstalledBundle",
                    [](InstallFixture& fx) {
                      // Only the installed bundle's property list goes; the image is built from
                      // its own copy and stays complete.
                      fs::remove(fx.app_path + "/Contents/Info.plist");
                      return fx.make_image(BundleSpec{.version = "2.0.0"});
                    },
                    [](const InstallFixture&) {
                      // The part after the colon is PlistBuddy's own error output, trimmed and
                      // appended by plist_value.
                      return std::string(
                          "[root-update] failed to read bundle plist value CFBundleIdentifier: Print: Entry, "
                          "\":CFBundleIdentifier\", Does Not Exist");
                    },
                    Staging::Kept},
        FailureCase{"DanglingBackupLink",
                    [](InstallFixture& fx) {
                      // The link's target does not exist, so a test that follows links would
                      // report the path as free. The leftover is seen only by looking at the link
                      // itself.
                      fs::create_symlink(fx.root + "/nowhere", fx.app_path + ".bak");
                      return fx.make_image(BundleSpec{.version = "2.0.0"});
                    },
                    [](const InstallFixture& fx) {
                      return "[root-update] stale application recovery path requires inspection: " + fx.app_path +
                             ".bak";
                    },
                    Staging::Removed},
        FailureCase{"FailedUpdateLeftOver",
                    [](InstallFixture& fx) {
                      // An empty directory is enough; the name being taken is what counts, not its
                      // contents.
                      fs::create_directories(fx.app_path + ".failed-update");
                      return fx.make_image(BundleSpec{.version = "2.0.0"});
                    },
                    [](const InstallFixture& fx) {
                      return "[root-update] stale application recovery path requires inspection: " + fx.app_path +
                             ".failed-update";
                    },
                    Staging::Removed},
        FailureCase{"MissingAgentPlist",
                    [](InstallFixture& fx) {
                      // The daemon's property list stays, so the message must name the agent's.
                      fs::remove(fx.agent_plist);
                      return fx.make_image(BundleSpec{.version = "2.0.0"});
                    },
                    [](const InstallFixture& fx) {
                      return "[root-update] required installed plist is missing: " + fx.agent_plist;
                    },
                    Staging::Kept},
        FailureCase{"MissingServiceExecutable",
                    [](InstallFixture& fx) {
                      return fx.make_image(BundleSpec{.version = "2.0.0"}, [](const std::string& app) {
                        // Removed from the image's bundle only, whose identifier and version are
                        // right, so the run gets as far as looking for the executable.
                        fs::remove(app + "/Contents/MacOS/service");
                      });
                    },
                    [](const InstallFixture& fx) {
                      return "[root-update] staged service binary is missing: " + staged_app(fx) +
                             "/Contents/MacOS/service";
                    },
                    Staging::Kept},
        FailureCase{"UserLoggedInMeanwhile",
                    [](InstallFixture& fx) { return fx.make_image(BundleSpec{.version = "2.0.0"}); },
                    [](const InstallFixture&) {
                      // Nothing is wrong with the image. The first look finds {501} and the second
                      // {501, 502}, and this difference alone prevents the launch.
                      return std::string("[root-update] GUI session set changed before update launch");
                    },
                    Staging::Kept,
                    {501, 502}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(InstallUpdateFromDmg, MountFailureNamesTheToolsStatusAndError) {
  InstallFixture fx;
  // The file exists but holds plain text, so the failure comes from the attach command and not
  // from a missing path.
  zvk_testing::write_file(fx.root + "/broken.dmg", "not an image");
  auto result = install_update_from_dmg(fx.root + "/broken.dmg", "2.0.0", fx.setup());
  ASSERT_FALSE(result);
  // mktemp replaces the six X of its template with letters or digits. The status comes from
  // exit_status_text and the rest is the tool's error output.
  EXPECT_THAT(result.error().text(), ::testing::MatchesRegex(
                                         "Failed to attach DMG image at .*/broken.dmg to .*/tmp/\\.norvantamount-"
                                         "[A-Za-z0-9]{6}: exit status: 1: hdiutil: attach failed - image not recognized"));
  EXPECT_THAT(fx.staging_dirs(), SizeIs(1)) << "a failure before the version check keeps the staging directory";
  // No DmgMount exists after a failed attach, so mount_update_dmg has to remove the directory
  // itself.
  EXPECT_THAT(fx.mount_dirs(), IsEmpty());
}

TEST(InstallUpdateFromDmg, ActiveSessionsDeferTheUpdate) {
  struct Case {
    int active_on_call;  // the no_active_session call that reports a session
    const char* message;
    std::size_t staging_dirs;
  };
  // The text tells calls 1 and 2 apart, but calls 3 and 4 share one. Both rows are needed to show
  // that either of the two last looks stops the launch by itself.
  for (const Case& c : {Case{1, "[root-update] Active session detected, deferring update.", 1},
                        Case{2, "[root-update] Active session detected after extraction, deferring update.", 0},
                        Case{3, "[root-update] active session started before update launch", 1},
                        Case{4, "[root-update] active session started before update launch", 1}}) {
    InstallFixture fx;
    fx.install_probe_interpreter();
    std::string image = fx.make_image(BundleSpec{.version = "2.0.0"});
    auto setup = fx.setup();
    int calls = 0;
    // Only the chosen call reports a session; with 3, calls 1 and 2 answer true, and so would call
    // 4. An answer that is ignored is therefore not made up for by a later one.
    setup.no_active_session = [&calls, &c] { return ++calls != c.active_on_call; };
    auto result = install_update_from_dmg(image, "2.0.0", setup);
    ASSERT_FALSE(result) << "call " << c.active_on_call;
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_EQ(fx.staging_dirs().size(), c.staging_dirs) << "call " << c.active_on_call;
    EXPECT_THAT(fx.mount_dirs(), IsEmpty());
    EXPECT_FALSE(zvk_testing::file_exists(fx.root + "/launch.txt"));
  }
}

TEST(InstallUpdateFromDmg, RefusesNamesThatWouldChangeTheScriptBeforeRunningAnything) {
  // Placed unquoted in a shell script, these would split into two words, run a command, read as an
  // option and open a quoted string.
  for (const char* bundle : {"My App", "Pel$(id)", "-x", "Pel'mora"}) {
    InstallFixture fx;
    auto setup = fx.setup();
    setup.bundle_name = [bundle] { return std::string(bundle); };
    auto result = install_update_from_dmg(fx.make_image(BundleSpec{.version = "2.0.0"}), "2.0.0", setup);
    ASSERT_FALSE(result) << bundle;
    EXPECT_THAT(result.error().text(), HasSubstr("refusing unsafe bundle name")) << bundle;
    // The staging directory is made by a command, so its absence shows that the name was refused
    // before that point.
    EXPECT_THAT(fx.staging_dirs(), IsEmpty()) << "no command ran for " << bundle;
  }
  InstallFixture fx;
  auto setup = fx.setup({501});
  // Both looks return the same empty list, so the comparison of the two does not refuse first, and
  // the check of the script's values has to.
  setup.gui_session_users = [] { return std::vector<std::uint32_t>{}; };  // the only value not checked earlier
  auto result = install_update_from_dmg(fx.make_image(BundleSpec{.version = "2.0.0"}), "2.0.0", setup);
  ASSERT_FALSE(result);
  // The text ends after the colon because an empty list renders as an empty value.
  EXPECT_EQ(result.error().text(), "[root-update] refusing unsafe install script value UIDS: ");
}

}  // namespace
}  // namespace vodozarezuv::platform::macos
