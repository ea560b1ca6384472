// The user main channel a root process picks: the user who runs this
// executable as "--server", the console owner among several, or the console
// owner when nobody does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libs/testing/sandbox.h"
#include "libs/testing/testing.h"

namespace {

using namespace std::chrono_literals;
using zvk_testing::Child;

// Each case sets up who runs the test server and who owns /dev/console, then checks which main
// channel a root process settles on. The test copies one executable to two paths, starts
// "--server" processes from them under the listed uids and, once they are ready, runs the first
// copy with "resolve-user-main". Its standard output, a socket path or an error line, is compared
// whole. The chosen uid shows in the path: 65533 gives /tmp/Pelmora-65533/ipc.
struct ResolveCase {
  const char* name;
  std::vector<uid_t> server_users;     // running the same executable as "--server"
  std::vector<uid_t> foreign_servers;  // running a copy elsewhere as "--server"
  std::optional<uid_t> console_owner;  // bind-mounted over /dev/console; root when unset
  std::string expected;
  bool no_console = false;  // /dev/console hidden
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class UserMainChannel : public ::testing::TestWithParam<ResolveCase> {};

// Wraps a command so that setpriv switches to the uid, the equal gid and no supplementary groups,
// then executes it in the same process.
std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid",
                                  std::to_string(uid), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

TEST_P(UserMainChannel, IsChosenFromTheServerProcessesAndTheConsoleOwner) {
  ZVK_REQUIRE_SANDBOX();
  const auto& c = GetParam();
  zvk_testing::TempDir root;
  // The servers run under other uids, which need search permission here to execute the copies.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string tool = root / "app/service", other = root / "other/service";
  zvk_testing::copy_executable(zvk_testing::binary_dir() + "/tests/ipc_test_server", tool);
  // The same bytes at a second path, so only the location tells a foreign server apart.
  zvk_testing::copy_executable(tool, other);
  if (c.console_owner) {
    // Bind-mounting a file owned by the wanted uid makes a stat of /dev/console report that owner.
    zvk_testing::write_file(root / "console", "", 0600);
    ASSERT_EQ(::chown((root / "console").c_str(), *c.console_owner, *c.console_owner), 0);
    ASSERT_TRUE(zvk_testing::bind_mount(root / "console", "/dev/console"));
  }
  if (c.no_console) {
    ASSERT_TRUE(zvk_testing::hide_console());
  }
  std::vector<std::unique_ptr<Child>> servers;
  for (uid_t uid : c.server_users) servers.push_back(std::make_unique<Child>(as_user(uid, {tool, "--server"})));
  for (uid_t uid : c.foreign_servers)
    servers.push_back(std::make_unique<Child>(as_user(uid, {other, "--server"})));
  // The lookup could miss a server that is not up yet, so nothing is resolved before each one
  // reports ready.
  for (auto& s : servers) ASSERT_TRUE(s->wait_for_out("ready", 20s)) << s->err();

  auto resolved = zvk_testing::run_to_end({tool, "resolve-user-main"});
  EXPECT_EQ(resolved.out, c.expected + "\n") << resolved.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserMainChannel,
    ::testing::Values(
        ResolveCase{"one_user", {65533}, {}, std::nullopt, "/tmp/Pelmora-65533/ipc"},
        ResolveCase{"one_user_twice", {65533, 65533}, {}, std::nullopt, "/tmp/Pelmora-65533/ipc"},
        ResolveCase{"two_users_console_among_them", {65533, 65534}, {}, 65534, "/tmp/Pelmora-65534/ipc"},
        ResolveCase{"two_users_console_elsewhere", {65533, 65534}, {}, std::nullopt,
                    "error: Multiple --server processes found for user main IPC"},
        ResolveCase{"nobody_runs_it", {}, {}, 65532, "/tmp/Pelmora-65532/ipc"},
        ResolveCase{"only_another_executable", {}, {65533}, std::nullopt, "/tmp/Pelmora-0/ipc"},
        ResolveCase{"nobody_runs_it_and_no_console", {}, {}, std::nullopt,
                    "error: No --server process found for user main IPC", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
