// The daemon's record files attacked the way a local user or a failing disk
// would: things that are not files at the record paths, a full disk, no
// descriptors left, a broken file at start, a file another user owns, and a
// process started under umask 000.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "libs/zvk_common/src/locations/locations.h"
#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;
namespace fs = std::filesystem;

// These three are compared with whole replies, so a change in spelling or spacing fails the tests.
// A stored write is answered with null, where a read gets a list.
const std::string kInvalidFile = R"({"t":"SecurityConfigError","c":"Invalid configuration file"})";
const std::string kNotStored = R"({"t":"SecurityConfigError","c":"Failed to store configuration"})";
const std::string kStored = R"({"t":"SyncConfig","c":null})";

std::string config_path() { return zvk_common::config::config_file_for_suffix(""); }
std::string config2_path() { return zvk_common::config::config_file_for_suffix("2"); }
std::string config_dir() { return fs::path(config2_path()).parent_path().string(); }

// Sorted, because a directory iterator gives no fixed order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A write of the pair a read gave, with one option added.
std::string write_request(const std::string& read_reply, const std::string& key) {
  const std::string prefix = R"({"t":"SyncConfig","c":)";
  EXPECT_TRUE(read_reply.starts_with(prefix)) << read_reply;
  std::string out = read_reply;
  const std::string empty = R"("options":{})";
  // An empty map needs no comma: "options":{} becomes "options":{"mend-probe":"Y"}. The search
  // runs from the end, so the last empty map in the reply is the one that changes.
  if (auto at = out.rfind(empty); at != std::string::npos)
    return out.replace(at, empty.size(), R"("options":{")" + key + R"(":"Y"})");
  const std::string open = R"("options":{)";
  auto at = out.rfind(open);
  EXPECT_NE(at, std::string::npos) << read_reply;
  // With entries already there the new one goes in front and brings its own comma:
  // "options":{"a":"b"} becomes "options":{"mend-probe":"Y","a":"b"}.
  return out.replace(at, open.size(), open + "\"" + key + R"(":"Y",)");
}

// Sends one request over a client run of its own. A failed run comes back as text starting with
// "status", which equals none of the expected replies and so shows the cause in the failed
// comparison.
std::string one_reply(const std::string& request, const std::string& ms = "10000") {
  auto r = client({"send", request, "recv", ms});
  if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The kernel's line reads like "VmRSS:   5120 kB". Cutting the six characters of the name leaves
// the number, and stol skips the blanks before it and stops at the unit. Gives -1 when there is no
// such line.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST(DaemonStoreAttack, ThingsThatAreNotFilesAtTheRecordPathAreInvalidAndNeverRead) {
  ZVK_REQUIRE_SANDBOX();
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  fs::create_directories(config_dir());
  // Taken once the daemon is ready, so that memory used in starting does not count as growth.
  const long before = resident_kib(daemon.child().pid());

  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"fifo", [] { ASSERT_EQ(::mkfifo(config2_path().c_str(), 0600), 0); }},
      {"link_to_dev_zero", [] { ASSERT_EQ(::symlink("/dev/zero", config2_path().c_str()), 0); }},
      {"20_mib_file",
       [] {
         zvk_testing::write_file(config2_path(), "", 0600);
         // 20 << 20 is 20971520 bytes. Growing an empty file this way leaves a hole, so the size
         // is there without the data being written.
         ASSERT_EQ(::truncate(config2_path().c_str(), 20 << 20), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a planted link itself and not what it points at, and does nothing when the path is
    // empty.
    fs::remove(config2_path());
    c.plant();
    // Each read answered within a second, one after the other: no worker is
    // held by the last one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(one_reply(kReadRequest, "1000"), kInvalidFile);
  }
  fs::remove(config2_path());
  EXPECT_TRUE(one_reply(kReadRequest).starts_with(R"({"t":"SyncConfig","c":[{)"));
  // The limit is 8 MiB, well below the 20 MiB file, so reading that file whole and keeping it
  // would show here, as would an endless read of /dev/zero.
  EXPECT_LT(resident_kib(daemon.child().pid()) - before, 8 * 1024) << "before " << before << " KiB";
}

TEST(DaemonStoreAttack, AWriteToAFullDiskIsNotAnsweredAsStoredAndTheNextOneStores) {
  ZVK_REQUIRE_SANDBOX();
  fs::create_directories(config_dir());
  // A small file system of its own can be filled without filling the machine's disk. It is mounted
  // before the daemon starts, so that the daemon's records land on it.
  ASSERT_EQ(::mount("tmpfs", config_dir().c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << strerror(errno);
  auto daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  // Prepared while there is still space, so that the same request can be sent during the shortage
  // and after it.
  const std::string write = write_request(read_once(), "mend-probe");

  const std::string filler = config_dir() + "/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // The loop ends at the first write that stores nothing. The errno check then makes sure that a
    // full disk was the reason and not some other error.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  EXPECT_EQ(one_reply(write), kNotStored);
  EXPECT_TRUE(daemon->wait_for_log("Failed to store 2 config: ", 5s)) << daemon->log();
  // A failed store may leave no temporary file behind; only the two records and the filler are
  // accepted.
  for (const auto& name : names_in(config_dir()))
    EXPECT_TRUE(name == "Pelmora.toml" || name == "Pelmora2.toml" || name == "filler") << "left behind: " << name;

  // Space is back: the same write now stores, and a restart shows it.
  fs::remove(filler);
  EXPECT_EQ(one_reply(write), kStored);
  // The old daemon has to be gone before the new one is made. Assigning directly would construct
  // the second while the first still ran.
  daemon.reset();
  daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  EXPECT_NE(read_once().find(R"("mend-probe":"Y")"), std::string::npos);
}

TEST(DaemonStoreAttack, AWriteWithoutDescriptorsLeftIsNotAnsweredAsStored) {
  ZVK_REQUIRE_SANDBOX();
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const pid_t pid = daemon.child().pid();
  const std::string write = write_request(read_once(), "mend-probe");

  // The client is served first, then waits for the marker while the daemon's
  // descriptors run out.
  zvk_testing::TempDir marks;
  const std::string go = marks / "go";
  // The first reply proves that the daemon has accepted this connection. The write then travels
  // over it and needs no new descriptor for the client, so the shortage meets the store and not
  // the accept.
  zvk_testing::Child held({client_binary(), "send", kReadRequest, "recv", "10000", "until", go, "send", write, "recv",
                           "10000"});
  ASSERT_TRUE(held.wait_for_out(R"({"t":"SyncConfig","c":[)", 10s)) << held.err();

  std::set<int> open_fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open_fds.insert(std::stoi(e.path().filename().string()));
  // New descriptors take the lowest free number, and the limit is one above the highest number
  // allowed. With 0 to 9 and 12 open, a limit of 10 refuses each new one, while 12 keeps working.
  int lowest_free = 0;
  while (open_fds.count(lowest_free)) ++lowest_free;
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit none{static_cast<rlim_t>(lowest_free), old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);

  zvk_testing::write_file(go, "", 0600);
  ASSERT_EQ(held.wait(15s), 0) << held.err();
  EXPECT_NE(held.out().find(kNotStored), std::string::npos) << held.out();
  // Lifted before the next request, which comes over a new connection and so needs a descriptor in
  // the daemon.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);

  EXPECT_EQ(one_reply(write), kStored);
  EXPECT_NE(zvk_testing::read_file(config2_path()).find("mend-probe"), std::string::npos);
}

TEST(DaemonStoreAttack, ABrokenConfigAtStartIsKeptAside) {
  ZVK_REQUIRE_SANDBOX();
  // Not valid TOML, but with text that would be lost if the daemon simply wrote a new file over
  // it.
  const std::string garbage = "id = 'lost if rewritten' [[[ not toml\n";
  zvk_testing::write_file(config_path(), garbage, 0600);
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  std::vector<std::string> copies;
  for (const auto& name : names_in(config_dir()))
    if (name.starts_with("Pelmora.toml.bad-")) copies.push_back(name);
  // Exactly one copy is expected, holding the old bytes with mode 0600, while a newly made config
  // stands at the usual path.
  ASSERT_EQ(copies.size(), 1u) << zvk_testing::read_file(config_path());
  EXPECT_EQ(zvk_testing::read_file(config_dir() + "/" + copies[0]), garbage);
  EXPECT_EQ(zvk_testing::file_mode(config_dir() + "/" + copies[0]), 0600u);
  EXPECT_NE(zvk_testing::read_file(config_path()).find("enc_id"), std::string::npos);
}

TEST(DaemonStoreAttack, AConfig2OfAnotherUserIsNotReadButMovedAside) {
  ZVK_REQUIRE_SANDBOX();
  const std::string planted = "[options]\nplanted-by-nobody = 'Y'\n";
  zvk_testing::write_file(config2_path(), planted, 0600);
  // Mode 0600 gives write access to the owner alone, so the owner is the only ground for refusing
  // this file.
  ASSERT_EQ(::chown(config2_path().c_str(), zvk_testing::kNobodyUid, zvk_testing::kNobodyUid), 0);
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_TRUE(daemon.wait_for_log("Ignoring configuration file '" + config2_path() +
                                      "' that another user can write: owner=65534, mode=0600; moved aside to '" +
                                      config2_path() + ".bad-",
                                  5s))
      << daemon.log();
  EXPECT_EQ(read_once().find("planted-by-nobody"), std::string::npos);
  // Stays false when no moved file is found, so the last check covers both its existence and its
  // content.
  bool kept = false;
  for (const auto& name : names_in(config_dir()))
    if (name.starts_with("Pelmora2.toml.bad-")) kept = zvk_testing::read_file(config_dir() + "/" + name) == planted;
  EXPECT_TRUE(kept);
}

TEST(DaemonStoreAttack, UnderUmask000NoDirectoryTheDaemonMakesIsWritableByOthers) {
  ZVK_REQUIRE_SANDBOX();
  // A child inherits the umask, so it is cleared only while the daemon is being started and then
  // put back for the files the test makes itself.
  const mode_t old = ::umask(0);
  Daemon daemon;
  ::umask(old);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // A write makes sure the record directory exists.
  EXPECT_EQ(one_reply(write_request(read_once(), "mend-probe")), kStored);
  const char* home = ::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::size_t seen = 0;
  std::vector<std::string> roots = {home, "/tmp/Pelmora-service"};
  for (const auto& root : roots) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      // is_directory follows links, so a link to a directory has to be left out separately; its
      // target is not something found below these roots.
      if (!it->is_directory() || it->is_symlink()) continue;
      ++seen;
      // 022 holds the write bits of group and others: 0755 & 022 is 0, while 0777 & 022 is 022 and
      // fails.
      EXPECT_EQ(zvk_testing::file_mode(it->path().string()) & 022, 0u) << it->path();
    }
  }
  // Keeps the test from passing because the walk found next to nothing to check.
  EXPECT_GE(seen, 5u);  // Library, Preferences, the record directory, the log directories
}

}  // namespace
