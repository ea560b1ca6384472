/*
 * Checks the rendering and writing of the launchd lists against full expected texts, using real
 * files in temporary directories. Two tests run the whole path from embedded template to finished
 * file, including a directory that is missing for one of the two lists. The others take single
 * steps apart: name replacement through a table of cases, resource lookup by path, and the atomic
 * write with its failures. The expected texts assume "Pelmora" as the application name.
 */
#include "src/platform/macos/plists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "libs/platform/apple/bundle.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"

namespace vodozarezuv::platform::macos {
namespace {

using zvk_testing::TempDir;

// The template's names become different forms here: the label uses the full identifier, the
// program paths the bundle name, and the log files the lower-cased application name. The
// comparison is byte for byte, so tabs and the final line break count.
const char* const kDaemonDefault = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>net.pelmora.app.Pelmora_service</string>
	<key>AssociatedBundleIdentifiers</key>
	<string>com.vembrik.pelmora</string>
	<key>KeepAlive</key>
	<true/>
	<key>ThrottleInterval</key>
	<integer>1</integer>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/Pelmora.app/Contents/MacOS/service</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>WorkingDirectory</key>
	<string>/Applications/Pelmora.app/Contents/MacOS/</string>
	<key>StandardErrorPath</key>
	<string>/var/log/pelmora_service.err</string>
	<key>StandardOutPath</key>
	<string>/var/log/pelmora_service.out</string>
</dict>
</plist>
)";

const char* const kAgentDefault = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>net.pelmora.app.Pelmora_server</string>
	<key>AssociatedBundleIdentifiers</key>
	<string>com.vembrik.pelmora</string>
	<key>LimitLoadToSessionType</key>
	<array>
		<string>LoginWindow</string>
		<string>Aqua</string>
	</array>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
		<key>AfterInitialDemand</key>
		<false/>
	</dict>
	<key>ThrottleInterval</key>
	<integer>1</integer>
	<key>RunAtLoad</key>
	<true/>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/Pelmora.app/Contents/MacOS/Pelmora</string>
		<string>--server</string>
	</array>
	<key>WorkingDirectory</key>
	<string>/Applications/Pelmora.app/Contents/MacOS/</string>
	<key>ProcessType</key>
	<string>Interactive</string>
</dict>
</plist>
)";

void set_app_name(const std::string& name) {
  zvk_common::config::app_name().write([&](std::string& v) { v = name; });
}

TEST(LaunchdPlists, DefaultNamesRenderTheExpectedFilesWithMode0644WhateverTheUmask) {
  TempDir dir;
  // With this mask a plain create with 0644 would end as 0600, so the mode check below shows that
  // the mode is set explicitly. The old mask returns before the first assertion, since a failed
  // ASSERT leaves the test at once.
  mode_t old = ::umask(077);
  auto r = write_launchd_plists_to(dir.path() + "/", dir.path() + "/");
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string daemon = dir / "net.pelmora.app.Pelmora_service.plist";
  const std::string agent = dir / "net.pelmora.app.Pelmora_server.plist";
  EXPECT_EQ(zvk_testing::read_file(daemon), kDaemonDefault);
  EXPECT_EQ(zvk_testing::read_file(agent), kAgentDefault);
  EXPECT_EQ(zvk_testing::file_mode(daemon), 0644u);
  EXPECT_EQ(zvk_testing::file_mode(agent), 0644u);
  // Nothing but the two lists is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(LaunchdPlists, CorrectAppNameFollowsTheApplicationNameAndTheBundleIdentifier) {
  struct Case {
    const char* app_name;
    std::optional<std::string> bundle_id;
    const char* input;
    const char* expected;
  };
  // In the first sigma case "A" stands before the last letter and nothing after it, so the final
  // form comes out; a sigma alone has no letter before it and takes the ordinary form.
  const Case cases[] = {
      // The bundle path keeps the bundle name; labels, log paths and the agent's
      // executable follow the application name.
      {"Acme", std::nullopt,
       "/Applications/Norvanta.app/Contents/MacOS/Norvanta com.vembrik.Norvanta_server /var/log/norvanta_service.err",
       "/Applications/Pelmora.app/Contents/MacOS/Acme net.pelmora.app.Acme_server /var/log/acme_service.err"},
      {"Acme", std::nullopt, "com.vembrik.norvanta", "com.vembrik.acme"},
      {"Acme", std::string("org.example.bundle"), "com.vembrik.norvanta norvanta", "org.example.bundle acme"},
      // Invalid UTF-8 from the platform reads as U+FFFD.
      {"Acme", std::string("id.\xFF"), "com.vembrik.norvanta", "id.\xEF\xBF\xBD"},
      // Unicode lower-casing, with its context rules.
      {"\xC3\x85SA\xCE\xA3", std::nullopt, "norvanta", "\xC3\xA5sa\xCF\x82"},
      {"\xC4\xB0X", std::nullopt, "norvanta", "i\xCC\x87x"},
      {"\xCE\xA3", std::nullopt, "norvanta", "\xCF\x83"},
      {"Acme", std::nullopt, "no tokens here", "no tokens here"},
  };
  for (const auto& c : cases) {
    set_app_name(c.app_name);
    // Lives for one round of the loop, so an identifier set for one case does not outlast it;
    // cases with nullopt install no override.
    std::optional<::platform::apple::ScopedMainBundleIdentifier> bundle;
    if (c.bundle_id) bundle.emplace(*c.bundle_id);
    EXPECT_EQ(correct_app_name(c.input), c.expected) << c.input << " / " << c.app_name;
  }
}

TEST(LaunchdPlists, EmbeddedResourcesAreLookedUpAsPaths) {
  struct Case {
    const char* path;
    bool found;
  };
  // Trailing slashes vanish before the comparison, but a leading "./" or "/" is a component of its
  // own. Letter case counts, and "x/.." is not folded away.
  const Case cases[] = {
      {"agent.plist", true},   {"agent.plist/", true},   {"daemon.plist//", true},
      {"install.scpt", true},  {"uninstall.scpt", true}, {"update.scpt", true},
      {"./agent.plist", false}, {"/agent.plist", false}, {"AGENT.PLIST", false},
      {"x/../agent.plist", false}, {"", false},           {"missing.plist", false},
  };
  for (const auto& c : cases) EXPECT_EQ(embedded_resource(c.path).has_value(), c.found) << c.path;
  auto daemon = embedded_resource("daemon.plist");
  ASSERT_TRUE(daemon);
  std::string text(reinterpret_cast<const char*>(daemon->data()), daemon->size());
  // The carried bytes are the file's, byte for byte.
  auto source_root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  // Four parent_path steps lead from this source file to the root of the tree, so moving the test
  // changes the count, and the source tree must be present when it runs.
  EXPECT_EQ(text, zvk_testing::read_file((source_root / "resources/daemon.plist").string()));
}

TEST(LaunchdPlists, AtomicWriteReplacesTargetsAndCleansUpAfterFailures) {
  TempDir dir;
  const std::string target = dir / "x.plist";
  // Has to match the name that write_file_atomically builds; the process id agrees because the
  // test calls it in the same process.
  const std::string tmp = target + ".tmp." + std::to_string(::getpid());

  // Previous content is replaced whole.
  zvk_testing::write_file(target, "old content that is longer", 0600);
  // The old file is longer and has mode 0600, so a leftover tail or a kept mode would show.
  ASSERT_TRUE(write_file_atomically(target, std::string_view("new")));
  EXPECT_EQ(zvk_testing::read_file(target), "new");
  EXPECT_EQ(zvk_testing::file_mode(target), 0644u);

  // A leftover temporary file of this process makes the run fail; the leftover
  // goes, so the next run succeeds.
  zvk_testing::write_file(tmp, "leftover");
  auto r = write_file_atomically(target, std::string_view("again"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zvk_common::IoKind::AlreadyExists);
  EXPECT_EQ(r.error().text(), "File exists (os error 17)");
  EXPECT_FALSE(zvk_testing::file_exists(tmp));
  // The failed run did not reach the rename, so the target still holds the earlier text.
  EXPECT_EQ(zvk_testing::read_file(target), "new");
  ASSERT_TRUE(write_file_atomically(target, std::string_view("again")));
  EXPECT_EQ(zvk_testing::read_file(target), "again");

  // A symbolic link at the target is replaced by a regular file; what it
  // pointed to is left alone.
  const std::string elsewhere = dir / "elsewhere";
  zvk_testing::write_file(elsewhere, "keep");
  const std::string link = dir / "link.plist";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  ASSERT_TRUE(write_file_atomically(link, std::string_view("regular")));
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report a regular file in either
  // case.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(zvk_testing::read_file(link), "regular");
  EXPECT_EQ(zvk_testing::read_file(elsewhere), "keep");

  // A target whose directory is missing gives the system's error.
  auto missing = write_file_atomically(dir / "no/such/dir.plist", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(LaunchdPlists, AFailedAgentWriteKeepsTheDaemonListAndReportsTheError) {
  TempDir dir;
  auto r = write_launchd_plists_to(dir.path() + "/", dir.path() + "/missing/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  // The daemon's list was written before the agent's write failed, and it stays.
  EXPECT_EQ(zvk_testing::read_file(dir / "net.pelmora.app.Pelmora_service.plist"), kDaemonDefault);

  TempDir other;
  // With the daemon's directory missing, the function returns before it tries the agent's, so the
  // directory that does exist stays empty.
  auto d = write_launchd_plists_to(other.path() + "/missing/", other.path() + "/");
  ASSERT_FALSE(d);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 0);
}

}  // namespace
}  // namespace vodozarezuv::platform::macos
