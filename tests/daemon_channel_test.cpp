// The `_service` channel of the real daemon: its message filter, frames that
// do not read, refused peers and a second instance.
#include <gtest/gtest.h>

#include "libs/zvk_common/src/locations/locations.h"
#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;

class DaemonChannel : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_REQUIRE_SANDBOX(); }
};

TEST_F(DaemonChannel, AnythingButSyncConfigClosesTheConnectionWithAWarning) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  struct Case {
    const char* request;
    int index;
  };
  const Case cases[] = {
      {R"({"t":"Close"})", 7},
      {R"({"t":"Test"})", 17},
      {R"({"t":"Options","c":null})", 11},
      {R"({"t":"SecurityConfigError","c":"x"})", 56},
      {R"({"t":"ControlPermissionsRemoteModify","c":null})", 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // No answer: the connection is closed.
    auto r = client({"send", c.request, "recv", "10000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("reset by the peer"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string warning =
        "Rejected non-sync data on protected _service IPC channel: postfix=_service, data_kind=Discriminant(" +
        std::to_string(c.index) + "), peer_uid=Some(0)";
    EXPECT_TRUE(daemon.wait_for_log(warning, 10s)) << daemon.log();
  }
  // The daemon goes on serving.
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
}

TEST_F(DaemonChannel, AFrameThatDoesNotReadClosesTheConnectionSilentlyAndStoresNothing) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string config2 = zvk_common::config::config_file_for_suffix("2");
  const std::string before = file_or_missing(config2);
  const char* frames[] = {"not json", R"({"t":"SyncConfig","c":[{}]})", R"({"t":"NoSuchVariant"})", ""};
  for (const char* frame : frames) {
    SCOPED_TRACE(frame);
    auto r = client({"send", frame, "send", kReadRequest, "recv", "10000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
  EXPECT_EQ(zvk_testing::count_of(daemon.log(), "Rejected non-sync data"), 0u) << daemon.log();
  EXPECT_EQ(file_or_missing(config2), before);
}

TEST_F(DaemonChannel, ARefusedPeerIsClosedBeforeAnyFrameIsRead) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // service.client copied elsewhere is no sibling of the daemon.
  zvk_testing::TempDir dir;
  const std::string stranger = dir / "service.client";
  zvk_testing::copy_executable(client_binary(), stranger);
  auto r = client({"send", kReadRequest, "recv", "10000"}, stranger);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // Nor is the sibling itself when it runs as nobody.
  auto nobody = zvk_testing::run_to_end(
      zvk_testing::as_nobody({client_binary(), "send", kReadRequest, "recv", "10000"}), 60s);
  EXPECT_NE(nobody.status, 0);
  EXPECT_EQ(nobody.out, "");
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
}

TEST_F(DaemonChannel, ASecondDaemonLeavesTheFirstAloneAndExitsWithStatusZero) {
  Daemon first;
  ASSERT_TRUE(first.ready()) << first.log();
  zvk_testing::Child second({service_binary()});
  auto status = second.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Both share the log directory; the second's record names the bind failure.
  const std::string all = second.err() + log_files_text();
  auto at = all.find("Failed to start ipc_service: ");
  ASSERT_NE(at, std::string::npos) << all;
  EXPECT_NE(all.find("Address already in use", at), std::string::npos) << all.substr(at, 200);
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
  EXPECT_FALSE(first.child().wait(0ms).has_value());
}

TEST_F(DaemonChannel, ConnectionsBeyondTheDescriptorReserveAreRefusedWithOneRecordAndServingResumes) {
  // Few descriptors: connections that stay open use up all but the reserve,
  // and every further one is refused at once for as long as they stay.
  zvk_testing::Child daemon({"/usr/bin/prlimit", "--nofile=20:20", "--", service_binary()});
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = read_once().starts_with(R"({"t":"SyncConfig","c":[{)");
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ready) << daemon.err();
  std::vector<std::unique_ptr<zvk_testing::Child>> holders;
  for (int i = 0; i < 24; ++i)
    holders.push_back(std::make_unique<zvk_testing::Child>(std::vector<std::string>{client_binary(), "recv", "3000"}));
  auto log = [&] { return daemon.err() + log_files_text(); };
  const std::string refused = "Refused ipc connection, too many open: postfix=_service, descriptor=";
  auto until = std::chrono::steady_clock::now() + 10s;
  while (zvk_testing::count_of(log(), refused) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(zvk_testing::count_of(log(), refused), 1u) << log();
  EXPECT_NE(log().find(", descriptor_limit=20, reserve=5"), std::string::npos) << log();
  // The refusals go on while the holders wait, but their records are held
  // back for the window, and the descriptors never run out.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(zvk_testing::count_of(log(), refused), 1u) << log();
  EXPECT_EQ(zvk_testing::count_of(log(), "Couldn't get client: "), 0u) << log();
  for (auto& h : holders) h->wait(30s);
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
}

}  // namespace
