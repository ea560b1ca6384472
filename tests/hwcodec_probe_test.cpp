// The hardware-codec probe: the real service started as the probe child
// beside a serving daemon, a child that ends with a given status or hangs,
// and the gates that keep the probe from starting.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "libs/glimsa/src/common/hwcodec/hwcodec.h"
#include "libs/glimsa/src/common/hwcodec/probe.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;
namespace hw = glimsa::common::hwcodec;

// The probe supervisor runs inside the test process, with the program to start and the sleep
// function supplied by the test. Sleeps records each requested pause, so the polling schedule can
// be checked without spending the real time, and a log capture shows how the child's end was
// reported. The first test uses the real service binary beside a running daemon, the next ones a
// helper child or no program at all, and the last ones only count starts. launch_hwcodec_probe
// starts at most once per process, and a received configuration blocks it, so tests that expect a
// start need a process of their own.
const std::string kChild = zvk_testing::binary_dir() + "/tests/hwcodec_probe_child";

// True when every child of this process has ended (is a zombie waiting for
// its reaper), or there is none.
bool children_ended() {
  // Without /proc nothing can be said about the children, so the answer is false and a waiting
  // caller runs into its time limit.
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool ended = true;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ")", so parsing
    // starts after the last one. "42 (a) b) Z 7" leaves " Z 7", giving state Z and parent 7.
    auto close = stat.rfind(')');
    // A process can vanish between the directory listing and the read; its text is then empty and
    // it is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    // Only direct children count. A zombie has ended but still waits for the supervisor to collect
    // its status, so it does not hold up the result.
    if (ppid == ::getpid() && state != 'Z') ended = false;
  }
  ::closedir(proc);
  return ended;
}

// Gives up silently after 20 s, so it is the caller's later checks that show a child still
// running.
void wait_children_ended() {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!children_ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

// The sleeps the supervisor asked for, in order.
struct Sleeps {
  // The supervisor may call the sleep hook on a different thread from the test that reads the
  // list, so both sides take the lock and get() hands out a copy.
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> asked;
  void add(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex);
    asked.push_back(d);
  }
  std::vector<std::chrono::nanoseconds> get() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

// The expected schedule is one second per poll and then a single 30 ms pause before the report:
// polls_then_settle(2) is 1 s, 1 s, 30 ms.
std::vector<std::chrono::nanoseconds> polls_then_settle(int polls) {
  std::vector<std::chrono::nanoseconds> want(static_cast<std::size_t>(polls), std::chrono::seconds(1));
  want.push_back(std::chrono::milliseconds(30));
  return want;
}

hw::HwcodecProbeSetup setup_for(const std::string& program, std::function<void(std::chrono::nanoseconds)> sleep) {
  hw::HwcodecProbeSetup s;
  // The program path is captured by value because the setup outlives this call.
  s.program = [program]() -> std::optional<std::string> { return program; };
  s.sleep = std::move(sleep);
  return s;
}

bool wait_for_record(const zvk_common::log::Capture& capture, const std::string& text,
                     std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!capture.contains(text)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A file that was deleted and made again under the same path shows up here through its inode or
// its modification time, even if its content is identical.
struct FileId {
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const FileId& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st{};
  // lstat, so that a link put in the file's place is identified as itself and not as its target.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_ino, st.st_mtim};
}

class HwcodecProbe : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_REQUIRE_SANDBOX(); }
};

TEST_F(HwcodecProbe, TheServiceChildBesideAServingDaemonFailsToBindAndExitsZero) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string socket = zvk_common::config::ipc_socket_path("_service");
  const auto socket_before = file_id(socket);
  const auto pid_before = file_id(socket + ".pid");
  const std::string pid_text = file_or_missing(socket + ".pid");
  // Both must exist here, because two missing files would also compare equal in the checks at the
  // end.
  ASSERT_TRUE(socket_before && pid_before);

  zvk_common::log::Capture capture;
  Sleeps sleeps;
  const auto start = std::chrono::steady_clock::now();
  hw::launch_hwcodec_probe(setup_for(service_binary(), [&](std::chrono::nanoseconds d) {
    sleeps.add(d);
    std::this_thread::sleep_for(d);
  }));
  // Waits for the common prefix only, so that a wrong exit status ends the wait quickly and is
  // then reported by the exact count below.
  ASSERT_TRUE(wait_for_record(capture, "Check hwcodec config, exit with: ", 60s)) << daemon.log();
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(capture.count("Check hwcodec config, exit with: exit status: 0"), 1u);
  // The child ended before the first poll: one second, then the 30 ms pause.
  EXPECT_EQ(sleeps.get(), polls_then_settle(1));
  // The hook really sleeps in this test, so the elapsed time must cover both pauses: 1000 ms + 30
  // ms.
  EXPECT_GE(took, 1030ms);
  for (const auto& r : capture.records())
    if (r.message.starts_with("Check hwcodec")) {
      EXPECT_EQ(r.target, "glimsa::common::hwcodec");
      EXPECT_EQ(r.level, zvk_common::log::Level::Info);
    }

  const std::string all = log_files_text();
  auto at = all.find("Failed to start ipc_service: ");
  ASSERT_NE(at, std::string::npos) << all;
  // Searched from the position of the first message onwards, so an unrelated earlier "Address
  // already in use" does not satisfy it.
  EXPECT_NE(all.find("Address already in use", at), std::string::npos) << all.substr(at, 300);
  EXPECT_EQ(file_id(socket), socket_before);
  EXPECT_EQ(file_id(socket + ".pid"), pid_before);
  EXPECT_EQ(file_or_missing(socket + ".pid"), pid_text);
  // No value from a zero wait means that the daemon is still running.
  EXPECT_FALSE(daemon.child().wait(0ms).has_value());
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
}

TEST_F(HwcodecProbe, AChildThatEndsIsReportedWithItsStatusAndItsOneArgument) {
  zvk_testing::TempDir dir;
  zvk_testing::ScopedEnv mode("HWCODEC_PROBE_CHILD", "exit:3");
  zvk_testing::ScopedEnv args("HWCODEC_PROBE_CHILD_ARGS", dir / "args");
  zvk_common::log::Capture capture;
  Sleeps sleeps;
  // Each poll waits until the child has ended, so it is found at the first.
  hw::hwcodec_probe_supervisor(setup_for(kChild, [&](std::chrono::nanoseconds d) {
    sleeps.add(d);
    wait_children_ended();
  }));
  EXPECT_EQ(capture.count("Check hwcodec config, exit with: exit status: 3"), 1u);
  // Counting the shorter prefix as well rules out a second record with a different ending.
  EXPECT_EQ(capture.count("Check hwcodec"), 1u);
  EXPECT_EQ(sleeps.get(), polls_then_settle(1));
  EXPECT_EQ(zvk_testing::read_file(dir / "args"), kChild + "\n--check-hwcodec-config\n");
}

TEST_F(HwcodecProbe, AHangingChildIsKilledAfterThirtyPolls) {
  zvk_testing::ScopedEnv mode("HWCODEC_PROBE_CHILD", "hang");
  zvk_common::log::Capture capture;
  Sleeps sleeps;
  // The polls pass at once; the pause after the kill lasts until the child is gone.
  hw::hwcodec_probe_supervisor(setup_for(kChild, [&](std::chrono::nanoseconds d) {
    sleeps.add(d);
    // Only the 30 ms pause is shorter than a second, so this waits just there. During the polls
    // the child has to stay alive, or the kill would never be reached.
    if (d < std::chrono::seconds(1)) wait_children_ended();
  }));
  EXPECT_EQ(sleeps.get(), polls_then_settle(30));
  EXPECT_EQ(capture.count("Check hwcodec config, exit with: signal: 9 (SIGKILL)"), 1u);
  EXPECT_EQ(capture.count("Check hwcodec"), 1u);
  EXPECT_TRUE(children_ended());
}

TEST_F(HwcodecProbe, WithoutAProgramOrWhenTheChildCannotStartNothingIsLogged) {
  zvk_testing::TempDir dir;
  // The three cases are no program at all, a path that ends in a slash and so names a directory,
  // and a file that does not exist.
  for (std::optional<std::string> program :
       {std::optional<std::string>(), std::optional<std::string>(dir.path() + "/"),
        std::optional<std::string>(dir / "missing")}) {
    zvk_common::log::Capture capture;
    Sleeps sleeps;
    hw::HwcodecProbeSetup s;
    s.program = [program] { return program; };
    s.sleep = [&](std::chrono::nanoseconds d) { sleeps.add(d); };
    hw::hwcodec_probe_supervisor(s);
    EXPECT_TRUE(sleeps.get().empty()) << program.value_or("<none>");
    EXPECT_TRUE(capture.records().empty()) << program.value_or("<none>");
  }
}

// Counts the supervisor's starts; it then finds no program and ends.
struct CountingSetup {
  // Shared ownership keeps the counter alive for a supervisor that is still running when the
  // test's own object is gone.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  hw::HwcodecProbeSetup get() const {
    hw::HwcodecProbeSetup s;
    // A local copy of the pointer is captured, since naming the member in the lambda would capture
    // `this` and not the counter.
    auto counter = started;
    s.program = [counter]() -> std::optional<std::string> {
      ++*counter;
      return std::nullopt;
    };
    s.sleep = [](std::chrono::nanoseconds) {};
    return s;
  }
  bool wait_for(int n) const {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (started->load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Equality and not "at least", so one start too many fails as well.
    return started->load() == n;
  }
};

void set_override(const std::string& key, const std::string& value) {
  zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}

TEST_F(HwcodecProbe, OptionNStartsNothingAnyOtherValueStartsItOnce) {
  zvk_testing::TempHome home;
  CountingSetup probe;
  set_override("enable-hwcodec", "N");
  hw::launch_hwcodec_probe(probe.get());
  hw::launch_hwcodec_probe(probe.get());
  // Lower case does not disable it; the guard was not spent above.
  set_override("enable-hwcodec", "n");
  hw::launch_hwcodec_probe(probe.get());
  EXPECT_TRUE(probe.wait_for(1));
  // Once started, never again in this process.
  set_override("enable-hwcodec", "");
  hw::launch_hwcodec_probe(probe.get());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.started->load(), 1);
}

TEST_F(HwcodecProbe, AReceivedConfigurationKeepsTheProbeFromStarting) {
  zvk_testing::TempHome home;
  CountingSetup probe;
  // Text that does not parse is used on purpose: receiving a configuration is enough to hold the
  // probe back, whatever it contains.
  hw::apply_hwcodec_config_json("not json");
  hw::launch_hwcodec_probe(probe.get());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.started->load(), 0);
}

}  // namespace
