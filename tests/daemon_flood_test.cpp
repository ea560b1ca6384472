// The daemon's accept loop against more connections than it can hold: those
// beyond its descriptor reserve are refused at once with a warning, the ones
// it holds keep being served, and a flood of another user's connections
// leaves a normal client served.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;
namespace fs = std::filesystem;

constexpr int kReserve = 64;  // the build's descriptor reserve (cmake/settings.cmake)

std::set<int> open_fds(pid_t pid) {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.insert(std::stoi(e.path().filename().string()));
  return out;
}

TEST(DaemonFlood, ConnectionsBeyondTheDescriptorReserveAreRefusedAndTheHeldOnesServed) {
  ZVK_REQUIRE_SANDBOX();
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const pid_t pid = daemon.child().pid();

  // A limit that leaves room for exactly `room` more connections: new
  // descriptors take the lowest free numbers, and the reserve (a quarter of a
  // small limit) sits on top.
  constexpr int room = 8;
  const auto taken = open_fds(pid);
  auto admitted_below = [&](int limit) {
    const int threshold = limit - std::min(kReserve, limit / 4);
    int n = 0;
    for (int fd = 0; fd < threshold; ++fd) n += taken.count(fd) ? 0 : 1;
    return n;
  };
  int limit = 1;
  while (admitted_below(limit) != room) ++limit;
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight{static_cast<rlim_t>(limit), old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  zvk_testing::TempDir marks;
  const std::string go = marks / "go";
  std::vector<std::unique_ptr<zvk_testing::Child>> held;
  for (int i = 0; i < room + 4; ++i) {
    held.push_back(std::make_unique<zvk_testing::Child>(std::vector<std::string>{
        client_binary(), "send", kReadRequest, "recv", "10000", "until", go, "send", kReadRequest, "recv", "10000"}));
    // One at a time, so that the first `room` are the ones admitted.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (held.back()->out().empty() && !held.back()->wait(0ms) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  zvk_testing::write_file(go, "", 0600);
  int served = 0, refused = 0;
  for (auto& c : held) {
    auto status = c->wait(20s);
    ASSERT_TRUE(status.has_value());
    if (*status == 0 && zvk_testing::count_of(c->out(), R"({"t":"SyncConfig","c":[)") == 2) ++served;
    else if (*status == 3 && c->out().empty()) ++refused;  // closed before its first reply
  }
  EXPECT_EQ(served, room);
  EXPECT_EQ(refused, 4);
  EXPECT_TRUE(daemon.wait_for_log("Refused ipc connection, too many open: postfix=_service, descriptor=", 5s))
      << daemon.log();

  // With the held ones gone the daemon serves again.
  EXPECT_LT(open_fds(pid).size(), tight.rlim_cur);
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
}

// Connect/close loops of uid 65534, bounded by the test: every read of a
// client connected before is still answered within a second.
constexpr const char* kFlood = R"PY(
import socket, sys, time
end = time.time() + float(sys.argv[1])
n = 0
while time.time() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect('/tmp/Pelmora-service/ipc_service')
        n += 1
    except OSError:
        pass
    s.close()
print('connects', n, flush=True)
)PY";

TEST(DaemonFlood, AnotherUsersConnectCloseFloodLeavesReadsServed) {
  ZVK_REQUIRE_SANDBOX();
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The client's connection is open before the flood: a flood that fills the
  // listen queue keeps new connections out whatever the daemon does.
  zvk_testing::TempDir marks;
  const std::string go = marks / "go";
  std::vector<std::string> steps = {client_binary(), "send", kReadRequest, "recv", "10000", "until", go};
  for (int i = 0; i < 10; ++i) steps.insert(steps.end(), {"send", kReadRequest, "recv", "1000"});
  zvk_testing::Child reader(steps);
  ASSERT_TRUE(reader.wait_for_out(R"({"t":"SyncConfig","c":[)", 10s)) << reader.err();

  std::vector<std::unique_ptr<zvk_testing::Child>> flood;
  for (int i = 0; i < 4; ++i)
    flood.push_back(std::make_unique<zvk_testing::Child>(
        zvk_testing::as_nobody({"/usr/bin/python3", "-c", kFlood, "3"})));
  std::this_thread::sleep_for(300ms);
  zvk_testing::write_file(go, "", 0600);
  EXPECT_EQ(reader.wait(20s), 0) << reader.err();
  EXPECT_EQ(zvk_testing::count_of(reader.out(), R"({"t":"SyncConfig","c":[{)"), 11u) << reader.out();
  for (auto& f : flood) {
    ASSERT_EQ(f->wait(20s), 0) << f->err();
    EXPECT_TRUE(f->out().starts_with("connects ")) << f->out();
  }
  EXPECT_TRUE(daemon.wait_for_log("Rejected unauthorized connection on protected service-scoped IPC channel: "
                                  "postfix=_service, peer_uid=Some(65534)",
                                  5s))
      << daemon.log();
}

}  // namespace
