// The daemon's socket directory attacked by another local user before the
// daemon starts: a listener of theirs on the socket path, and entries that
// would keep every start from serving.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;

const std::string kDir = "/tmp/Pelmora-service";
const std::string kSocket = kDir + "/ipc_service";

struct stat lstat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(DaemonSocketAttack, AnImpostorListeningOnTheSocketIsReplacedAndHearsNothing) {
  ZVK_REQUIRE_SANDBOX();
  zvk_testing::Child impostor(zvk_testing::as_nobody({"/usr/bin/python3", "-c", kImpostor}));
  ASSERT_TRUE(impostor.wait_for_out("listening", 10s)) << impostor.err();
  ASSERT_EQ(lstat_of(kSocket).st_uid, zvk_testing::kNobodyUid);

  // No client may connect before the daemon has taken the path: it would
  // meet the impostor, which is the fault itself.
  zvk_testing::Child daemon({service_binary()});
  auto log = [&] { return daemon.err() + log_files_text(); };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (log().find("Started protected ipc service server: postfix=_service") == std::string::npos &&
         !daemon.wait(0ms) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(log().find("Started protected ipc service server: postfix=_service"), std::string::npos) << log();
  EXPECT_NE(log().find("Ignoring foreign listener on ipc_service socket, taking the path over: "
                       "peer_uid=Some(65534), peer_pid=Some(" +
                       std::to_string(impostor.pid()) + "), err=listener of another user"),
            std::string::npos)
      << log();

  // The directory is root's again and the socket is the daemon's.
  EXPECT_EQ(lstat_of(kDir).st_uid, 0u);
  EXPECT_EQ(lstat_of(kDir).st_mode & 07777, 0711u);
  EXPECT_EQ(lstat_of(kSocket).st_uid, 0u);
  const std::string reply = read_once();
  EXPECT_TRUE(reply.starts_with(R"({"t":"SyncConfig","c":[{)")) << reply;
  EXPECT_EQ(reply.find("IMPOSTOR"), std::string::npos) << reply;

  // The liveness probe reached it, but no byte of any client did.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(impostor.out().find("got "), std::string::npos) << impostor.out();
  EXPECT_FALSE(daemon.wait(0ms).has_value());
}

// Entries of another user that used to make every start fail. Each case
// plants its entries, starts the daemon once and expects it to serve, with
// whatever the planted links point at untouched.
struct BlockingCase {
  const char* name;
  std::function<void(const std::string& victim_dir)> plant;
};

class DaemonBlockedStart : public ::testing::TestWithParam<BlockingCase> {};

TEST_P(DaemonBlockedStart, TheFirstStartServesAndLinkTargetsAreUntouched) {
  ZVK_REQUIRE_SANDBOX();
  zvk_testing::TempDir victim;
  ASSERT_EQ(::chmod(victim.path().c_str(), 0755), 0);
  zvk_testing::write_file(victim / "keep", "keep", 0644);
  zvk_testing::write_file(victim / "ipc_service", "keep", 0644);
  GetParam().plant(victim.path());

  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_TRUE(S_ISDIR(lstat_of(kDir).st_mode));
  EXPECT_EQ(lstat_of(kDir).st_uid, 0u);
  EXPECT_EQ(lstat_of(kDir).st_mode & 07777, 0711u);
  EXPECT_TRUE(S_ISSOCK(lstat_of(kSocket).st_mode));

  EXPECT_EQ(zvk_testing::read_file(victim / "keep"), "keep");
  EXPECT_EQ(zvk_testing::read_file(victim / "ipc_service"), "keep");
  EXPECT_EQ(zvk_testing::file_mode(victim.path()), 0755u);
  EXPECT_EQ(lstat_of(victim.path()).st_uid, 0u);
}

// Runs as uid 65534, the way the entries were planted when the fault was found.
void as_nobody_shell(const std::string& script) {
  auto r = zvk_testing::run_to_end(zvk_testing::as_nobody({"/bin/sh", "-c", script}));
  ASSERT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonBlockedStart,
    ::testing::Values(
        BlockingCase{"non_empty_directory_at_the_socket_path",
                     [](const std::string& victim) {
                       // Nested levels, links out of the tree to a file and to a
                       // directory, and a level its owner made unwritable.
                       as_nobody_shell("mkdir -m 0777 " + kDir + " && mkdir -p " + kSocket +
                                       "/a/b/c && echo x > " + kSocket + "/a/b/c/f && ln -s " + victim +
                                       "/keep " + kSocket + "/a/link && ln -s " + victim + " " + kSocket +
                                       "/a/b/dirlink && mkfifo " + kSocket + "/fifo && chmod 0500 " + kSocket +
                                       "/a/b");
                     }},
        BlockingCase{"link_at_the_directory_path",
                     [](const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), kDir.c_str()), 0); }},
        BlockingCase{"link_of_another_user_at_the_directory_path",
                     [](const std::string& victim) { as_nobody_shell("ln -s " + victim + " " + kDir); }},
        BlockingCase{"file_at_the_directory_path",
                     [](const std::string&) { as_nobody_shell("echo x > " + kDir); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
