/*
 * Exercises the installer's checks mostly on real files in temporary directories, so expected
 * errors carry the paths just built. Functions that return a Result are judged by their error
 * text, while detaching and removing a mount directory return nothing and are judged by captured
 * log records and by what is left on disk. The system tools run for real unless a ScopedToolScript
 * stands in for one of them, which is how a tool that fails or can't start is produced.
 */
#include "src/platform/macos/verified_dmg/verified_dmg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "libs/platform/apple/tools.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::platform::macos::verified_dmg {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The empty name has its own message, so it is told apart before the character rule applies. A
// hyphen is accepted in "_x-1" but refused in "-x", because only the first character is held to
// the stricter set. The last case ends in a two-byte UTF-8 letter, which shows that only ASCII
// letters count.
TEST(ValidateAppName, AcceptsOnlyPlainNames) {
  // The cases below borrow this string's buffer through c_str(), so it has to outlive the loop.
  const std::string rule =
      "Application name must start with a letter, number, or underscore and contain only letters, numbers, hyphens, "
      "and underscores.";
  struct Case {
    const char* name;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : {Case{"Pelmora_2", nullptr}, Case{"_x-1", nullptr}, Case{"9", nullptr},
                        Case{"", "Application name must not be empty."}, Case{"My App", rule.c_str()},
                        Case{"-x", rule.c_str()}, Case{"a.b", rule.c_str()}, Case{"a/b", rule.c_str()},
                        Case{"Pel\xc3\xa9", rule.c_str()}}) {
    auto r = validate_app_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// A link passes only if it lies inside a real .framework directory and its target resolves inside
// that same directory. The two messages separate the reasons: "symlink outside framework" is about
// where the link stands, "symlink in update bundle" about where it leads.
TEST(CheckBundleTree, AllowsLinksOnlyWithinTheirFramework) {
  struct Case {
    const char* name;
    // Runs after Contents/Info.plist has been written, so a case can count on Contents being
    // there.
    std::function<void(const std::string& app)> make;
    std::string error;  // prefix of the error below the bundle; empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain files", [](const std::string&) {}, ""},
      {"framework version link",
       [](const std::string& app) {
         // Two links in a row: X leads to Versions/Current/X, and Current leads to A, so the end
         // is Versions/A/X, still within X.framework. Each target is relative to the directory
         // that holds its link.
         fs::create_directories(app + "/Contents/Frameworks/X.framework/Versions/A");
         zvk_testing::write_file(app + "/Contents/Frameworks/X.framework/Versions/A/X", "bin");
         fs::create_directory_symlink("A", app + "/Contents/Frameworks/X.framework/Versions/Current");
         fs::create_symlink("Versions/Current/X", app + "/Contents/Frameworks/X.framework/X");
       },
       ""},
      {"link at the top", [](const std::string& app) { fs::create_symlink("Contents", app + "/Top"); },
       "[root-update] symlink outside framework: /Top"},
      {"link outside frameworks",
       [](const std::string& app) { fs::create_symlink("Info.plist", app + "/Contents/Alias"); },
       "[root-update] symlink outside framework: /Contents/Alias"},
      {"framework link leaving it",
       [](const std::string& app) {
         // The target exists, so the refusal comes from where it lies and not from a failed
         // lookup.
         fs::create_directories(app + "/Contents/Frameworks/X.framework/Versions");
         fs::create_directory_symlink("/etc", app + "/Contents/Frameworks/X.framework/Versions/Evil");
       },
       "[root-update] symlink in update bundle: /Contents/Frameworks/X.framework/Versions/Evil"},
      {"framework link to a sibling framework",
       [](const std::string& app) {
         // Both frameworks are real directories of the bundle. The link is refused although its
         // target stays inside the bundle, because the boundary is the link's own framework.
         fs::create_directories(app + "/Contents/Frameworks/X.framework");
         fs::create_directories(app + "/Contents/Frameworks/Y.framework");
         fs::create_symlink("../Y.framework", app + "/Contents/Frameworks/X.framework/Y");
       },
       "[root-update] symlink in update bundle: /Contents/Frameworks/X.framework/Y"},
      {"framework link to a sibling whose name extends the framework's",
       [](const std::string& app) {
         // The path of X.framework2 begins with the whole path of X.framework, so a plain string
         // prefix test would accept this link. The comparison has to end at a path separator.
         fs::create_directories(app + "/Contents/Frameworks/X.framework");
         fs::create_directories(app + "/Contents/Frameworks/X.framework2");
         fs::create_directory_symlink("../X.framework2", app + "/Contents/Frameworks/X.framework/Y");
       },
       "[root-update] symlink in update bundle: /Contents/Frameworks/X.framework/Y"},
      {"framework named by a link is no framework",
       [](const std::string& app) {
         // The name ends in .framework, but the entry is itself a link, so it opens no framework
         // and is judged as a link lying directly in Contents.
         fs::create_directories(app + "/Contents/Real");
         fs::create_directory_symlink("Real", app + "/Contents/Z.framework");
       },
       "[root-update] symlink outside framework: /Contents/Z.framework"},
      {"dangling framework link",
       [](const std::string& app) {
         // The target can't be resolved, and the system error comes back without the prefix or the
         // bundle path.
         fs::create_directories(app + "/Contents/Frameworks/X.framework");
         fs::create_symlink("Missing", app + "/Contents/Frameworks/X.framework/X");
       },
       "No such file or directory (os error 2)"},
      {"fifo",
       [](const std::string& app) { ASSERT_EQ(::mkfifo((app + "/Contents/pipe").c_str(), 0600), 0); },
       "[root-update] unsupported file in update bundle: /Contents/pipe"},
  };
  // Each case gets a fresh directory, so links made by one can't affect the next.
  for (const Case& c : cases) {
    zvk_testing::TempDir dir;
    std::string app = dir / "Pelmora.app";
    zvk_testing::write_file(app + "/Contents/Info.plist", "<plist/>");
    c.make(app);
    auto r = check_bundle_tree(app);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't read from
      // a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Puts the bundle's path, known only at run time, after the first ": ". For the case "link at
    // the top", the text becomes "[root-update] symlink outside framework: ", then the app path,
    // then "/Top". A text that doesn't start with "[" is compared as it stands.
    std::string expected = c.error.starts_with("[") ? c.error.substr(0, c.error.find(": ") + 2) + app +
                                                          c.error.substr(c.error.find(": ") + 2)
                                                    : c.error;
    EXPECT_EQ(r.error().text(), expected) << c.name;
  }
}

class PlistValues : public ::testing::Test {
 protected:
  // Puts the same XML under both keys, so one bundle serves both readers. The fragment goes in
  // unescaped, which lets a test supply an entity or a broken byte. Each call rewrites the same
  // Info.plist, so an earlier bundle is gone after the next call.
  std::string bundle_with(const std::string& identifier_xml) {
    std::string app = dir_ / "Pelmora.app";
    zvk_testing::write_file(app + "/Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                            "<key>CFBundleIdentifier</key>" + identifier_xml +
                            "<key>CFBundleShortVersionString</key>" + identifier_xml + "</dict>\n</plist>\n");
    return app;
  }
  zvk_testing::TempDir dir_;
};

TEST_F(PlistValues, ReadsTrimmedTextAndNamesEachFailure) {
  // The entity is decoded to "&" and the outer spaces and newline are trimmed, while the spaces
  // inside the value stay.
  std::string app = bundle_with("<string>  net.pelmora.app.pelmora &amp; co\n</string>");
  EXPECT_EQ(read_bundle_plist_value(app).value(), "net.pelmora.app.pelmora & co");
  EXPECT_EQ(staged_bundle_version(app + "/Contents/Info.plist").value(), "net.pelmora.app.pelmora & co");

  // The value is present but holds only whitespace; it counts as empty because the test for
  // emptiness follows the trimming.
  app = bundle_with("<string> \t </string>");
  EXPECT_EQ(read_bundle_plist_value(app).error().text(), "[root-update] bundle plist value CFBundleIdentifier is empty");
  EXPECT_EQ(staged_bundle_version(app + "/Contents/Info.plist").error().text(),
            "[root-update] staged bundle version is empty");

  // The byte 0xff can't occur in UTF-8. It follows "ab", so the fault is at index 2, counted from
  // zero.
  app = bundle_with("<string>ab\xff</string>");
  EXPECT_EQ(read_bundle_plist_value(app).error().text(),
            "[root-update] bundle plist value CFBundleIdentifier is not UTF-8: invalid utf-8 sequence of 1 bytes from "
            "index 2");
  EXPECT_EQ(staged_bundle_version(app + "/Contents/Info.plist").error().text(),
            "[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2");

  // Only the start is compared, since the rest is the tool's own wording. A missing file is
  // reported through the tool's message about the entry.
  EXPECT_THAT(read_bundle_plist_value(dir_ / "Missing.app").error().text(),
              StartsWith("[root-update] failed to read bundle plist value CFBundleIdentifier: Print: Entry"));
  EXPECT_THAT(staged_bundle_version(dir_ / "none.plist").error().text(),
              StartsWith("[root-update] failed to read staged bundle version: Print: Entry"));

  // The tool's own failure to start is its error as it stands.
  ::platform::apple::ScopedToolScript gone("/usr/libexec/PlistBuddy", [](const std::vector<std::string>&) {
    // An unexpected value means that no process ran, unlike a non-zero exit, whose output is
    // wrapped in the prefixed message.
    return ::platform::apple::ToolResult(std::unexpected(std::string("No such file or directory (os error 2)")));
  });
  EXPECT_EQ(read_bundle_plist_value(app).error().text(), "No such file or directory (os error 2)");
}

TEST(CopyPlistFile, CopiesRegularFilesWithTheirModeAndRefusesOthers) {
  zvk_testing::TempDir dir;
  zvk_testing::write_file(dir / "a.plist", "<plist>a</plist>", 0640);
  // The old content has 24 bytes and the new 16, so a copy that didn't truncate would leave 8 old
  // bytes at the end. The modes differ as well, which shows that the source's mode replaces the
  // destination's.
  zvk_testing::write_file(dir / "dest.bak", "older and longer content", 0600);
  ASSERT_TRUE(copy_plist_file(dir / "a.plist", dir / "dest.bak"));
  EXPECT_EQ(zvk_testing::read_file(dir / "dest.bak"), "<plist>a</plist>");
  EXPECT_EQ(zvk_testing::file_mode(dir / "dest.bak"), 0640u);

  EXPECT_EQ(copy_plist_file(dir / "none.plist", dir / "x").error().text(),
            "[root-update] required installed plist is missing: " + (dir / "none.plist"));
  // The link leads to a regular file that was copied successfully above, so the refusal shows that
  // the link itself is examined and not followed.
  fs::create_symlink(dir / "a.plist", dir / "link.plist");
  EXPECT_EQ(copy_plist_file(dir / "link.plist", dir / "x").error().text(),
            "[root-update] plist is not a regular file: " + (dir / "link.plist"));
  fs::create_directory(dir / "d.plist");
  EXPECT_EQ(copy_plist_file(dir / "d.plist", dir / "x").error().text(),
            "[root-update] plist is not a regular file: " + (dir / "d.plist"));
  // The source is good here, so the error comes from the destination and is passed on without a
  // prefix.
  EXPECT_EQ(copy_plist_file(dir / "a.plist", dir / "no/such/dir").error().text(),
            "No such file or directory (os error 2)");
}

TEST(MountUpdateDmg, AttachesPrivatelyAndDetachesWhenDropped) {
  zvk_testing::TempDir root;
  // The mount directory is created under root's tmp, which has to exist beforehand.
  fs::create_directories(root / "tmp");
  zvk_testing::write_file(root / "src/Pelmora.app/Contents/Info.plist", "<plist/>");
  auto made = ::platform::apple::tool_runner().run("/usr/bin/hdiutil",
                                                   {"create", "-srcfolder", root / "src", root / "u.dmg"});
  ASSERT_TRUE(made && made->exit_status == 0);
  // Capturing starts after the image is built, so the records cover just mounting and detaching.
  zvk_common::log::Capture logs;
  // Kept outside the block because the path is still needed once the mount object is gone. Leaving
  // the block runs the destructor, which detaches the image and removes the directory.
  std::string mount_dir;
  {
    auto mount = mount_update_dmg(root / "u.dmg", root.path());
    ASSERT_TRUE(mount) << mount.error().text();
    mount_dir = mount->mount_dir();
    EXPECT_THAT(mount_dir, StartsWith(root / "tmp/.norvantamount-"));
    EXPECT_TRUE(zvk_testing::file_exists(mount_dir + "/Pelmora.app/Contents/Info.plist"));
  }
  EXPECT_FALSE(zvk_testing::file_exists(mount_dir));
  EXPECT_TRUE(logs.records().empty());

  // A mount point that was never attached: the detach failure is logged and
  // the directory still goes.
  fs::create_directory(root / "tmp/stray");
  detach_update_image(root / "tmp/stray");
  EXPECT_TRUE(logs.contains("Failed to detach DMG mount " + (root / "tmp/stray") + ": exit status: 1"));
  EXPECT_FALSE(zvk_testing::file_exists(root / "tmp/stray"));
}

TEST(MountUpdateDmg, FailuresLeaveNoMountDirectory) {
  zvk_testing::TempDir root;
  fs::create_directories(root / "tmp");
  // The mount directory is made before the attach is tried, which is why the message can name it
  // and why the failure path has to remove it again.
  auto missing = mount_update_dmg(root / "none.dmg", root.path());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("Failed to attach DMG image at " + (root / "none.dmg") + " to " +
                                                 (root / "tmp/.norvantamount-")));
  // The generated suffix of the directory name sits in the middle of the message, so its two ends
  // are matched separately.
  EXPECT_THAT(missing.error().text(), HasSubstr(": exit status: 1: hdiutil: attach failed - No such file or directory"));
  EXPECT_TRUE(fs::is_empty(root / "tmp"));

  ::platform::apple::ScopedToolScript mktemp("/usr/bin/mktemp", [](const std::vector<std::string>&) {
    // The tool's message ends in a newline, which the expected error lacks because the text is
    // trimmed.
    return ::platform::apple::tool_exit(1, "", "mktemp: failed to create directory\n");
  });
  EXPECT_EQ(mount_update_dmg(root / "none.dmg", root.path()).error().text(),
            "Failed to create a private DMG mount directory: mktemp: failed to create directory");
}

TEST(RemoveMountDir, IsSilentOnlyForAMissingDirectory) {
  zvk_testing::TempDir dir;
  zvk_common::log::Capture logs;
  remove_mount_dir(dir / "missing");
  EXPECT_TRUE(logs.records().empty());
  // A directory with content stays and is reported, so the removal isn't recursive. A recursive
  // one could delete files of a volume that is still attached.
  zvk_testing::write_file(dir / "busy/file", "x");
  remove_mount_dir(dir / "busy");
  EXPECT_TRUE(logs.contains("Failed to remove DMG mount directory " + (dir / "busy") + ": Directory not empty"));
  // Fatal on a mismatch, because the next line indexes the first record.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "vodozarezuv::platform::macos::verified_dmg");
}

// 502 stays ahead of 501, so the list isn't sorted. 4294967295 is the largest 32-bit value and
// would print as -1 if it passed through a signed type.
TEST(FormatUidList, ShortestDecimalInOrder) {
  EXPECT_EQ(format_uid_list({0}), (std::vector<std::string>{"0"}));
  EXPECT_EQ(format_uid_list({502, 501, 4294967295u}), (std::vector<std::string>{"502", "501", "4294967295"}));
}

}  // namespace
}  // namespace vodozarezuv::platform::macos::verified_dmg
