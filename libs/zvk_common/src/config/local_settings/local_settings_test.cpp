/*
 * Checks local settings at two levels: the TOML conversion on plain text, and the option functions
 * against a file in a temporary home directory. The second group fills the default and override
 * maps, calls the read and write functions, then parses the file again to see what was stored.
 * Inode numbers show whether a store took place, and captured log records show which failures were
 * reported.
 */
#include "libs/zvk_common/src/config/local_settings/local_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::config {
namespace {

using zvk_testing::file_exists;
using zvk_testing::read_file;
using zvk_testing::TempHome;
using zvk_testing::write_file;

std::string local_path(const std::string& home) { return test::config_dir(home) + "/Pelmora_local.toml"; }

// The directory is created first because a fresh temporary home has no configuration directory
// yet.
void write_local_file(const std::string& home, const std::string& text) {
  std::filesystem::create_directories(test::config_dir(home));
  write_file(local_path(home), text);
}

// A store puts a new file in place, so a changed inode means that one happened. A missing file
// gives 0.
ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Replaces the map's whole content, so keys set earlier are gone.
void set_map(OptionMap& map, StringMap content) {
  map.write([&](StringMap& m) { m = std::move(content); });
}

TEST(LocalSettingsFile, ReadingRulesFieldByField) {
  struct Case {
    const char* name;
    const char* toml;
    LocalSettings want;
  };
  // The size limits are tested from both sides: 2147483647 is kept, while 2147483648 resets all
  // four numbers. In the second case the broken size and fav leave remote_id and the options
  // intact.
  const Case cases[] = {
      {"all fields, unknown keys dropped",
       "remote_id = 'r'\nkb_layout_type = 'ISO'\nsize = [1, -2, 3, 2147483647]\nfav = ['a', 'b']\nunknown = 1\n"
       "[options]\nlang = 'de'\n[toolkit]\nw = 'v'\n[other]\nx = 'y'\n",
       {"r", "ISO", {1, -2, 3, 2147483647}, {"a", "b"}, {{"lang", "de"}}, {{"w", "v"}}}},
      {"size of three, fav with a number",
       "remote_id = 'r'\nsize = [1, 2, 3]\nfav = ['a', 5]\n[options]\nlang = 'de'\n",
       {"r", "", {}, {}, {{"lang", "de"}}, {}}},
      {"wrong shapes", "remote_id = 1\nkb_layout_type = true\nsize = [1, 2, 3, 2147483648]\nfav = 'a'\noptions = 3\n"
                       "[toolkit]\nn = 1\n",
       {}},
  };
  for (const auto& c : cases) {
    auto got = parse_local_settings_toml(c.toml);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Broken syntax is an error for the whole text, unlike the wrong shapes above.
  EXPECT_FALSE(parse_local_settings_toml("size = ["));
}

TEST(LocalSettingsFile, WrittenWholeAndReadBack) {
  LocalSettings s{"id", "", {0, 1, 2, 3}, {"f"}, {{"theme", "dark"}}, {{"k", "v"}}};
  const std::string text = local_settings_to_toml(s);
  // Every field, empty ones too, in declaration order.
  std::size_t last = 0;
  // Each key must be found no earlier than the one before it, which fixes the order of the output.
  for (const char* key : {"remote_id =", "kb_layout_type =", "size =", "fav =", "[options]", "[toolkit]"}) {
    std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in\n" << text;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  EXPECT_EQ(parse_local_settings_toml(text), s);
  // The default record must survive the round trip too: empty fields are written out and read back
  // as empty.
  EXPECT_EQ(parse_local_settings_toml(local_settings_to_toml(LocalSettings{})), LocalSettings{});
}

TEST(LocalSettings, NoFileReadsLayersAndFirstChangeCreatesIt) {
  TempHome home;
  set_map(DEFAULT_LOCAL_MAP(), {{"theme", "light"}});
  // Installed before the first read, since that read is what loads the file and could log.
  log::Capture capture;
  EXPECT_EQ(read_local_option("theme"), "light");
  EXPECT_EQ(read_local_option("lang"), "");
  EXPECT_TRUE(capture.records().empty());
  // Reading alone must not create the directory.
  EXPECT_FALSE(std::filesystem::exists(test::config_dir(home.path())));

  write_local_option("theme", "dark");
  EXPECT_EQ(read_local_option("theme"), "dark");
  auto stored = parse_local_settings_toml(read_file(local_path(home.path())));
  ASSERT_TRUE(stored);
  // The default "light" stays out of the file; just the written value is there.
  EXPECT_EQ(*stored, (LocalSettings{"", "", {}, {}, {{"theme", "dark"}}, {}}));
}

TEST(LocalSettings, FrontEndFieldsSurviveEveryStore) {
  TempHome home;
  write_local_file(home.path(),
                   "remote_id = '123456789'\nkb_layout_type = 'ANSI'\nsize = [10, 20, 800, 600]\n"
                   "fav = ['1', '2']\nstray = 'dropped'\n[options]\nlang = 'fr'\n[toolkit]\nwindow = 'max'\n");
  // Two stores in a row: the first adds an option, the second removes "lang" because an empty
  // value means removal. The other fields must come through both.
  write_local_option("theme", "dark");
  write_local_option("lang", "");
  auto stored = parse_local_settings_toml(read_file(local_path(home.path())));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (LocalSettings{"123456789", "ANSI", {10, 20, 800, 600}, {"1", "2"}, {{"theme", "dark"}},
                                    {{"window", "max"}}}));
  EXPECT_EQ(read_file(local_path(home.path())).find("stray"), std::string::npos);
}

TEST(LocalSettings, LanguageFixUpsAndDefault) {
  struct Case {
    const char* default_lang;
    const char* read;
  };
  const Case cases[] = {{"br", "pt-br"}, {"pt", "pt-br"}, {"pt-br", "pt-br"}, {"PT", "PT"}, {"de", "de"}};
  for (const auto& c : cases) {
    TempHome home;
    set_map(DEFAULT_LOCAL_MAP(), {{"lang", c.default_lang}});
    EXPECT_EQ(read_local_option("lang"), c.read) << c.default_lang;
    // The fix-up belongs to read_local_option; the plain look-up still returns the text as the
    // layer holds it.
    EXPECT_EQ(local_option_value("lang"), c.default_lang);
  }

  TempHome home;
  set_map(DEFAULT_LOCAL_MAP(), {{"lang", "de"}});
  write_local_option("lang", "default");
  const std::string path = local_path(home.path());
  const ino_t first = inode_of(path);
  // Rules out the 0 of a missing file, with which the inode comparison at the end would prove
  // nothing.
  ASSERT_NE(first, 0u);
  EXPECT_EQ(parse_local_settings_toml(read_file(path))->options, (StringMap{{"lang", ""}}));
  EXPECT_NE(read_file(path).find("lang = ''"), std::string::npos) << read_file(path);
  // The stored empty value hides the default language.
  EXPECT_EQ(read_local_option("lang"), "");
  write_local_option("lang", "default");
  EXPECT_NE(inode_of(path), first);  // rewritten each time
}

TEST(LocalSettings, PunchSwitchesOffOnOtherServers) {
  TempHome home;
  // Precondition: on a foreign server the unset switch below would read "N" instead of empty.
  ASSERT_TRUE(is_builtin_server_host(rendezvous_server_address()));
  EXPECT_EQ(read_local_option("enable-udp-punch"), "");
  write_local_option("enable-ipv6-punch", "Y");
  EXPECT_EQ(read_local_option("enable-ipv6-punch"), "Y");

  write_option("custom-rendezvous-server", "rs.example");
  for (const char* key : {"enable-webrtc", "enable-udp-punch"}) EXPECT_EQ(read_local_option(key), "N") << key;
  // The stored "Y" is not empty, so the change of server doesn't turn it into "N".
  EXPECT_EQ(read_local_option("enable-ipv6-punch"), "Y");
  EXPECT_EQ(read_local_option("enable-tcp-punch"), "");  // not one of the three
}

TEST(LocalSettings, CustomClientLayersDecideWhatIsStored) {
  TempHome home;
  set_map(DEFAULT_LOCAL_MAP(), {{"theme", "light"}});
  set_map(OVERRIDE_LOCAL_MAP(), {{"lang", "it"}});
  write_local_file(home.path(), "[options]\ntheme = 'dark'\nlang = 'fr'\n");

  write_local_option("theme", "light");  // the default value: removed from the file
  write_local_option("lang", "es");      // fixed by the override: never stored, the old entry goes
  auto stored = parse_local_settings_toml(read_file(local_path(home.path())));
  ASSERT_TRUE(stored);
  // Both entries are gone for different reasons: "light" equals the default, and "lang" is held by
  // the override.
  EXPECT_TRUE(stored->options.empty());
  EXPECT_EQ(read_local_option("theme"), "light");
  EXPECT_EQ(read_local_option("lang"), "it");

  // With nothing left to remove, the same two writes must not touch the file.
  const ino_t before = inode_of(local_path(home.path()));
  write_local_option("theme", "light");
  write_local_option("lang", "es");
  EXPECT_EQ(inode_of(local_path(home.path())), before);
}

TEST(LocalSettings, UnreadableFileAndFailedStore) {
  TempHome home;
  // A file where the configuration directory should be: loading and storing fail.
  std::filesystem::create_directories(home.path() + "/Library/Preferences");
  write_file(test::config_dir(home.path()), "not a directory");
  log::Capture capture;
  // This one call causes both failures: getting the shared record loads it, and the change then
  // tries to store it.
  write_local_option("theme", "dark");
  EXPECT_EQ(capture.count("Failed to load config '" + local_path(home.path()) + "': "), 1u);
  EXPECT_EQ(capture.count("Failed to store _local config: "), 1u);
  EXPECT_EQ(read_local_option("theme"), "dark");  // the change stays in memory
}

TEST(LocalSettings, FileThatDoesNotParse) {
  TempHome home;
  write_local_file(home.path(), "remote_id = 'r'\n[options\n");
  log::Capture capture;
  // The load falls back to the default record, so not even the valid first line of the file is
  // kept.
  EXPECT_EQ(read_local_option("theme"), "");
  EXPECT_EQ(capture.count("Failed to load config '" + local_path(home.path()) + "': "), 1u);
}

}  // namespace
}  // namespace zvk_common::config
