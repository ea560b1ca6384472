// The peer check of the protected channel, against ipc_test_server copied
// into an installation directory of its own as "service": root siblings pass,
// other executables and other users do not, the console owner does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "libs/testing/sandbox.h"
#include "libs/testing/testing.h"

namespace {

using namespace std::chrono_literals;
using zvk_testing::Child;
using zvk_testing::RunResult;

// The tests copy the server and several client executables into a temporary installation, start
// the server there and connect with one client at a time. What varies is the client's file name,
// its directory, the user it runs as and the owner of the console. The verdict is read from the
// client's exit status, and the reason from the warning on the server's standard error. start()
// has to come before request(), which takes the channel name from it.
const std::string kReadRequest = R"({"t":"SyncConfig"})";
// Uid 65534 is the user the as_nobody runs use, and the active uid of 0 means that the console
// belongs to root in this test.
const std::string kUserRejection =
    "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
    "peer_uid=Some(65534), active_uid=Some(0)";

class PeerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_SANDBOX();
    // Everyone may enter, so that uid 65534 can run the copies.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    const std::string client = zvk_testing::binary_dir() + "/service/service.client";
    zvk_testing::copy_executable(zvk_testing::binary_dir() + "/tests/ipc_test_server", bin("service"));
    // All four lie beside the server, so only their names differ. "services.x" is the one that
    // must be refused: sharing the directory is not enough.
    for (const char* name : {"SERVICE.x", "pelmora.x", "services.x", "Pelmora"})
      zvk_testing::copy_executable(client, bin(name));
    zvk_testing::copy_executable(client, root_ / "elsewhere/service.client");
  }

  std::string bin(const std::string& name) const { return root_ / ("bin/" + name); }

  void start(const std::string& postfix = "_service") {
    server_ = std::make_unique<Child>(std::vector<std::string>{bin("service"), postfix});
    // Connecting before the server listens would fail for a reason that has nothing to do with the
    // peer check.
    ASSERT_TRUE(server_->wait_for_out("listening", 20s)) << server_->out() << server_->err();
    postfix_ = postfix;
  }

  // One configuration read: status 0 with a reply when admitted, 3 when the
  // server closed the connection unread.
  RunResult request(const std::string& exe, bool as_nobody = false) {
    std::vector<std::string> argv = {exe, "--postfix", postfix_, "send", kReadRequest, "recv", "10000"};
    Child client(as_nobody ? zvk_testing::as_nobody(argv) : argv);
    auto status = client.wait(30s);
    last_pid_ = client.pid();
    // A client that does not end within the limit gets status -1, which matches none of the
    // expected values.
    return RunResult{status.value_or(-1), client.out(), client.err()};
  }

  zvk_testing::TempDir root_;
  // Declared after root_, so the server object is destroyed before the directory its executable
  // lies in.
  std::unique_ptr<Child> server_;
  std::string postfix_;
  pid_t last_pid_ = 0;
};

TEST_F(PeerCheck, RootSiblingsPassOnTheServiceChannel) {
  start();
  for (const char* name : {"SERVICE.x", "pelmora.x", "Pelmora"}) {
    auto r = request(bin(name));
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(R"({"t":"SyncConfig","c":)")) << name << ": " << r.out;
  }
}

TEST_F(PeerCheck, OtherExecutablesOfRootAreRefusedWithTheMismatchWarning) {
  start();
  const std::string own = bin("service");
  for (const std::string& exe : {bin("services.x"), root_ / "elsewhere/service.client"}) {
    auto r = request(exe);
    EXPECT_EQ(r.status, 3) << exe;
    // The text holds the process id of the client just run, so the warning left by the previous
    // round cannot satisfy the check.
    const std::string warning = "Rejected unauthorized connection on protected service-scoped IPC channel due to "
                                "executable mismatch: postfix=_service, peer_pid=Some(" +
                                std::to_string(last_pid_) +
                                "), err=Peer executable path mismatch on ipc channel '_service': peer_pid=" +
                                std::to_string(last_pid_) + ", peer_exe='" + exe + "', current_exe='" + own + "'";
    EXPECT_TRUE(server_->wait_for_err(warning, 5s)) << server_->err();
  }
}

TEST_F(PeerCheck, TheSiblingRuleHoldsOnlyOnTheServiceChannel) {
  start("_uinput_test");
  // The same executable is admitted on the service channel, so the refusal here comes from the
  // channel name alone.
  auto r = request(bin("pelmora.x"));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(server_->wait_for_err("due to executable mismatch: postfix=_uinput_test", 5s)) << server_->err();
}

TEST_F(PeerCheck, AnotherUserIsRefusedAndTheRecordsAreThrottled) {
  start();
  // Taken before the first connection, so the measured span covers all twenty of them. If they
  // take too long, some may fall into a second window and the single record expected below would
  // no longer hold.
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto r = request(bin("SERVICE.x"), true);
    ASSERT_EQ(r.status, 3) << r.err;
  }
  if (std::chrono::steady_clock::now() - first >= 4500ms)
    GTEST_SKIP() << "twenty connections took most of the 5 s window; the throttle cannot be shown here";
  EXPECT_TRUE(server_->wait_for_err(kUserRejection, 5s));
  EXPECT_EQ(zvk_testing::count_of(server_->err(), kUserRejection), 1u) << server_->err();

  std::this_thread::sleep_until(first + 5100ms);
  ASSERT_EQ(request(bin("SERVICE.x"), true).status, 3);
  // Of the first twenty refusals one was logged and 19 were held back; together with the one just
  // made that gives 19 + 1 = 20.
  EXPECT_TRUE(server_->wait_for_err(kUserRejection + " (x20)\n", 5s)) << server_->err();
  // The record with the count begins with the same text, so it is counted here along with the
  // first one.
  EXPECT_EQ(zvk_testing::count_of(server_->err(), kUserRejection), 2u) << server_->err();
}

TEST_F(PeerCheck, TheConsoleOwnerPasses) {
  zvk_testing::write_file(root_ / "console", "", 0600);
  ASSERT_EQ(::chown((root_ / "console").c_str(), zvk_testing::kNobodyUid, zvk_testing::kNobodyUid), 0);
  ASSERT_TRUE(zvk_testing::bind_mount(root_ / "console", "/dev/console")) << "bind mount over /dev/console";
  start();
  auto r = request(bin("SERVICE.x"), true);
  EXPECT_EQ(r.status, 0) << r.err << server_->err();
  // A user who is neither root nor the console owner still is not.
  auto foreign = zvk_testing::run_to_end(
      {"/usr/bin/setpriv", "--reuid", "65533", "--regid", "65533", "--clear-groups", bin("SERVICE.x"),
       "--postfix", "_service", "send", kReadRequest, "recv", "10000"});
  EXPECT_EQ(foreign.status, 3) << foreign.err;
  // The active uid in this record is the owner of the mounted file, which shows that the server
  // consulted it and did not simply admit every user.
  EXPECT_TRUE(server_->wait_for_err("peer_uid=Some(65533), active_uid=Some(65534)", 5s)) << server_->err();
}

TEST_F(PeerCheck, WithoutAConsoleOnlyRootPasses) {
  ASSERT_TRUE(zvk_testing::hide_console());
  start();
  // Root is admitted even though no console owner can be determined, which the record below shows
  // as active_uid=None.
  EXPECT_EQ(request(bin("SERVICE.x")).status, 0);
  EXPECT_EQ(request(bin("SERVICE.x"), true).status, 3);
  EXPECT_TRUE(server_->wait_for_err(
      "on protected service-scoped IPC channel: postfix=_service, peer_uid=Some(65534), active_uid=None", 5s))
      << server_->err();
}

}  // namespace
