// The trust-field read of the Config2 file: the file is read every time, the
// fields of identical bytes are reused, and any change parses afresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"

namespace zvk_common::config {
namespace {

struct TrustRead : ::testing::Test {
  zvk_testing::TempHome home;
  std::string path = test::config2_path(home.path());
  void SetUp() override { std::filesystem::create_directories(test::config_dir(home.path())); }
  void put(const std::string& text) { zvk_testing::write_file(path, text, 0600); }
  // The same outcome as the strict read of the whole record.
  void expect_as_strict(const char* what) {
    SCOPED_TRACE(what);
    auto fields = load_config2_trust_fields_strict(path);
    auto whole = load_config2_file_strict(path);
    ASSERT_EQ(fields.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(fields.error().text(), whole.error().text());
      return;
    }
    EXPECT_EQ(fields->trusted_devices, whole->trusted_devices);
    EXPECT_EQ(fields->trusted_devices_v2, whole->trusted_devices_v2);
  }
};

const char* kFile = "trusted_devices = \"legacy-list\"\ntrusted_devices_v2 = \"grants-a\"\n\n[options]\nk = \"v\"\n";

TEST_F(TrustRead, IdenticalBytesReuseAndAnyChangeParses) {
  put(kFile);
  const auto before = trust_field_parses();
  expect_as_strict("first read");
  auto first = load_config2_trust_fields_strict(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->trusted_devices, "legacy-list");
  // Read twice here (the strict comparison reads once): one parse in all.
  EXPECT_EQ(trust_field_parses() - before, 1u);

  struct Change {
    const char* what;
    std::string text;
    bool ok;
  } changes[] = {
      {"a trust field", "trusted_devices = \"legacy-list\"\ntrusted_devices_v2 = \"grants-b\"\n\n[options]\nk = \"v\"\n",
       true},
      {"only an option", "trusted_devices = \"legacy-list\"\ntrusted_devices_v2 = \"grants-b\"\n\n[options]\nk = \"w\"\n",
       true},
      {"no longer TOML", "trusted_devices = \"legacy-list\n", false},
      {"a socks value of the wrong type", "socks = 5\n", false},
      {"back to the first bytes", kFile, true},
      {"empty", "", true},
  };
  for (const auto& c : changes) {
    put(c.text);
    const auto parses = trust_field_parses();
    expect_as_strict(c.what);
    EXPECT_EQ(trust_field_parses() - parses, 1u) << c.what;
    // The same bytes again reuse what they gave, failure included.
    auto again = load_config2_trust_fields_strict(path);
    EXPECT_EQ(again.has_value(), c.ok) << c.what;
    EXPECT_EQ(trust_field_parses() - parses, 1u) << c.what;
  }
}

TEST_F(TrustRead, FilesThatDoNotReadAnswerAsTheStrictRead) {
  expect_as_strict("missing");
  put(std::string("trusted_devices = \"\xff\"\n"));
  expect_as_strict("not UTF-8");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  expect_as_strict("a directory");
  std::filesystem::remove(path);
  // A file the cache knew, then gone: the default again, not the old fields.
  put(kFile);
  ASSERT_TRUE(load_config2_trust_fields_strict(path));
  std::filesystem::remove(path);
  auto gone = load_config2_trust_fields_strict(path);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->trusted_devices, "");
  EXPECT_FALSE(gone->trusted_devices_v2);
}

// Another process rewrites the file in place between two reads, keeping its
// size and modification time: the second read gives the new bytes' fields.
TEST_F(TrustRead, SameSizeSameTimeOtherBytesFromAnotherProcessAreSeen) {
  put(kFile);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto first = load_config2_trust_fields_strict(path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->trusted_devices, "legacy-list");

  std::string changed = kFile;
  changed.replace(changed.find("legacy-list"), 11, "LEGACY-LIST");
  ASSERT_EQ(changed.size(), std::string(kFile).size());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool wrote = fd >= 0 && ::pwrite(fd, changed.data(), changed.size(), 0) ==
                                      static_cast<ssize_t>(changed.size());
    const timespec times[2] = {before.st_atim, before.st_mtim};
    const bool timed = wrote && ::futimens(fd, times) == 0;
    ::_exit(timed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  auto second = load_config2_trust_fields_strict(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->trusted_devices, "LEGACY-LIST");
}

}  // namespace
}  // namespace zvk_common::config
