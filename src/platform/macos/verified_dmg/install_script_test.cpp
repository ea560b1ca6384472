/*
 * Checks the rendering of the install script without running it. One set of valid values serves as
 * the base: the first test renders it with and without a root prefix and looks for the finished
 * text of chosen commands. The others spoil one value at a time and expect a refusal, so a failure
 * points to a single rule.
 */
#include "src/platform/macos/verified_dmg/install_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/testing.h"

namespace vodozarezuv::platform::macos {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The staging name ends in exactly six letters or digits and lies under the same root as the other
// paths, as the renderer demands. A test that changes root alone therefore also breaks the staging
// rule.
InstallScriptValues test_values(const std::string& root = "/tmp/zvk-root") {
  std::string staging = root + "/tmp/.norvantaupdate-root-Ab12Cd";
  InstallScriptValues v;
  v.agent_plist = root + "/Library/LaunchAgents/net.pelmora.app.Pelmora_server.plist";
  v.uids = "0 501";
  v.agent_label = "net.pelmora.app.Pelmora_server";
  v.app_name = "Pelmora";
  v.bundle_name = "Pelmora";
  v.daemon_label = "net.pelmora.app.Pelmora_service";
  v.daemon_plist = root + "/Library/LaunchDaemons/net.pelmora.app.Pelmora_service.plist";
  v.staging = staging;
  v.app_path = root + "/Applications/Pelmora.app";
  v.daemon_bak = staging + "/daemon_plist.bak";
  v.agent_bak = staging + "/agent_plist.bak";
  v.staged_app = staging + "/Pelmora.app";
  v.root = root;
  return v;
}

TEST(InstallScript, RendersEveryValueAndPassesTheShellsSyntaxCheck) {
  zvk_testing::TempDir dir;
  // The empty root gives the paths of a real install, the other one shows that the prefix reaches
  // the fixed paths too.
  for (const std::string& root : {std::string(), std::string("/tmp/zvk-root")}) {
    auto script = render_install_script(test_values(root));
    ASSERT_TRUE(script) << script.error().text();
    EXPECT_TRUE(script->starts_with("#!/bin/sh\nrollback_done=0\nbundle_swapped=0\n"));
    // Placeholders are written as capitals and underscores between two at signs, so a match means
    // that a name in the template was not replaced.
    EXPECT_FALSE(std::regex_search(*script, std::regex("@[A-Z_]+@"))) << "a placeholder was left";
    EXPECT_THAT(*script, HasSubstr("touch " + root + "/var/root/.norvantaupdate_failed"));
    EXPECT_THAT(*script, HasSubstr("test -S \"" + root + "/tmp/Pelmora-service/ipc_service\""));
    EXPECT_THAT(*script, HasSubstr("ditto " + root + "/tmp/.norvantaupdate-root-Ab12Cd/Pelmora.app " + root +
                                   "/tmp/.norvantaupdate-root-Ab12Cd/staged.app"));
    EXPECT_THAT(*script, HasSubstr("for uid in 0 501; do"));

    zvk_testing::write_file(dir / "update.sh", *script);
    // With -n bash parses the script and executes nothing, so the paths in it need not exist.
    auto check = ::platform::run_process("/bin/bash", {"-n", dir / "update.sh"}, std::chrono::seconds(10));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->exit_status, 0) << check->err;
  }
  // Without a root prefix the script names the installation's own paths.
  auto plain = render_install_script(test_values(""));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("if ! mv /Applications/Pelmora.app /Applications/Pelmora.app.bak; then\n"), std::string::npos);
  EXPECT_NE(plain->find("touch /var/root/.norvantaupdate_failed ||"), std::string::npos);
  EXPECT_NE(plain->find("test -S \"/tmp/Pelmora-$uid/ipc\""), std::string::npos);
}

TEST(InstallScript, RefusesEveryValueThatWouldNeedShellQuoting) {
  using Field = std::string InstallScriptValues::*;
  // Each name is the one the error text must carry, paired with the member that the loop below
  // spoils.
  const std::vector<std::pair<const char*, Field>> paths = {
      {"AGENT_PLIST", &InstallScriptValues::agent_plist}, {"DAEMON_PLIST", &InstallScriptValues::daemon_plist},
      {"APP_PATH", &InstallScriptValues::app_path},       {"DAEMON_BAK", &InstallScriptValues::daemon_bak},
      {"AGENT_BAK", &InstallScriptValues::agent_bak},     {"STAGED_APP", &InstallScriptValues::staged_app},
      {"STAGING", &InstallScriptValues::staging},
  };
  for (const auto& [name, field] : paths) {
    for (const char* bad : {" x", "'x", "\"x", "$(id)", "`id`", ";rm", "\nid", "*", "\\x"}) {
      auto v = test_values();
      // The bad text is appended to a valid path, so the path stays absolute and only the added
      // characters can cause the refusal.
      v.*field += bad;
      auto script = render_install_script(v);
      ASSERT_FALSE(script) << name << " with " << bad;
      EXPECT_THAT(script.error().text(), HasSubstr(std::string("install script value ") + name)) << bad;
    }
  }
  // The list must have single spaces between numbers and none at either end: "0 501" passes, while
  // "0  501" and "0 " do not. Names may not begin with a dash, which a command would read as an
  // option.
  const std::vector<std::pair<const char*, std::string>> others = {
      {"UIDS", ""},          {"UIDS", "0  501"},      {"UIDS", " 0"},       {"UIDS", "0 "},
      {"UIDS", "0,501"},     {"UIDS", "-1"},          {"UIDS", "501\t0"},   {"UIDS", "0 $(id)"},
      {"APP_NAME", "My App"}, {"APP_NAME", "-x"},     {"BUNDLE_NAME", "a;b"}, {"AGENT_LABEL", "-x"},
      {"AGENT_LABEL", "a b"}, {"DAEMON_LABEL", "a/b"}, {"ROOT", "relative"}, {"ROOT", "/a b"},
  };
  // With ROOT set to "/a b" the staging path no longer lies under the root either. The error must
  // still name ROOT, so the renderer has to judge the root before the staging path.
  for (const auto& [name, value] : others) {
    auto v = test_values();
    std::string n = name;
    if (n == "UIDS") v.uids = value;
    if (n == "APP_NAME") v.app_name = value;
    if (n == "BUNDLE_NAME") v.bundle_name = value;
    if (n == "AGENT_LABEL") v.agent_label = value;
    if (n == "DAEMON_LABEL") v.daemon_label = value;
    if (n == "ROOT") v.root = value;
    auto script = render_install_script(v);
    ASSERT_FALSE(script) << name << "=" << value;
    EXPECT_THAT(script.error().text(), HasSubstr(std::string("install script value ") + name)) << value;
  }
}

TEST(InstallScript, StagingMustBeWhatMktempMakesUnderTheRoot) {
  // In order: five characters after the prefix, seven, a dot among the six, the wrong parent
  // directory, and a well-formed name outside the root.
  for (const char* staging : {"/tmp/zvk-root/tmp/.norvantaupdate-root-Ab12C",
                                    "/tmp/zvk-root/tmp/.norvantaupdate-root-Ab12Cde",
                                    "/tmp/zvk-root/tmp/.norvantaupdate-root-Ab.2Cd",
                                    "/tmp/zvk-root/var/.norvantaupdate-root-Ab12Cd",
                                    "/tmp/.norvantaupdate-root-Ab12Cd"}) {
    auto v = test_values();
    v.staging = staging;
    EXPECT_FALSE(render_install_script(v)) << staging;
  }
  EXPECT_TRUE(is_plain_uid_list("0"));
  // The last number is the largest that 32 bits hold, so ten digits must be accepted.
  EXPECT_TRUE(is_plain_uid_list("501 502 4294967295"));
  EXPECT_THAT(std::string(install_script_template()), Not(HasSubstr("zvk_script")));
}

}  // namespace
}  // namespace vodozarezuv::platform::macos
