// The active-session query against fake user processes on the users' own
// sockets, each running as that user from the application's expected path.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "libs/platform/apple/tools.h"
#include "libs/testing/sandbox.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/updater/active_session/active_session.h"

namespace {

namespace fs = std::filesystem;
using platform::apple::ScopedToolScript;
using platform::apple::ToolResult;
using platform::apple::tool_exit;
using platform::apple::tool_ok;
using zvk_testing::Child;

// Followed in the log by the cause, so the tests append the expected error text to it.
constexpr const char* kWarning = "[root-update] Unable to determine active connection state; deferring update: ";

// Each test starts fake application processes, runs the query with scripted system tools, and
// compares the result with the contacts file and the captured log. The executable is installed
// under a temporary root at the path the query expects, so a peer started from there passes the
// executable check.
class ActiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_SANDBOX();
    app_ = root_.path() + vodozarezuv::updater::expected_user_executable();
    fs::create_directories(fs::path(app_).parent_path());
    zvk_testing::copy_executable(zvk_testing::binary_dir() + "/tests/fake_user_app", app_);
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(scratch_.path().c_str(), 0755);
    // Writable by everyone, because the fake processes run under different user ids and share this
    // one record.
    zvk_testing::write_file(contacts_, "", 0666);
  }

  // A fake application process of `uid` that answers `mode`, started from `exe`.
  void start_user(std::uint32_t uid, const std::string& mode, std::string exe = {}) {
    // By default the process runs from the expected path; a test passes another one to provoke a
    // refusal.
    if (exe.empty()) exe = app_;
    std::string dir = "/tmp/Pelmora-" + std::to_string(uid);
    fs::create_directories(dir);
    // The process drops to this uid before it creates its socket, so the directory must belong to
    // that user.
    ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
    std::string socket = dir + "/ipc";
    ::unlink(socket.c_str());  // so the wait below sees this process's socket
    users_.push_back(std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid), "--clear-groups",
        exe, socket, mode, contacts_}));
    // Polls for at most 200 times 10 ms, about two seconds, so the query does not run before the
    // socket exists.
    for (int i = 0; i < 200 && !zvk_testing::file_exists(socket); ++i) ::usleep(10000);
    ASSERT_TRUE(zvk_testing::file_exists(socket)) << users_.back()->err();
  }

  // Runs the query with these users logged in graphically (console owned by the first).
  bool query(const std::vector<std::uint32_t>& uids) {
    std::string who;
    for (auto uid : uids) who += "user" + std::to_string(uid) + " console Dec 21 09:00\n";
    ScopedToolScript w("/usr/bin/who", [who](const auto&) { return tool_ok(who); });
    // Cuts the four letters of "user" from the name made above: "user501" gives "501".
    ScopedToolScript i("/usr/bin/id", [](const auto& args) { return tool_ok(args.at(1).substr(4) + "\n"); });
    ScopedToolScript l("/bin/launchctl", [](const auto&) { return tool_exit(0); });
    // With nobody logged in the console belongs to root, as at the login window.
    std::string owner = uids.empty() ? "0" : std::to_string(uids.front());
    ScopedToolScript c("ls", [owner](const auto&) {
      return tool_ok("crw-------  1 " + owner + "  0  0,  0 Dec 21 10:00 /dev/console\n");
    });
    return vodozarezuv::updater::no_active_session_under(root_.path());
  }

  std::string contacts() const { return zvk_testing::read_file(contacts_); }

  zvk_testing::TempDir root_;
  zvk_testing::TempDir scratch_;
  std::string app_;
  // Initialised from scratch_, so it has to be declared after it.
  std::string contacts_ = scratch_ / "contacts";
  // Declared after the directories, so the processes are let go before the files they use are
  // removed.
  std::vector<std::unique_ptr<Child>> users_;
  zvk_common::log::Capture log_;
};

TEST_F(ActiveSession, AllUsersIdleMeansNoActiveSession) {
  start_user(501, "true");
  start_user(502, "true");
  EXPECT_TRUE(query({501, 502}));
  // Both sockets appear, in login order: an idle answer from the first user does not settle the
  // question.
  EXPECT_EQ(contacts(), "/tmp/Pelmora-501/ipc\n/tmp/Pelmora-502/ipc\n");
  EXPECT_FALSE(log_.contains(kWarning));
}

TEST_F(ActiveSession, FirstUserActiveStopsTheQuery) {
  start_user(501, "false");
  start_user(502, "true");
  EXPECT_FALSE(query({501, 502}));
  // The second user is not contacted once the first has reported an active connection.
  EXPECT_EQ(contacts(), "/tmp/Pelmora-501/ipc\n");
  EXPECT_FALSE(log_.contains(kWarning));
}

TEST_F(ActiveSession, SecondUserActive) {
  start_user(501, "true");
  start_user(502, "false");
  EXPECT_FALSE(query({501, 502}));
  EXPECT_EQ(contacts(), "/tmp/Pelmora-501/ipc\n/tmp/Pelmora-502/ipc\n");
}

TEST_F(ActiveSession, DoubtCountsAsActive) {
  // A wrong kind of reply, a reply lacking the flag and no reply at all must each give false with
  // their own error.
  struct Case {
    const char* mode;
    const char* error;
  } const cases[] = {
      {"other", "unexpected active-connection IPC response for uid 501"},
      {"noflag", "unexpected active-connection IPC response for uid 501"},
      {"silent", "active-connection IPC failed for uid 501: "},
  };
  for (const auto& c : cases) {
    // Drops the previous case's process and records, so that the warning found below belongs to
    // this case.
    users_.clear();
    log_.clear();
    start_user(501, c.mode);
    EXPECT_FALSE(query({501})) << c.mode;
    EXPECT_TRUE(log_.contains(std::string(kWarning) + c.error)) << c.mode;
  }
}

TEST_F(ActiveSession, UnreachableUserCountsAsActive) {
  // No process was started for this uid, so the connection itself fails.
  EXPECT_FALSE(query({503}));
  EXPECT_TRUE(log_.contains(std::string(kWarning) + "IPC connection failed for uid 503: "));
}

TEST_F(ActiveSession, PeerOfAnotherExecutableIsNotBelieved) {
  // The same program under the right uid but at another path, so only the location can be the
  // ground for refusal.
  std::string copy = scratch_ / "Pelmora";
  zvk_testing::copy_executable(app_, copy);
  ::chmod(scratch_.path().c_str(), 0755);
  start_user(501, "true", copy);
  // The process would answer "true", meaning idle; a false result shows that its answer was not
  // used.
  EXPECT_FALSE(query({501}));
  EXPECT_TRUE(log_.contains(std::string(kWarning) +
                            "IPC connection failed for uid 501: Rejected user IPC peer for uid 501"));
}

TEST_F(ActiveSession, PeerOfAnotherUserIsNotBelieved) {
  // User 502's process listens on user 501's socket.
  fs::create_directories("/tmp/Pelmora-501");
  // Owned by 502 so that its process can create the socket there. start_user cannot set this up,
  // as it uses one uid for both the directory and the process.
  ASSERT_EQ(::chown("/tmp/Pelmora-501", 502, 502), 0);
  users_.push_back(std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/setpriv", "--reuid", "502", "--regid", "502", "--clear-groups", app_, "/tmp/Pelmora-501/ipc",
      "true", contacts_}));
  for (int i = 0; i < 200 && !zvk_testing::file_exists("/tmp/Pelmora-501/ipc"); ++i) ::usleep(10000);
  EXPECT_FALSE(query({501}));
  EXPECT_TRUE(log_.contains("Rejected user IPC peer for uid 501"));
}

TEST_F(ActiveSession, LoginWindowAsksRootsOwnSocket) {
  start_user(0, "true");
  // An empty user list makes uid 0 the console owner, and the contacts show that its socket is the
  // one asked.
  EXPECT_TRUE(query({}));
  EXPECT_EQ(contacts(), "/tmp/Pelmora-0/ipc\n");
}

}  // namespace
