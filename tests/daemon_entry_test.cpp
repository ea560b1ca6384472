// The executable's roles: "--write-plists" into the launchd directories of a
// private root, and the daemon role for every other command line.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "libs/zvk_common/src/locations/locations.h"
#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;
namespace fs = std::filesystem;

// A root directory that shows the machine's own directories (bind mounts in a
// mount namespace of the child's own) plus an empty /Library with the two
// launchd directories, so the writer meets real paths without touching the
// machine's.
struct PlistRun {
  // Stays -1 when the fork fails or a signal ends the child. 120 to 127 mean that a step of the
  // child failed before the service binary ran, so they can't be mistaken for the writer's own 0
  // or 1.
  int status = -1;
  std::string err;
};

// The child builds its view of the machine under root and then becomes the service binary, while
// the parent only waits. The order matters: the error file is opened before the chroot hides its
// path, and the mounts and the chroot come before root's rights are given up.
PlistRun run_write_plists(const std::string& root, std::vector<std::string> args, bool as_nobody) {
  // Beside the root, not in it: ".../root" gives ".../root.err".
  const std::string err_path = root + ".err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The flag closes this descriptor at exec, but the copy that dup2 puts on 2 does not carry it,
    // so the service binary still writes its errors to the file.
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    // Private propagation has to be set before the first bind. On a shared mount tree the binds
    // below would otherwise show up in the machine's own namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(121);
    for (const auto& entry : fs::directory_iterator("/")) {
      const std::string name = entry.path().filename().string();
      // Library is left out so that the root's own empty one is what the writer meets.
      if (name == "tmp" || name == "Library") continue;  // the root itself lies under /tmp
      const std::string inside = root + "/" + name;
      if (entry.is_symlink()) {
        // A link made by an earlier run stays in the root, because only the mounts end with the
        // child's namespace. The first test runs twice on one root, so EEXIST is no failure.
        if (::symlink(fs::read_symlink(entry.path()).c_str(), inside.c_str()) != 0 && errno != EEXIST) ::_exit(122);
      } else if (entry.is_directory()) {
        ::mkdir(inside.c_str(), 0755);
        // MS_REC brings along what is mounted below each directory; a plain bind would show empty
        // mount points there.
        if (::mount(entry.path().c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ::_exit(123);
      }
    }
    // The build tree may itself lie under /tmp, which the loop above leaves
    // out: the executable's directory is bound in at its own path.
    const std::string bin_dir = fs::path(service_binary()).parent_path().string();
    if (bin_dir.starts_with("/tmp/")) {
      std::error_code ec;
      fs::create_directories(root + bin_dir, ec);
      if (::mount(bin_dir.c_str(), (root + bin_dir).c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(127);
    }
    // chroot leaves the working directory where it was, outside the new root, until chdir moves it
    // inside.
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(124);
    // Groups go first and the user id last, since a process that is no longer root may not change
    // its groups. Setting the real, effective and saved ids leaves no way back to root.
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                      ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(125);
    std::vector<std::string> argv{service_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers lead into argv's strings, so they are collected only after the last insert; a
    // later one could move the strings.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(126);
  }
  PlistRun run;
  int st = 0;
  // Only a normal exit replaces the -1.
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) run.status = WEXITSTATUS(st);
  run.err = zvk_testing::read_file(err_path);
  return run;
}

// Gives each test a fresh root that holds nothing but the two empty launchd directories. The list
// paths are those seen from outside the root, where the test reads the files back after the child
// has ended.
class PrivateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_SANDBOX();
    dir_ = std::make_unique<zvk_testing::TempDir>();
    // One level below the temporary directory, so that the error file beside the root lies in that
    // directory too.
    root_ = dir_->path() + "/root";
    fs::create_directories(root_ + "/Library/LaunchDaemons");
    fs::create_directories(root_ + "/Library/LaunchAgents");
    ::chmod(dir_->path().c_str(), 0755);  // nobody must reach the executable's path through it
  }
  std::string daemon_list() const { return root_ + "/Library/LaunchDaemons/net.pelmora.app.Pelmora_service.plist"; }
  std::string agent_list() const { return root_ + "/Library/LaunchAgents/net.pelmora.app.Pelmora_server.plist"; }

  std::unique_ptr<zvk_testing::TempDir> dir_;
  std::string root_;
};

TEST_F(PrivateRoot, WritePlistsWritesBothListsWithTheRenderedNames) {
  // The second command line shows that arguments after the first one do not change the outcome.
  for (auto args : {std::vector<std::string>{"--write-plists"},
                    std::vector<std::string>{"--write-plists", "--ignored", "more"}}) {
    // Without this the second round could pass on the lists that the first one left.
    fs::remove(daemon_list());
    fs::remove(agent_list());
    auto run = run_write_plists(root_, args, false);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Failed"), std::string::npos) << run.err;
    const std::string daemon = zvk_testing::read_file(daemon_list());
    const std::string agent = zvk_testing::read_file(agent_list());
    EXPECT_EQ(zvk_testing::file_mode(daemon_list()), 0644u);
    EXPECT_EQ(zvk_testing::file_mode(agent_list()), 0644u);
    for (const char* line : {"<string>net.pelmora.app.Pelmora_service</string>",
                             "<string>com.vembrik.pelmora</string>",
                             "<string>/Applications/Pelmora.app/Contents/MacOS/service</string>",
                             "<string>/Applications/Pelmora.app/Contents/MacOS/</string>",
                             "<string>/var/log/pelmora_service.err</string>",
                             "<string>/var/log/pelmora_service.out</string>"})
      EXPECT_NE(daemon.find(line), std::string::npos) << line;
    for (const char* line : {"<string>net.pelmora.app.Pelmora_server</string>",
                             "<string>com.vembrik.pelmora</string>",
                             "<string>/Applications/Pelmora.app/Contents/MacOS/Pelmora</string>",
                             "<string>--server</string>", "<string>Interactive</string>"})
      EXPECT_NE(agent.find(line), std::string::npos) << line;
    // Only the tokens changed: no template name is left.
    EXPECT_EQ(daemon.find("orvanta"), std::string::npos);
    EXPECT_EQ(agent.find("orvanta"), std::string::npos);
  }
  // The writer does not start the daemon's logging.
  EXPECT_EQ(log_files_text(), "");
}

// As uid 65534 the writer may look into the launchd directories but not create files there, which
// gives error 13. The empty directory checked at the end shows that no partial or temporary file
// stays behind either.
TEST_F(PrivateRoot, ADirectoryThatCannotBeWrittenFailsWithStatusOne) {
  auto run = run_write_plists(root_, {"--write-plists"}, true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Failed to write plists: Permission denied (os error 13)\n");
  EXPECT_FALSE(zvk_testing::file_exists(daemon_list()));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/Library/LaunchDaemons"), {}), 0);
}

class DaemonRole : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_REQUIRE_SANDBOX(); }
};

TEST_F(DaemonRole, EveryOtherCommandLineStartsTheDaemon) {
  // The switch counts only in first place and in its exact case: "--WRITE-PLISTS" and a
  // "--write-plists" that comes second both start the daemon.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--WRITE-PLISTS"},
                    std::vector<std::string>{"--other", "--write-plists"},
                    std::vector<std::string>{"--check-hwcodec-config"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    // Lives for one round, so each command line gets a daemon of its own.
    Daemon daemon(service_binary(), client_binary(), args);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    EXPECT_TRUE(daemon.wait_for_log("Username: root", 10s)) << daemon.log();
  }
}

TEST_F(DaemonRole, AUserWithoutANameIsLoggedAsUnknown) {
  // No user database entry exists for this id.
  zvk_testing::Child daemon(
      {"/usr/bin/setpriv", "--reuid", "54321", "--regid", "54321", "--clear-groups", service_binary()});
  // The wait ends with the first user name line or after 20 seconds; the check below then decides,
  // and it also accepts the line from the log files.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (daemon.err().find("Username: ") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE((daemon.err() + log_files_text()).find("Username: Unknown"), std::string::npos) << daemon.err();
}

TEST_F(DaemonRole, AnArgumentThatIsNotUtf8IsFatalBeforeAnythingElse) {
  // The byte 0xFF never occurs in valid UTF-8. The rest of the argument matches the writer's
  // switch, so the test also shows that the bad byte is not dropped or ignored.
  auto r = zvk_testing::run_to_end({service_binary(), "--write-plists\xFF"}, 30s);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
  // Neither a socket nor a log may exist, which shows that the arguments are checked before either
  // role begins.
  EXPECT_FALSE(fs::exists(fs::path(zvk_common::config::ipc_socket_path("_service"))));
  EXPECT_EQ(log_files_text(), "");
}

TEST_F(DaemonRole, ClosedStandardDescriptorsDoNotBecomeTheDaemonsSockets) {
  // Started with 0, 1 and 2 closed, the daemon must still serve: its socket
  // must not land on a standard descriptor that a stray write would hit.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    // A copy that can be written to, because execv takes pointers to non-const characters.
    std::string bin = service_binary();
    char* argv[] = {bin.data(), nullptr};
    ::execv(argv[0], argv);
    ::_exit(126);
  }
  ASSERT_GT(pid, 0);
  bool ready = false;
  // Up to 500 tries with 20 ms between them, so at least 10 seconds pass before the daemon counts
  // as not serving.
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = read_once().starts_with(R"({"t":"SyncConfig","c":[{)");
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ready);
  // A new descriptor takes the lowest free number. Had 0 been left closed, the next thing opened,
  // possibly a socket, would have landed there; /dev/null shows that the place was filled.
  const std::string fd0 = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string();
  EXPECT_EQ(fd0, "/dev/null");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
