/*
 * Checks the path builders against literal strings while the home directory and the application
 * name are under the test's control. Both are process-wide, so they are changed through objects
 * that live for one scope, and the expected values assume the default name unless a test sets
 * another. The cases run from configuration and log paths, through the fallback for an empty HOME,
 * to file extensions and socket names.
 */
#include "libs/zvk_common/src/locations/locations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "libs/platform/posix/system.h"
#include "libs/testing/testing.h"

namespace zvk_common::config {
namespace {

using zvk_testing::ScopedEnv;
using zvk_testing::TempHome;

// Sets the application name while it lives, as the custom-client loader does.
class AppName {
 public:
  // The old name is copied in the initialiser, before the body overwrites it. Nested objects are
  // destroyed in reverse order, so each puts back the name it found.
  explicit AppName(std::string name) : old_(app_name_value()) {
    app_name().write([&](std::string& s) { s = std::move(name); });
  }
  ~AppName() {
    app_name().write([&](std::string& s) { s = old_; });
  }

 private:
  std::string old_;
};

TEST(Locations, DefaultPaths) {
  TempHome home;
  const std::string conf = home / "Library/Preferences/net.pelmora.app.Pelmora";
  EXPECT_EQ(configuration_directory(""), conf + "/");
  EXPECT_EQ(configuration_directory("x"), conf + "/x");
  EXPECT_EQ(configuration_directory(std::string("x")), conf + "/x");
  EXPECT_EQ(configuration_directory("/etc/elsewhere"), "/etc/elsewhere");
  EXPECT_EQ(config_file_for_suffix(""), conf + "/Pelmora.toml");
  EXPECT_EQ(config_file_for_suffix("2"), conf + "/Pelmora2.toml");
  EXPECT_EQ(config_file_for_suffix("_local"), conf + "/Pelmora_local.toml");
  EXPECT_EQ(config_file_for_suffix("_hwcodec"), conf + "/Pelmora_hwcodec.toml");
  EXPECT_EQ(log_directory(), home / "Library/Logs/Pelmora");
}

TEST(Locations, HomeWithTrailingSlashOrApplicationSupportInIt) {
  zvk_testing::TempDir dir;
  {
    // The home already ends in a slash, and joining must not double it.
    ScopedEnv home("HOME", dir.path() + "/");
    EXPECT_EQ(configuration_directory(""), dir / "Library/Preferences/net.pelmora.app.Pelmora/");
    EXPECT_EQ(log_directory(), dir / "Library/Logs/Pelmora");
  }
  {
    // Every occurrence is replaced, the home directory's own included.
    ScopedEnv home("HOME", dir / "Application Support");
    EXPECT_EQ(configuration_directory(""), dir / "Preferences/Library/Preferences/net.pelmora.app.Pelmora/");
  }
  {
    // A path that is not UTF-8 keeps "Application Support".
    std::string bad = dir / "h\xff";
    // The byte 0xFF cannot occur in UTF-8, so the replacement step is skipped for the whole path.
    ScopedEnv home("HOME", bad);
    EXPECT_EQ(configuration_directory(""), bad + "/Library/Application Support/net.pelmora.app.Pelmora/");
  }
}

TEST(Locations, ApplicationNameWithBlanks) {
  TempHome home;
  AppName name("My App");
  // Blanks become dashes in the bundle directory alone; the file name, the log directory and the
  // socket directory keep them.
  const std::string conf = home / "Library/Preferences/net.pelmora.app.My-App";
  EXPECT_EQ(configuration_directory(""), conf + "/");
  EXPECT_EQ(config_file_for_suffix("2"), conf + "/My App2.toml");
  EXPECT_EQ(log_directory(), home / "Library/Logs/My App");
  EXPECT_EQ(ipc_parent_dir(5, ""), "/tmp/My App-5");
}

TEST(Locations, EmptyPartsOfTheBundleNameAreLeftOut) {
  TempHome home;
  AppName name("");
  // No dot follows the id, because the separator is added only between two parts that are not
  // empty.
  EXPECT_EQ(configuration_directory(""), home / "Library/Preferences/net.pelmora.app/");
}

TEST(Locations, ChangedApplicationNameAppliesToTheNextCall) {
  TempHome home;
  EXPECT_EQ(ipc_parent_dir(0, "_service"), "/tmp/Pelmora-service");
  // The name changes between two calls, so a path remembered from the first would show up below as
  // a stale "Pelmora".
  AppName name("Other");
  EXPECT_EQ(configuration_directory(""), home / "Library/Preferences/net.pelmora.app.Other/");
  EXPECT_EQ(config_file_for_suffix(""), home / "Library/Preferences/net.pelmora.app.Other/Other.toml");
  EXPECT_EQ(log_directory(), home / "Library/Logs/Other");
  EXPECT_EQ(ipc_parent_dir(0, "_service"), "/tmp/Other-service");
}

TEST(Locations, EmptyHomeFallsBackToTheUserDatabase) {
  ScopedEnv home("HOME", "");
  auto entry = platform::user_by_uid(::getuid());
  // This has to be an assertion that ends the test, as back() below needs a string that is not
  // empty.
  ASSERT_TRUE(entry && !entry->home.empty()) << "the user database has no home for this user";
  std::string expected = entry->home;
  if (expected.back() != '/') expected += '/';
  EXPECT_EQ(configuration_directory(""), expected + "Library/Preferences/net.pelmora.app.Pelmora/");
  EXPECT_EQ(log_directory(), expected + "Library/Logs/Pelmora");
}

TEST(Locations, TomlFileName) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The extension is appended, not substituted, so a.b keeps its ".b". Rows returned unchanged end
  // in an empty, "." or ".." component.
  const Case cases[] = {
      {"/a/Pelmora", "/a/Pelmora.toml"}, {"/a/a.b", "/a/a.b.toml"}, {"rel", "rel.toml"}, {"", ""},
      {"..", ".."},                      {"/a/..", "/a/.."},       {"/", "/"},
      {"/a/", "/a/"},                    {"/a/.", "/a/."},         {"a//b", "a//b.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_file_name(c.in), c.out) << c.in;
}

TEST(Locations, IpcDirectoriesByPostfix) {
  struct Case {
    const char* postfix;
    const char* dir;
  };
  // "_uinput" lacks the closing underscore and "_service2" is longer than the exact name, so both
  // fall to the per-user directory.
  const Case cases[] = {
      {"_service", "/tmp/Pelmora-service"},   {"_uinput_", "/tmp/Pelmora-service"},
      {"_uinput_kbd", "/tmp/Pelmora-service"}, {"_uinput", "/tmp/Pelmora-501"},
      {"_service2", "/tmp/Pelmora-501"},      {"", "/tmp/Pelmora-501"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc_parent_dir(501, c.postfix), c.dir) << c.postfix;
  // The largest 32-bit id must print as unsigned, not as -1.
  EXPECT_EQ(ipc_parent_dir(4294967295u, ""), "/tmp/Pelmora-4294967295");
}

TEST(Locations, IpcSocketPaths) {
  EXPECT_EQ(ipc_socket_path("_service"), "/tmp/Pelmora-service/ipc_service");
  EXPECT_EQ(ipc_socket_path("_uinput_1"), "/tmp/Pelmora-service/ipc_uinput_1");
  EXPECT_EQ(ipc_socket_path(""), "/tmp/Pelmora-" + std::to_string(::geteuid()) + "/ipc");
  if (::geteuid() == 0) {
    EXPECT_EQ(ipc_socket_path(""), "/tmp/Pelmora-0/ipc");
  }
  // The invalid name comes last, since it applies until the end of the scope.
  AppName name("bad\xff");
  EXPECT_EQ(ipc_socket_path("_service"), "");
}

}  // namespace
}  // namespace zvk_common::config
