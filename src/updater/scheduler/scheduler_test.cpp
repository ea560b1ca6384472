// The scheduler in virtual time: the clock and the sleeper are the test's,
// the files are real ones under a private root.
#include "libs/testing/needs.h"
#include "src/updater/scheduler/scheduler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;

// The tests match these records by their text, so a reworded message in the scheduler must be
// changed here as well. kFailed ends after the colon and space so that a test can append the
// reason it expects.
constexpr const char* kStarted = "[root-update] Auto-update scheduler thread started.";
constexpr const char* kElapsed = "[root-update] Previous update retry interval elapsed.";
constexpr const char* kFailed = "[root-update] Update check failed: ";
constexpr const char* kDisabled = "[root-update] Auto update is disabled, skipping.";
constexpr const char* kCustom = "[root-update] Custom client detected, skipping stock update.";
constexpr const char* kNoUpdate = "[root-update] No update available.";
constexpr const char* kActive = "[root-update] Active session in progress, retrying in 10 min.";

// Sets a path's modification time (not following a link) to `t`.
void set_mtime(const std::string& path, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // UTIME_OMIT leaves the access time alone. The nanosecond count is split into whole seconds and
  // a remainder, so 1699500000000 becomes 1699 s and 500000000 ns, and the fraction survives for
  // the sub-second marker cases.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat lstat_of(const std::string& path) {
  // Zeroed first, so a path that does not exist yields an all-zero record. The lock tests rely on
  // this to compare a missing target before and after a cycle.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A private root with the updater's fixed directories, a virtual clock that
// each sleep moves on, and the gates open: the stock name, updating on, no
// session anywhere.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock has to belong to uid 0, and some tests give files to uid 65534; neither can be
    // arranged without root.
    ZVK_REQUIRE_ROOT("to own the update lock");
    for (const char* d : {"/var/run", "/var/root", "/tmp"}) fs::create_directories(root() + d);
    ::chmod((root() + "/tmp").c_str(), 01777);
    // Both settings live behind free functions and not in setup_, so a value changed by one test
    // would still be there in the next. Setting them here gives each test the same start.
    set_app_name("Norvanta");
    set_allow_auto_update("Y");

    setup_.root = root();
    // The closure reads now_ at the time of the call, so the scheduler sees each step that the
    // sleeper below has made.
    setup_.now = [this] { return now_; };
    setup_.sleep = [this](std::chrono::nanoseconds d) {
      // No real time passes: a sleep is recorded for the test to compare and then added to the
      // clock, which makes ages measured afterwards grow by exactly that much.
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<Clock::duration>(d);
    };
    setup_.no_active_session = [this] {
      ++session_queries_;
      // With nothing queued the machine counts as idle. Each queued answer is used once, so
      // {false} blocks one query and lets the following ones through.
      if (idle_answers_.empty()) return true;
      bool idle = idle_answers_.front();
      idle_answers_.pop_front();
      return idle;
    };
    setup_.gui_session_users = [] { return std::vector<std::uint32_t>{501}; };
    setup_.refresh_update_url = [this] {
      ++refreshes_;
      // The hook runs in the middle of a cycle, before the address is stored, and gives a test a
      // place to look at state that exists only while the cycle runs.
      if (on_refresh_) on_refresh_();
      // address_ is empty unless a test sets it, so by default a cycle passes all gates and ends
      // with no update available.
      update_url_cell().with([&](std::string& url) { url = address_; });
    };
    setup_.trust = &trust_;
  }

  static void set_app_name(const std::string& name) {
    zvk_common::config::app_name().write([&](std::string& n) { n = name; });
  }
  static void set_allow_auto_update(const std::string& value) {
    zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& map) { map["allow-auto-update"] = value; });
  }

  const std::string& root() const { return dir_.path(); }
  std::string lock_path() const { return root() + "/var/run/norvanta-update.lock"; }
  std::string marker_path() const { return root() + "/var/root/.norvantaupdate_failed"; }

  // Whether another open of the lock file could take the lock now.
  bool lock_free() const {
    // Opened without O_CREAT so that probing never makes the file; a lock file that is not there
    // counts as free. An flock lock belongs to the open file description, so this second open
    // conflicts with the scheduler's even inside one process.
    int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    // If the probe wins the lock, closing its descriptor gives it up again at once.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  zvk_testing::TempHome home_;
  zvk_testing::TempDir dir_;
  // Cut to whole seconds so that the ages built from it come out exact, which the 1799 s and 1800
  // s boundary cases need.
  Clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::deque<bool> idle_answers_;
  int session_queries_ = 0;
  int refreshes_ = 0;
  std::function<void()> on_refresh_;
  std::string address_;
  release::ReleaseTrust trust_{"releases.test", {}, "test-release-metadata-sig-1\n"};
  SchedulerSetup setup_;
  zvk_common::log::Capture log_;
};

// ---- thread start and the failure marker ----

struct MarkerCase {
  const char* name;
  std::optional<std::chrono::nanoseconds> age;  // at the moment it is looked at; none: no marker
  // Every sleep of the start, in order; the first is the start delay.
  std::vector<std::chrono::nanoseconds> sleeps;
  const char* retry_log;  // null: no retry record
};

// Makes a failure message show the case's name instead of the raw bytes of the struct.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MarkerAtStart : public Scheduler, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerAtStart, TurnsTheMarkerAgeIntoTheFirstWait) {
  const MarkerCase& c = GetParam();
  if (c.age) {
    zvk_testing::write_file(marker_path(), "");
    // The marker is looked at after the 30 s start delay.
    set_mtime(marker_path(), now_ + 30s - std::chrono::duration_cast<Clock::duration>(*c.age));
  }

  scheduler_start(setup_);

  EXPECT_EQ(sleeps_, c.sleeps);
  EXPECT_TRUE(log_.contains(kStarted));
  if (c.retry_log) {
    EXPECT_TRUE(log_.contains(c.retry_log));
  } else {
    // Only the common beginning is searched for, so a retry record with any number of seconds
    // would fail the case.
    EXPECT_FALSE(log_.contains("[root-update] Previous update failed"));
  }
  // Whatever the marker's age, it must be gone once the start has finished, or the next start
  // would wait for the same failure again.
  EXPECT_FALSE(zvk_testing::file_exists(marker_path()));
  EXPECT_EQ(log_.count(kElapsed), c.age ? 1u : 0u);
  EXPECT_EQ(session_queries_, 0) << "no cycle runs during the start";
}

// For "100.5 s old" the file is dated 70.5 s before now_; after the 30 s delay its age is 100.5 s,
// which leaves 1800 - 100.5 = 1699.5 s to sleep. The record shows whole seconds, cut and not
// rounded: 1699, and 0 for the last 100 ms. At 1800 s or more no second sleep is made at all, not
// even one of zero length.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkerAtStart,
    ::testing::Values(
        MarkerCase{"no marker", std::nullopt, {30s}, nullptr},
        MarkerCase{"100.5 s old", 100500ms, {30s, 1699500ms}, "[root-update] Previous update failed; retrying in 1699 seconds."},
        MarkerCase{"just written", 0s, {30s, 1800s}, "[root-update] Previous update failed; retrying in 1800 seconds."},
        MarkerCase{"a tenth of a second left", 1799900ms, {30s, 100ms},
                   "[root-update] Previous update failed; retrying in 0 seconds."},
        MarkerCase{"exactly 1800 s old", 1800s, {30s}, nullptr},
        MarkerCase{"two hours old", 2h, {30s}, nullptr},
        MarkerCase{"from the future", -1h, {30s, 1800s}, "[root-update] Previous update failed; retrying in 1800 seconds."}),
    [](const auto& info) {
      std::string n = info.param.name;
      // Test names may hold only letters, digits and underscores, so "100.5 s old" becomes
      // "100_5_s_old". The cast matters because isalnum is undefined for negative char values.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(Scheduler, MarkerThatCannotBeDeletedIsOnlyAWarning) {
  // A directory can be examined like a file but not unlinked, which makes the deletion fail even
  // for root.
  fs::create_directory(marker_path());
  // Older than 1800 s, so the only sleep is the start delay and the test is about the deletion
  // alone.
  set_mtime(marker_path(), now_ - 1h);
  scheduler_start(setup_);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{30s}));
  EXPECT_TRUE(log_.contains("[root-update] Failed to clear failure marker: Is a directory (os error 21)"));
  EXPECT_FALSE(log_.contains(kElapsed));
}

// ---- the gates and their pauses ----

TEST_F(Scheduler, ActiveSessionPausesTenMinutesBeforeTouchingAnything) {
  // One busy answer is enough, since the cycle returns at this gate and leaves the next try to its
  // caller.
  idle_answers_ = {false};
  EXPECT_EQ(run_update_cycle(setup_), 600s);
  EXPECT_TRUE(log_.contains("[root-update] Running scheduled update check..."));
  EXPECT_TRUE(log_.contains(kActive));
  EXPECT_FALSE(zvk_testing::file_exists(lock_path())) << "the lock is taken only after the gate";
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(Scheduler, OnlyYesInCapitalsSwitchesUpdatingOn) {
  // The comparison is exact: lower case, the whole word, the empty value and a trailing blank all
  // count as off.
  for (const char* value : {"y", "Yes", "", "N", "Y "}) {
    // Cleared in each round, otherwise the record from the previous value would satisfy the check
    // for this one.
    log_.clear();
    set_allow_auto_update(value);
    EXPECT_EQ(run_update_cycle(setup_), 86400s) << value;
    EXPECT_TRUE(log_.contains(kDisabled)) << value;
    EXPECT_FALSE(log_.contains(kCustom)) << value;
  }
  EXPECT_EQ(refreshes_, 0);
  EXPECT_TRUE(lock_free());
}

TEST_F(Scheduler, OnlyTheStockNameUpdates) {
  // A name, mode and age that the cleanup would accept, so its survival shows that the cleanup was
  // never reached.
  const std::string stale = root() + "/tmp/.norvantadownload-abc123";
  for (const char* name : {"norvanta", "Pelmora", "Norvanta2", "NORVANTA"}) {
    log_.clear();
    set_app_name(name);
    // From the second round on the directory is already there, which create_directory accepts
    // without an error.
    fs::create_directory(stale);
    ::chmod(stale.c_str(), 0700);
    set_mtime(stale, now_ - 2h);
    EXPECT_EQ(run_update_cycle(setup_), 86400s) << name;
    EXPECT_TRUE(log_.contains(kCustom)) << name;
    EXPECT_TRUE(fs::exists(stale)) << "no cleanup for a custom client: " << name;
  }
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(Scheduler, EmptyAddressMeansNoUpdateEveryCycle) {
  setup_.refresh_update_url = refresh_update_url;  // the service's own refresh
  // An address from an earlier check must not be acted on again; the refresh has to replace it
  // with an empty one.
  update_url_cell().with([](std::string& url) { url = "https://releases.test/left/over"; });
  for (int cycle = 0; cycle < 2; ++cycle) EXPECT_EQ(run_update_cycle(setup_), 86400s);
  EXPECT_EQ(log_.count(kNoUpdate), 2u);
  EXPECT_EQ(update_url_cell().with([](const std::string& url) { return url; }), "");
  EXPECT_FALSE(log_.contains(kFailed));
}

TEST_F(Scheduler, RefusedReleaseAddressIsAnErrorOfTheCycle) {
  // The host here is elsewhere.test, while trust_ was built with releases.test.
  address_ = "https://elsewhere.test/norvanta/norvanta/releases/tag/v1.2.3";
  EXPECT_EQ(run_update_cycle(setup_), 1800s);
  // The records are kept in a variable because the iterator found below points into them.
  auto records = log_.records();
  auto failed = std::find_if(records.begin(), records.end(),
                             [](const auto& r) { return r.message.starts_with(kFailed); });
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->level, zvk_common::log::Level::Error);
  EXPECT_EQ(failed->target, "vodozarezuv::updater");
  // A message longer than the prefix proves that a reason was given without tying the test to its
  // wording.
  EXPECT_GT(failed->message.size(), std::string(kFailed).size()) << "the resolver's reason follows";
  EXPECT_FALSE(log_.contains("[root-update] New version: "));
  EXPECT_TRUE(lock_free());
}

// ---- the update lock ----

TEST_F(Scheduler, LockIsMadePrivateAndHeldForTheWholeCycle) {
  // Stays empty if the refresh is never called, so the assertion below tells "not reached" apart
  // from "reached with the lock held".
  std::optional<bool> free_during;
  on_refresh_ = [&] { free_during = lock_free(); };
  EXPECT_EQ(run_update_cycle(setup_), 86400s);
  ASSERT_TRUE(free_during);
  EXPECT_FALSE(*free_during);
  EXPECT_TRUE(lock_free()) << "released when the cycle ends";
  auto st = lstat_of(lock_path());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask covers the set-id and sticky bits too, so the mode must be 0600 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Scheduler, ExistingRootLockWithLooseModeIsTightened) {
  // The file gets some content so that an open which truncated it would be noticed. The chmod that
  // follows makes sure of 0666 whatever the umask is.
  zvk_testing::write_file(lock_path(), "kept", 0666);
  ::chmod(lock_path().c_str(), 0666);
  EXPECT_EQ(run_update_cycle(setup_), 86400s);
  EXPECT_EQ(zvk_testing::file_mode(lock_path()), 0600u);
  EXPECT_EQ(zvk_testing::read_file(lock_path()), "kept") << "the lock file's content is never touched";
}

struct LockCase {
  const char* name;
  std::function<void(const std::string& lock, const std::string& root)> prepare;
  const char* error;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class UnusableLock : public Scheduler, public ::testing::WithParamInterface<LockCase> {};

TEST_P(UnusableLock, FailsTheCycleAndChangesNothing) {
  const LockCase& c = GetParam();
  c.prepare(lock_path(), root());
  // Taken after prepare, so the comparison shows only what the cycle itself did to the path.
  const auto before = lstat_of(lock_path());
  const std::string target = root() + "/elsewhere";
  // In the cases without a target this is all zeros. Finding zeros again afterwards proves that
  // nothing was created there, which matters most for the dangling link.
  const auto target_before = lstat_of(target);

  EXPECT_EQ(run_update_cycle(setup_), 1800s);
  EXPECT_TRUE(log_.contains(std::string(kFailed) + c.error)) << c.name;
  EXPECT_EQ(refreshes_, 0);
  EXPECT_FALSE(log_.contains(kDisabled));

  const auto after = lstat_of(lock_path());
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(lstat_of(target).st_mode, target_before.st_mode);
}

// The cases fail at different points. Links and the directory are refused by open itself, with
// ELOOP and EISDIR; the foreign file and the fifo open normally and are turned away by the check
// of owner and type. That check comes before the mode is changed, so their 0644 must still be
// there afterwards.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableLock,
    ::testing::Values(
        LockCase{"symbolic link",
                 [](const std::string& lock, const std::string& root) {
                   zvk_testing::write_file(root + "/elsewhere", "", 0644);
                   fs::create_symlink(root + "/elsewhere", lock);
                 },
                 "Too many levels of symbolic links (os error 40)"},
        LockCase{"dangling symbolic link",
                 [](const std::string& lock, const std::string& root) {
                   fs::create_symlink(root + "/elsewhere", lock);
                 },
                 "Too many levels of symbolic links (os error 40)"},
        LockCase{"owned by another user",
                 [](const std::string& lock, const std::string&) {
                   zvk_testing::write_file(lock, "", 0644);
                   ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                 },
                 "[root-update] update lock is not a root-owned regular file"},
        LockCase{"directory",
                 [](const std::string& lock, const std::string&) {
                   fs::create_directory(lock);
                   ::chmod(lock.c_str(), 0755);
                 },
                 "Is a directory (os error 21)"},
        LockCase{"fifo",
                 [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
                 "[root-update] update lock is not a root-owned regular file"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(Scheduler, LockHeldByAnotherProcess) {
  zvk_testing::write_file(lock_path(), "", 0600);
  // The child reports through ready once it has tried the lock, and then holds it until release is
  // closed.
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to close its own copy of release's write end, or its read would never see the
  // end of the pipe when the parent closes the other copy.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Opened after the fork so that the lock belongs to the child's own open file description and
    // not to one shared with the parent.
    int fd = ::open(lock_path().c_str(), O_RDWR);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    (void)!::read(release[0], &ok, 1);  // holds the lock until the test lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // Waits until the child has the lock. As the parent has closed its write end, a child that died
  // early gives a read of 0 bytes here instead of a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_EQ(run_update_cycle(setup_), 1800s);
  EXPECT_TRUE(log_.contains("[root-update] Update check failed: [root-update] another update is already running"));
  EXPECT_EQ(refreshes_, 0);

  ::close(release[1]);
  ::close(ready[0]);
  // Closing release ends the child's read and with it the child. It must be waited for, because
  // the kernel drops the lock only when the child's descriptor is closed.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(run_update_cycle(setup_), 86400s) << "the next cycle gets the lock";
}

// ---- stale temporary directories ----

TEST_F(Scheduler, RemovesOnlyOldPrivateRootDirectoriesOfTheUpdater) {
  const std::string tmp = root() + "/tmp/";
  // Each kept entry misses one condition only, so a failure names the broken check: 1799 s is one
  // second too young, 01700 differs by the sticky bit, and ".norvantaupdate-abc123" lacks the
  // "root-" part of the prefix.
  struct Entry {
    std::string name;
    mode_t mode = 0700;
    uid_t owner = 0;
    std::chrono::seconds age = 2h;
    bool removed;
  } const entries[] = {
      {".norvantadownload-abc123", 0700, 0, 2h, true},
      {".norvantaupdate-root-abc123", 0700, 0, 1800s, true},
      {".norvantadownload-young1", 0700, 0, 1799s, false},
      {".norvantadownload-ten-min", 0700, 0, 10min, false},
      {".norvantadownload-open755", 0755, 0, 2h, false},
      {".norvantadownload-nobody", 0700, 65534, 2h, false},
      {".norvantadownload-sticky", 01700, 0, 2h, false},
      {".norvantadownload-future", 0700, 0, -1h, false},
      {"norvantadownload-nodot", 0700, 0, 2h, false},
      {".norvantaupdate-abc123", 0700, 0, 2h, false},
  };
  for (const auto& e : entries) {
    const std::string path = tmp + e.name;
    fs::create_directory(path);
    // A file inside makes a plain rmdir insufficient.
    zvk_testing::write_file(path + "/inside", "x");
    // Set explicitly, since the umask takes part in the mode of a new directory.
    ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), e.owner, e.owner), 0);
  }
  // What lies inside is removed with the directory; a link inside is removed
  // without following it.
  zvk_testing::write_file(root() + "/precious", "keep");
  fs::create_symlink(root() + "/precious", tmp + ".norvantadownload-abc123/link");
  fs::create_directory(tmp + ".norvantadownload-abc123/sub");
  // A link with the updater's name that points at an old private directory.
  fs::create_directory(root() + "/target");
  ::chmod((root() + "/target").c_str(), 0700);
  // Link and target are both made old enough, so only the refusal to follow links keeps them.
  fs::create_directory_symlink(root() + "/target", tmp + ".norvantadownload-link01");
  // Right in name, mode, owner and age; only its type protects it.
  zvk_testing::write_file(tmp + ".norvantadownload-file01", "x", 0700);
  // The times are set last, because creating anything inside a directory moves that directory's
  // modification time to the present.
  for (const auto& e : entries) set_mtime(tmp + e.name, now_ - e.age);
  for (const char* n : {".norvantadownload-link01", ".norvantadownload-file01"}) set_mtime(tmp + n, now_ - 2h);
  set_mtime(root() + "/target", now_ - 2h);

  EXPECT_EQ(run_update_cycle(setup_), 86400s);

  for (const auto& e : entries) EXPECT_EQ(fs::exists(tmp + e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_symlink(tmp + ".norvantadownload-link01"));
  EXPECT_TRUE(fs::is_directory(root() + "/target"));
  EXPECT_TRUE(fs::exists(tmp + ".norvantadownload-file01"));
  EXPECT_EQ(zvk_testing::read_file(root() + "/precious"), "keep");
  EXPECT_TRUE(log_.contains(kNoUpdate));
}

TEST_F(Scheduler, MissingTmpIsSkippedSilently) {
  // The cycle must go on to the update check without this directory and log nothing about it.
  fs::remove_all(root() + "/tmp");
  EXPECT_EQ(run_update_cycle(setup_), 86400s);
  EXPECT_TRUE(log_.contains(kNoUpdate));
  EXPECT_FALSE(log_.contains("stale temp dir"));
}

}  // namespace
}  // namespace vodozarezuv::updater
