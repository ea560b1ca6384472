// The install script run for real: bash in a private pid and mount namespace,
// the launchd and tool stand-ins first on the search path, and a test
// installation whose daemon, agents and front ends are small scripts. Every
// process the script can see (and kill) is one of the sandbox's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "libs/platform/apple/launchd_sim.h"
#include "libs/platform/posix/spawn.h"
#include "libs/testing/needs.h"
#include "src/platform/macos/verified_dmg/install_update.h"
#include "src/platform/macos/verified_dmg/test_fixture.h"

namespace vodozarezuv::platform::macos {
namespace {

using test::BundleSpec;
using test::InstallFixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

struct JobState {
  bool registered = false;
  bool running = false;
  std::string pid;
};

JobState parse_job(const std::string& print_output) {
  JobState s;
  s.registered = print_output.find(" = {\n") != std::string::npos;
  std::istringstream in(print_output);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "\tstate = running") s.running = true;
    if (line.starts_with("\tpid = ") && s.pid.empty()) s.pid = line.substr(7);
  }
  return s;
}

class Sandbox {
 public:
  // Prepares an update to `next` with the real installer (its interpreter a
  // probe, so the script does not start yet).
  Sandbox(const BundleSpec& next, std::vector<std::uint32_t> users) : users_(std::move(users)) {
    fx.install_probe_interpreter();
    auto result = install_update_from_dmg(fx.make_image(next), next.version, fx.setup(users_));
    if (!result) throw std::runtime_error(result.error().text());
    staging = fx.staging_dirs().at(0);
    script = staging + "/norvanta_update.sh";
    for (const char* tool : {"launchctl", "ditto", "chown", "xattr", "open"})
      fs::create_symlink(ZVK_STANDIN_TOOL, fx.root + "/sim/bin/" + tool);
  }

  // Starts the installation's jobs (and front ends), runs the script and
  // records the state afterwards. `before` is shell text run just before.
  void run(const std::vector<std::uint32_t>& front_ends, const std::string& before = {}) {
    const std::string& r = fx.root;
    std::string uids, fronts;
    for (auto u : users_) uids += std::to_string(u) + " ";
    for (auto u : front_ends) fronts += std::to_string(u) + " ";
    std::string driver =
        "export PATH=" + r + "/sim/bin:/usr/bin:/bin\n"
        "export ZVK_LAUNCHD_SIM_DIR=" + r + "/sim/launchd\n"
        "wait_for_socket() { for i in $(seq 1 100); do [ -S \"$1\" ] && return 0; sleep 0.1; done; return 1; }\n"
        "launchctl bootstrap system " + fx.daemon_plist + "\n"
        "wait_for_socket " + r + "/tmp/Pelmora-service/ipc_service\n"
        "for uid in " + uids + "; do\n"
        "  if [ \"$uid\" = 0 ]; then launchctl load -w -S LoginWindow " + fx.agent_plist + "\n"
        "  else launchctl bootstrap gui/$uid " + fx.agent_plist + "; fi\n"
        "  wait_for_socket " + r + "/tmp/Pelmora-$uid/ipc\n"
        "done\n"
        "for uid in " + fronts + "; do launchctl asuser $uid open -a " + fx.app_path + "; done\n"
        // Front ends log their start; wait for a given number of them.
        "front_ends() { n=$(grep -c '^frontend ' " + r + "/events.log); for i in $(seq 1 100); do\n"
        "  [ \"$n\" -ge \"$1\" ] && return 0; sleep 0.1; n=$(grep -c '^frontend ' " + r + "/events.log); done; }\n"
        "front_ends " + std::to_string(front_ends.size()) + "\n" +
        before +
        "/bin/bash " + script + "\n"
        "echo $? >" + r + "/out/status\n"
        "front_ends " + std::to_string(2 * front_ends.size()) + "\n"
        "launchctl print system/" + test::kDaemonLabel + " >" + r + "/out/daemon 2>&1\n"
        "for uid in " + uids + "; do\n"
        "  if [ \"$uid\" = 0 ]; then domain=login/" + ::platform::apple::kLoginWindowAsid + "; else domain=gui/$uid; fi\n"
        "  launchctl print $domain/" + test::kAgentLabel + " >" + r + "/out/agent-$uid 2>&1\n"
        "done\n"
        "ps -eo uid=,pid=,args= >" + r + "/out/ps\n"
        "cp " + staging + "/norvanta_root_update.log " + r + "/out/log 2>/dev/null\n"
        "exit 0\n";
    zvk_testing::write_file(r + "/driver.sh", driver, 0755);
    auto ran = ::platform::run_process(
        "/usr/bin/unshare", {"--pid", "--fork", "--kill-child", "--mount", "--mount-proc", "/bin/bash", r + "/driver.sh"},
        std::chrono::minutes(8));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_FALSE(ran->timed_out);
    ASSERT_EQ(ran->exit_status, 0) << ran->err;
  }

  std::string out(const std::string& name) const { return zvk_testing::read_file(fx.root + "/out/" + name); }
  int status() const { return std::stoi(out("status")); }
  std::string log() const { return out("log"); }
  JobState daemon() const { return parse_job(out("daemon")); }
  JobState agent(std::uint32_t uid) const { return parse_job(out("agent-" + std::to_string(uid))); }

  // The version of the bundle that started process `pid` ("daemon", "agent"
  // or "frontend" lines of the event log).
  std::string version_of(const std::string& kind, const std::string& pid) const {
    std::istringstream in(zvk_testing::read_file(fx.root + "/events.log"));
    std::string k, version, p, found;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      words >> k >> version >> p;
      if (k == kind && p == pid) found = version;
    }
    return found;
  }
  std::string installed_version() const {
    std::string info = zvk_testing::read_file(fx.app_path + "/Contents/Info.plist");
    const std::string key = "<key>CFBundleShortVersionString</key>\n\t<string>";
    auto at = info.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return info.substr(at, info.find('<', at) - at);
  }
  std::string ps_uid_of(const std::string& pid) const {
    std::istringstream ps(out("ps"));
    std::string uid, p, rest;
    while (ps >> uid >> p && std::getline(ps, rest))
      if (p == pid) return uid;
    return {};
  }
  bool marker() const { return zvk_testing::file_exists(fx.root + "/var/root/.norvantaupdate_failed"); }

  // Asserts that the daemon and every agent run from a bundle of `version`.
  void expect_jobs_running(const std::string& version) const {
    auto d = daemon();
    EXPECT_TRUE(d.running) << out("daemon");
    EXPECT_EQ(version_of("daemon", d.pid), version);
    for (auto uid : users_) {
      auto a = agent(uid);
      EXPECT_TRUE(a.running) << out("agent-" + std::to_string(uid));
      EXPECT_EQ(version_of("agent", a.pid), version) << "agent of " << uid;
    }
  }

  void expect_rolled_back(const std::string& reason) const {
    EXPECT_EQ(status(), 1);
    EXPECT_THAT(log(), HasSubstr(reason));
    EXPECT_THAT(log(), HasSubstr("[root-update] Rollback daemon and agents verified healthy"));
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_FALSE(zvk_testing::file_exists(fx.app_path + ".bak"));
    EXPECT_FALSE(zvk_testing::file_exists(fx.app_path + ".failed-update"));
    EXPECT_TRUE(marker());
    EXPECT_EQ(zvk_testing::read_file(fx.daemon_plist), fx.daemon_plist_text("1.0.0"));
    EXPECT_EQ(zvk_testing::read_file(fx.agent_plist), fx.agent_plist_text("1.0.0"));
    EXPECT_TRUE(zvk_testing::file_exists(staging)) << "the log stays for inspection";
    expect_jobs_running("1.0.0");
  }

  InstallFixture fx;
  std::string staging, script;

 private:
  std::vector<std::uint32_t> users_;
};

#define REQUIRE_ROOT() ZVK_REQUIRE_ROOT("for the namespaces and job users")

TEST(InstallScriptSandbox, SwapsTheBundleAndRestartsEverything) {
  REQUIRE_ROOT();
  Sandbox sb(BundleSpec{.version = "2.0.0"}, {501});
  sb.run({501});

  EXPECT_EQ(sb.status(), 0) << sb.log();
  EXPECT_EQ(sb.installed_version(), "2.0.0");
  EXPECT_FALSE(zvk_testing::file_exists(sb.fx.app_path + ".bak"));
  EXPECT_FALSE(zvk_testing::file_exists(sb.staging)) << "the staging directory (and its log) goes on success";
  EXPECT_FALSE(sb.marker());
  EXPECT_EQ(zvk_testing::read_file(sb.fx.daemon_plist), sb.fx.daemon_plist_text("2.0.0")) << "written by the new binary";
  sb.expect_jobs_running("2.0.0");
  EXPECT_EQ(zvk_testing::file_mode(sb.fx.app_path + "/Contents/MacOS/service"), 0755u);

  // The user's front end was stopped and reopened from the new bundle.
  std::istringstream ps(sb.out("ps"));
  std::string line;
  std::vector<std::string> front_ends;
  while (std::getline(ps, line))
    if (line.find(sb.fx.app_path + "/Contents/MacOS/Pelmora") != std::string::npos &&
        line.find("--server") == std::string::npos)
      front_ends.push_back(line);
  ASSERT_EQ(front_ends.size(), 1u) << sb.out("ps");
  std::istringstream words(front_ends[0]);
  std::string uid, pid;
  words >> uid >> pid;
  EXPECT_EQ(uid, "501");
  EXPECT_EQ(sb.version_of("frontend", pid), "2.0.0");
}

TEST(InstallScriptSandbox, NewDaemonThatDiesRollsBack) {
  REQUIRE_ROOT();
  Sandbox sb(BundleSpec{.version = "2.0.0", .daemon_dies = true}, {501});
  // A second name for the list as it is before the script runs: the new
  // binary writes through it, and the restore must replace the list with a
  // new file instead of copying over it in place, so this name keeps the new
  // binary's text.
  const std::string witness = sb.fx.root + "/daemon-plist-witness";
  sb.run({}, "ln " + sb.fx.daemon_plist + " " + witness + "\n");
  sb.expect_rolled_back("[root-update] CRITICAL: daemon failed readiness check, restoring");
  EXPECT_EQ(zvk_testing::read_file(witness), sb.fx.daemon_plist_text("2.0.0"));
  EXPECT_EQ(zvk_testing::file_mode(sb.fx.daemon_plist), 0644u);
  EXPECT_FALSE(zvk_testing::file_exists(sb.fx.daemon_plist + ".restore"));
}

TEST(InstallScriptSandbox, HangingPlistWriterIsCutOffAndRolledBack) {
  REQUIRE_ROOT();
  Sandbox sb(BundleSpec{.version = "2.0.0", .writer_hangs = true}, {501});
  sb.run({});
  sb.expect_rolled_back("[root-update] CRITICAL: new binary failed to write plists\nwriter 2.0.0 hanging\n");
  EXPECT_THAT(sb.log(), HasSubstr("writer got TERM")) << "asked to end before it was killed";
}

TEST(InstallScriptSandbox, PlistWriterTimeoutReturns124) {
  REQUIRE_ROOT();
  Sandbox sb(BundleSpec{.version = "2.0.0", .writer_hangs = true}, {501});
  // The function alone, against the staged (hanging) bundle in place.
  fs::rename(sb.fx.app_path, sb.fx.root + "/old.app");
  fs::rename(sb.staging + "/Pelmora.app", sb.fx.app_path);
  std::string probe = "eval \"$(sed -n '/^write_new_plists() {/,/^}/p' " + sb.script + ")\"\n"
                      "write_new_plists\necho $? >" + sb.fx.root + "/out/status\n";
  zvk_testing::write_file(sb.fx.root + "/probe.sh", probe, 0755);
  auto ran = ::platform::run_process("/usr/bin/unshare",
                                     {"--pid", "--fork", "--kill-child", "--mount", "--mount-proc", "/bin/bash",
                                      sb.fx.root + "/probe.sh"},
                                     std::chrono::minutes(3));
  ASSERT_TRUE(ran);
  EXPECT_EQ(sb.status(), 124);
  EXPECT_THAT(zvk_testing::read_file(sb.staging + "/write-plists.log"), HasSubstr("writer got TERM"));
}

TEST(InstallScriptSandbox, LeftoverStagedCopyAbortsBeforeTheSwap) {
  REQUIRE_ROOT();
  Sandbox sb(BundleSpec{.version = "2.0.0"}, {501});
  sb.run({}, "mkdir " + sb.staging + "/staged.app\n");
  sb.expect_rolled_back("[root-update] staged bundle path already exists, aborting");
  EXPECT_THAT(sb.log(), Not(HasSubstr("Plist definitions written")));
  // The old jobs were stopped and started again.
  std::string events = zvk_testing::read_file(sb.fx.root + "/events.log");
  std::size_t daemon_starts = 0;
  for (std::size_t at = 0; (at = events.find("daemon 1.0.0 ", at)) != std::string::npos; ++at) ++daemon_starts;
  EXPECT_EQ(daemon_starts, 2u) << events;
}

TEST(InstallScriptSandbox, LoginWindowOnlyUsesTheLoginWindowSession) {
  REQUIRE_ROOT();
  Sandbox sb(BundleSpec{.version = "2.0.0"}, {0});
  EXPECT_THAT(zvk_testing::read_file(sb.script), HasSubstr("for uid in 0; do"));
  sb.run({});
  EXPECT_EQ(sb.status(), 0) << sb.log();
  EXPECT_EQ(sb.installed_version(), "2.0.0");
  sb.expect_jobs_running("2.0.0");
  // The agent lives in the login window's session, as root.
  EXPECT_EQ(sb.ps_uid_of(sb.agent(0).pid), "0");
}

}  // namespace
}  // namespace vodozarezuv::platform::macos
