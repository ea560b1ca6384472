/*
 * Checks when two executable paths count as the same program, and what a pid resolves to. The
 * first test builds real hard and symbolic links in a temporary directory; the second asks about
 * the running process, then about a child that has already exited.
 */
#include "src/ipc/ipc_auth.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "libs/platform/posix/proc.h"
#include "libs/testing/testing.h"

namespace vodozarezuv::ipc::ipc_auth {
namespace {

using zvk_testing::TempDir;

TEST(SameExecutablePath, ComparesComponentsThenDeviceAndInode) {
  TempDir dir;
  // Same content and mode as bin/other, so only the inode can tell the two apart.
  zvk_testing::write_file(dir / "bin/a", "x", 0755);
  zvk_testing::write_file(dir / "bin/other", "x", 0755);
  ASSERT_EQ(::link((dir / "bin/a").c_str(), (dir / "bin/hard").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "bin").c_str(), (dir / "via").c_str()), 0);
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir / "bin/a", dir / "bin/a", true},
      {dir / "bin//a", dir / "bin/a", true},
      {dir / "bin/a", dir / "bin/hard", true},
      {dir / "via/a", dir / "bin/a", true},
      {dir / "bin/a", dir / "bin/other", false},
      {dir / "bin/a", dir / "bin/missing", false},
      {dir / "bin/missing", dir / "bin/missing2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_executable_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PeerExecutablePath, IsTheCanonicalExecutableOrTheReasonItIsNot) {
  auto own = peer_executable_path(::getpid());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, std::filesystem::canonical("/proc/self/exe").string());

  pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or print twice.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an exited child keeps its /proc entry.
  int status = 0;
  ::waitpid(child, &status, 0);  // reaped: the pid names nothing now
  auto gone = peer_executable_path(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Failed to query peer process path from pid " + std::to_string(child) +
                                     ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vodozarezuv::ipc::ipc_auth
