/*
 * Runs the readers, stores and atomic writer of the record files against real files in temporary
 * directories. The reading tests plant a file, read it and compare the record or the kind of
 * failure, while the store and load tests work under a temporary home whose files stand where
 * test_paths.h puts them. What a store did is judged by reading the file back, listing its
 * directory and searching the captured log. The shared records load at first use, so a test must
 * have its home and files in place before it touches them.
 */
#include "libs/zvk_common/src/config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "libs/testing/needs.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"

namespace zvk_common::config {
namespace {

using test::config2_path;
using test::config_path;
using zvk_testing::read_file;
using zvk_testing::TempHome;
using zvk_testing::write_file;

// Directory iteration has no fixed order, so the names are sorted to make indexes dependable. A
// name sorts before its own extensions: "Pelmora2.toml" comes ahead of every
// "Pelmora2.toml.bad-...".
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A field of the wrong shape falls back to its default and leaves its neighbours alone, but a
// compound field stands or falls whole. Three arrays are no key pair, a byte of 256 drops both
// halves, and `b = 1` also costs the valid `a = true` in the same map.
TEST(RecordReading, TolerantFieldByField) {
  struct Case {
    const char* name;
    std::string toml;
    Config want;
  } cases[] = {
      {"all fields", R"(
id = 'i'
enc_id = 'e'
password = 'p'
salt = 's'
key_pair = [[1, 2], [3]]
key_confirmed = true
unknown = 5
[keys_confirmed]
k = true
)",
       Config{"i", "e", "p", "s", KeyPair{{1, 2}, {3}}, true, {{"k", true}}}},
      {"wrong shapes default one by one", R"(
id = 5
enc_id = 'e'
key_pair = [[1], [2], [3]]
key_confirmed = 'yes'
keys_confirmed = 3
)",
       Config{"", "e", "", "", {}, false, {}}},
      {"byte out of range", "salt = 's'\nkey_pair = [[256], [1]]\n", Config{"", "", "", "s", {}, false, {}}},
      {"mixed map values", "salt = 's'\n[keys_confirmed]\na = true\nb = 1\n", Config{"", "", "", "s", {}, false, {}}},
  };
  for (const auto& c : cases) {
    zvk_testing::TempDir dir;
    write_file(dir / "c.toml", c.toml);
    auto got = read_config_record(dir / "c.toml");
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The one field that can fail the whole parse is socks, when it is not a table. Inside the table
// the tolerance returns: a numeric password becomes empty and the extra key is ignored. For
// integers the i32 range decides: 2147483648 is one too many and gives the default, while
// -2147483648 still fits and is kept.
TEST(RecordReading, Config2TolerantExceptSocks) {
  struct Case {
    const char* name;
    std::string toml;
    bool ok;
    Config2 want;
  } cases[] = {
      {"float nat_type", "nat_type = 3.5\nserial = 4\nrendezvous_server = 'r'\n", true, [] {
         Config2 c;
         c.serial = 4;
         c.rendezvous_server = "r";
         return c;
       }()},
      {"nat_type beyond i32", "nat_type = 2147483648\nserial = -2147483648\n", true, [] {
         Config2 c;
         c.serial = INT32_MIN;
         return c;
       }()},
      {"nat_type text, options with number", "nat_type = '1'\nunlock_pin = 'p'\n[options]\na = 'x'\nb = 2\n", true,
       [] {
         Config2 c;
         c.unlock_pin = "p";
         return c;
       }()},
      {"socks table with extra key", "[socks]\nproxy = 'h:1'\npassword = 3\nextra = 'x'\n", true, [] {
         Config2 c;
         c.socks = Socks5Server{"h:1", "", ""};
         return c;
       }()},
      {"trusted_devices_v2 kept as read", "trusted_devices_v2 = 12\n", true, [] {
         Config2 c;
         c.trusted_devices_v2 = TomlValue{std::int64_t{12}};
         return c;
       }()},
      {"socks string", "nat_type = 1\nsocks = 'x'\n", false, {}},
      {"not TOML", "= nope", false, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_config2_toml(c.toml);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // Both conditions are needed: a case that parses against expectation has no record to compare,
    // and one that fails must not be dereferenced.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(RecordReading, ErrorKinds) {
  zvk_testing::TempDir dir;
  auto missing = read_config2_file(dir / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  // The byte 0xFF occurs in no UTF-8 text, so this file fails as a Read before its TOML is looked
  // at, although its syntax is otherwise fine.
  write_file(dir / "bad.toml", "salt = '\xff'\n");
  auto bad = read_config_record(dir / "bad.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RecordFileError::Kind::Read);
  EXPECT_EQ(bad.error().io.kind, IoKind::InvalidData);

  // Valid TOML, yet a Parse failure: the kind also covers a record whose socks has the wrong
  // shape.
  write_file(dir / "parse.toml", "socks = 'x'\n");
  auto parse = read_config2_file(dir / "parse.toml");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, RecordFileError::Kind::Parse);

  // The strict loader folds these failures into three outcomes: a missing file is a default
  // record, a Parse failure has one fixed text, and the file with the bad byte keeps a text of its
  // own.
  EXPECT_EQ(load_config2_file_strict(dir / "none.toml").value(), Config2{});
  EXPECT_EQ(load_config2_file_strict(dir / "parse.toml").error().text(), "Invalid configuration file");
  auto read_err = load_config2_file_strict(dir / "bad.toml");
  ASSERT_FALSE(read_err);
  EXPECT_NE(read_err.error().text(), "Invalid configuration file");

  // A directory gets past the open step and is refused at the reading step, so its kind is Read
  // and not Open.
  std::filesystem::create_directory(dir / "adir.toml");
  auto dir_read = read_config2_file(dir / "adir.toml");
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().kind, RecordFileError::Kind::Read);
}

// One thing that can sit at a record's path without being a usable record; `plant` creates it at
// the path it is given.
struct NotAFileCase {
  const char* name;
  std::function<void(const std::string& path)> plant;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages
// instead of the bytes of the struct.
void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class RecordFilesThatAreNotFiles : public ::testing::TestWithParam<NotAFileCase> {};

// A FIFO used to hold the reader in open() (and every request behind its
// lock); a link to /dev/zero or a huge file filled memory.
TEST_P(RecordFilesThatAreNotFiles, AreInvalidFilesAndNeverRead) {
  zvk_testing::TempDir dir;
  const std::string path = dir / "Pelmora2.toml";
  GetParam().plant(path);
  auto read = read_config2_file(path);
  // Merely getting here matters for the FIFO: it has no writer, so a blocking open for reading
  // would wait forever and hang the test.
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().not_a_record) << read.error().text();
  EXPECT_TRUE(read.error().invalid_file());
  EXPECT_EQ(load_config2_file_strict(path).error().text(), "Invalid configuration file");
  // The Config reader has to apply the same rule as the Config2 reader used above.
  EXPECT_TRUE(read_config_record(path).error().not_a_record);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFilesThatAreNotFiles,
    ::testing::Values(
        NotAFileCase{"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        NotAFileCase{"link_to_dev_zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
        NotAFileCase{"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        NotAFileCase{"one_byte_over_16_mib",
                     [](const std::string& p) {
                       // The content is valid TOML and the mode is private, so that only the size
                       // can make the reader refuse the file.
                       write_file(p, "a = 1\n", 0600);
                       // Growing the file by truncate avoids writing 16 MiB. The size becomes
                       // 16777217 bytes, one more than kMaxRecordFileBytes, which itself is still
                       // allowed.
                       ASSERT_EQ(::truncate(p.c_str(), (16 << 20) + 1), 0);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file whose mode or owner lets another user change it. `shown` is the owner and mode text
// expected in the warning.
struct ForeignCase {
  const char* name;
  mode_t mode;
  bool give_away;  // owned by uid 65534 (needs root)
  std::string shown;
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class RecordFilesOthersCanWrite : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(RecordFilesOthersCanWrite, AreMovedAsideUnreadAndReadAsMissing) {
  const auto& c = GetParam();
  // Changing the owner to another user takes root, so this requirement stands before anything is
  // created.
  if (c.give_away) ZVK_REQUIRE_ROOT("to give a file away");
  zvk_testing::TempDir dir;
  const std::string path = dir / "Pelmora2.toml";
  write_file(path, "serial = 7\n", 0600);
  // The mode is set by chmod because, unlike the mode given at creation, it is not reduced by the
  // umask; a usual umask of 022 would strip the very write bits under test.
  ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  if (c.give_away) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  log::Capture cap;

  auto read = read_config2_file(path);
  ASSERT_FALSE(read);
  // The file was there, but the caller is told that it is missing, so it goes on with defaults
  // instead of handling an error.
  EXPECT_TRUE(read.error().not_found());
  // By now the first read has moved the file away, so this load meets a path that is really empty.
  EXPECT_EQ(load_config2_file_strict(path).value(), Config2{});
  EXPECT_TRUE(cap.contains("Ignoring configuration file '" + path + "' that another user can write: " + c.shown +
                           "; moved aside to '" + path + ".bad-"))
      << (cap.records().empty() ? std::string() : cap.records().back().message);
  EXPECT_FALSE(zvk_testing::file_exists(path));
  // Nothing is lost by the move: one file remains, with the old bytes under the new name, and its
  // mode is narrowed to 0600 whatever it was before.
  auto names = files_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("Pelmora2.toml.bad-")) << names[0];
  EXPECT_EQ(read_file(dir / names[0]), "serial = 7\n");
  EXPECT_EQ(zvk_testing::file_mode(dir / names[0]), 0600u);
}

// The expected owner of the first two cases is the effective uid, since the test process creates
// the files. The third case has no write bit for group or others, so the foreign owner alone must
// be enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFilesOthersCanWrite,
    ::testing::Values(ForeignCase{"group_writable", 0620, false, "owner=" + std::to_string(::geteuid()) + ", mode=0620"},
                      ForeignCase{"other_writable", 0606, false, "owner=" + std::to_string(::geteuid()) + ", mode=0606"},
                      ForeignCase{"another_owner", 0644, true, "owner=65534, mode=0644"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers both sides of the rule: a store puts an unparsable file aside before replacing it, and
// the number of such copies stays bounded.
TEST(ConfigStore, AFileThatDidNotReadIsKeptAsideOnceAndAtMostThreeAreKept) {
  TempHome home;
  const std::string path = config2_path(home.path());
  const std::string dir = test::config_dir(home.path());
  write_file(path, "garbage 1 [[[", 0600);
  ASSERT_TRUE(store_config2(Config2{}));
  ASSERT_TRUE(read_config2_file(path));
  auto names = files_in(dir);
  // One unreadable file gives two names: the fresh record and the copy. The live file sorts first
  // because its name is the prefix of the other.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Pelmora2.toml");
  ASSERT_TRUE(names[1].starts_with("Pelmora2.toml.bad-")) << names[1];
  // Only the length of the stamp is compared, 15 characters for yyyymmddThhmmss, because the time
  // itself differs from run to run.
  EXPECT_EQ(names[1].size(), std::string("Pelmora2.toml.bad-yyyymmddThhmmss").size()) << names[1];
  EXPECT_EQ(read_file(dir + "/" + names[1]), "garbage 1 [[[");
  EXPECT_EQ(zvk_testing::file_mode(dir + "/" + names[1]), 0600u);

  // A file that reads is replaced without a copy.
  ASSERT_TRUE(store_config2(Config2{}));
  EXPECT_EQ(files_in(dir).size(), 2u);

  // With the first one this makes six unreadable files in turn. Each store leaves a readable
  // record behind, so every round has to plant garbage again to cause another copy.
  for (int i = 2; i <= 6; ++i) {
    write_file(path, "garbage " + std::to_string(i) + " [[[", 0600);
    ASSERT_TRUE(store_config2(Config2{}));
  }
  names = files_in(dir);
  ASSERT_EQ(names.size(), 4u);  // the file and the three newest copies
  std::vector<std::string> kept;
  // Index 0 is the live file and is skipped. The copies are told apart by content, not by name, as
  // the stamp counts whole seconds and the rounds can fall within the same one.
  for (std::size_t i = 1; i < names.size(); ++i) kept.push_back(read_file(dir + "/" + names[i]));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"garbage 4 [[[", "garbage 5 [[[", "garbage 6 [[["}));
}

// The pending flag follows the outcome of the last store: set while the directory blocks the path,
// cleared once the same record goes through after its removal.
TEST(ConfigStore, AFailedStoreCountsAsPendingUntilAStoreSucceeds) {
  TempHome home;
  const std::string path = config_path(home.path());
  std::filesystem::create_directories(test::config_dir(home.path()));
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // nothing can be renamed over it
  Config c;
  c.salt = "s";
  EXPECT_FALSE(store_config(c));
  EXPECT_TRUE(config_store_pending());
  EXPECT_TRUE(std::filesystem::is_directory(path));  // a directory is never moved aside
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  EXPECT_TRUE(store_config(c));
  EXPECT_FALSE(config_store_pending());
  EXPECT_EQ(read_config_record(path).value().salt, "s");
}

// Reading defaults must leave no trace: neither the function nor the first use of the shared
// record may create the directory tree.
TEST(ConfigLoad, NoFilesGiveDefaultsSilentlyAndCreateNothing) {
  TempHome home;
  log::Capture cap;
  EXPECT_EQ(load_main_config_file(), Config{});
  EXPECT_EQ(SHARED_CONFIG2().copy(), Config2{});
  EXPECT_FALSE(zvk_testing::file_exists(home / "Library"));
  // Lower level numbers are the graver ones in this comparison, so a warning or anything above it
  // in gravity fails the test.
  for (const auto& r : cap.records()) EXPECT_GT(static_cast<int>(r.level), static_cast<int>(log::Level::Warn)) << r.message;
}

TEST(ConfigLoad, BrokenFileLogsAndFallsBack) {
  TempHome home;
  // The nat_type here is valid, but the socks string fails the whole parse, so memory gets a plain
  // default record and not one with nat_type 2.
  write_file(config2_path(home.path()), "nat_type = 2\nsocks = 'x'\n");
  log::Capture cap;
  EXPECT_EQ(SHARED_CONFIG2().copy(), Config2{});
  EXPECT_TRUE(cap.contains("Failed to load config '" + config2_path(home.path()) + "': "));
  // The next store saves the settings without trust credentials.
  write_option("a", "b");
  EXPECT_TRUE(cap.contains("Invalid configuration file; saving settings without trust credentials"));
  // The store that write_option causes replaces the broken file, so it parses again and holds the
  // new option.
  auto stored = read_config2_file(config2_path(home.path()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->options.at("a"), "b");
}

// Loading has a side effect on disk: secrets found in plain text are sealed and the file is
// rewritten, while the record in memory keeps the readable values.
TEST(ConfigLoad, PlainSecretsAreRewrittenSealedAtFirstUse) {
  TempHome home;
  write_file(config_path(home.path()), "id = '123456789'\n");
  write_file(config2_path(home.path()), "unlock_pin = '4321'\n[socks]\nproxy = 'p:1'\nusername = 'u'\npassword = 'pw'\n");

  // These two accesses are what triggers the loads, and with them the rewriting; the files must
  // not be inspected before.
  EXPECT_EQ(SHARED_CONFIG().copy().id, "123456789");
  auto c2 = SHARED_CONFIG2().copy();
  EXPECT_EQ(c2.unlock_pin, "4321");
  EXPECT_EQ(c2.socks->password, "pw");

  std::string text = read_file(config_path(home.path()));
  // Two checks are needed to rule out a plain id line: one finds it after a line break, the other
  // at the very start of the text. A bare search for "id" would also hit enc_id.
  EXPECT_EQ(text.find("\nid ="), std::string::npos);
  EXPECT_FALSE(text.starts_with("id"));
  auto file = read_config_record(config_path(home.path())).value();
  EXPECT_TRUE(file.id.empty());
  EXPECT_EQ(password_security::unseal_versioned_secret(file.enc_id).text, "123456789");

  auto file2 = read_config2_file(config2_path(home.path())).value();
  EXPECT_TRUE(password_security::looks_sealed(file2.unlock_pin));
  EXPECT_TRUE(password_security::looks_sealed(file2.socks->password));
  EXPECT_EQ(password_security::unseal_versioned_secret(file2.unlock_pin).text, "4321");
  EXPECT_EQ(zvk_testing::file_mode(config2_path(home.path())), 0600u);
}

// Storing an unchanged record must reproduce the file byte for byte, sealed values included, and
// changing one secret must not disturb the sealed text of another.
TEST(ConfigStore, UnchangedSecretsKeepTheirSealedText) {
  TempHome home;
  Config2 c;
  c.unlock_pin = "1111";
  c.socks = Socks5Server{"p:1", "u", "secret"};
  c.options["x"] = "y";
  store_config2(c);
  const std::string first = read_file(config2_path(home.path()));
  store_config2(c);
  EXPECT_EQ(read_file(config2_path(home.path())), first);

  c.unlock_pin = "2222";
  store_config2(c);
  auto after = read_config2_file(config2_path(home.path())).value();
  // The earlier record is parsed from the saved text, since the store just above has already
  // replaced the file.
  auto before = parse_config2_toml(first).value();
  EXPECT_NE(after.unlock_pin, before.unlock_pin);
  EXPECT_EQ(after.socks->password, before.socks->password);

  // The same for the id (once the record holds its sealed form) and the older
  // sealed password form of Config.
  Config cfg;
  cfg.id = "987654321";
  cfg.password = "plainpw";
  store_config(cfg);
  // The first store started without a sealed id. Taking the one it wrote into the record lets the
  // later stores keep that text, so the comparison starts from the second store.
  cfg.enc_id = read_config_record(config_path(home.path())).value().enc_id;
  store_config(cfg);
  const std::string c1 = read_file(config_path(home.path()));
  store_config(cfg);
  EXPECT_EQ(read_file(config_path(home.path())), c1);
  auto stored = read_config_record(config_path(home.path())).value();
  EXPECT_TRUE(password_security::looks_sealed(stored.password));
}

// For the trust fields the file wins over memory, while other fields such as serial come from the
// record being stored.
TEST(ConfigStore, Config2KeepsTheFileTrustFields) {
  TempHome home;
  write_file(config2_path(home.path()), "trusted_devices = 'file-legacy'\ntrusted_devices_v2 = 'file-grants'\n");
  Config2 c;
  c.trusted_devices = "memory-legacy";
  c.trusted_devices_v2 = TomlValue{std::string("memory-grants")};
  c.serial = 9;
  store_config2(c);
  auto file = read_config2_file(config2_path(home.path())).value();
  EXPECT_EQ(file.serial, 9);
  EXPECT_EQ(file.trusted_devices, "file-legacy");
  EXPECT_EQ(file.trusted_devices_v2, TomlValue{std::string("file-grants")});

  // Another writer changes the file between two stores: the second store
  // keeps the new trust fields and sealed PIN, not what it wrote before.
  Config2 other = file;
  other.trusted_devices = "changed-legacy";
  // An absent field counts as the file's value too: the store must not bring back "memory-grants",
  // which `c` still holds.
  other.trusted_devices_v2.reset();
  // Memory holds the PIN in plain text and the file holds it sealed. Since both stand for 5555,
  // the next store has to keep this exact sealed text instead of making its own.
  other.unlock_pin = password_security::seal_versioned_secret("5555");
  ASSERT_TRUE(write_config2_record(config2_path(home.path()), other));
  c.unlock_pin = "5555";
  store_config2(c);
  auto again = read_config2_file(config2_path(home.path())).value();
  EXPECT_EQ(again.trusted_devices, "changed-legacy");
  EXPECT_FALSE(again.trusted_devices_v2);
  EXPECT_EQ(again.unlock_pin, other.unlock_pin);
}

TEST(ConfigStore, Config2LogSites) {
  TempHome home;
  const std::string path = config2_path(home.path());
  log::Capture cap;

  // A grants field that is not text is dropped with its warning.
  write_file(path, "trusted_devices = 'legacy'\ntrusted_devices_v2 = 5\n");
  // The number 5 passes the tolerant reader, which keeps any TOML value in this field; the store
  // is stricter and accepts only text. The older trust field beside it survives.
  store_config2(Config2{});
  EXPECT_EQ(cap.count("Invalid trusted-device grants field; saving settings without V2 trust credentials"), 1u);
  auto file = read_config2_file(path).value();
  EXPECT_EQ(file.trusted_devices, "legacy");
  EXPECT_FALSE(file.trusted_devices_v2);

  // Invalid UTF-8 counts as an invalid file, not an unreadable one.
  write_file(path, "trusted_devices = '\xfe'\n");
  store_config2(Config2{});
  EXPECT_EQ(cap.count("Invalid configuration file; saving settings without trust credentials"), 1u);
  EXPECT_TRUE(read_config2_file(path).value().trusted_devices.empty());

  // An unreadable file (a link to itself) stops the store; ten failures in
  // the window log once.
  std::filesystem::remove(path);
  ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(store_config2(Config2{}));
  EXPECT_EQ(cap.count("Failed to read config2; skipping save: "), 1u);
  EXPECT_EQ(cap.count("(x"), 0u);
  // The link is still in place, so the failed stores did not rename a new file over it, and the
  // record stays marked as unstored.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(config2_store_pending());
}

TEST(ConfigStore, NoHomeFailsWithBadDirectory) {
  zvk_testing::ScopedEnv home("HOME", "");
  // Without HOME the user database answers; only a path without parent fails.
  auto r = write_record_file("", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecordWriteError::Kind::BadDirectory);
  // The root is refused like the empty path: it has no parent directory in which a temporary file
  // could be put.
  auto root = write_record_file("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, RecordWriteError::Kind::BadDirectory);
}

TEST(WriteRecordFile, AtomicExclusiveAndCreatesDirectories) {
  zvk_testing::TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the write has to create both levels.
  const std::string target = dir / "a/b/Rec.toml";
  ASSERT_TRUE(write_record_file(target, "k = 1\n"));
  EXPECT_EQ(read_file(target), "k = 1\n");
  EXPECT_EQ(zvk_testing::file_mode(target), 0600u);
  // The target as sole entry shows that the temporary file was renamed and not copied.
  EXPECT_EQ(files_in(dir / "a/b"), std::vector<std::string>{"Rec.toml"});

  // A symbolic link planted over the target is replaced, not followed.
  write_file(dir / "victim", "keep");
  std::filesystem::remove(target);
  std::filesystem::create_symlink(dir / "victim", target);
  ASSERT_TRUE(write_record_file(target, "k = 2\n"));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(target));

  // The serialiser's failure ends the write before any file appears.
  auto bad = write_record_file(dir / "c/R.toml", [] { return Result<std::string>(fail("boom")); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RecordWriteError::Kind::Serialize);
  EXPECT_NE(bad.error().text().find("boom"), std::string::npos);
  EXPECT_TRUE(files_in(dir / "c").empty());
}

// The rename is the last step, so a target that cannot be replaced makes the write fail when the
// temporary file is already complete and has to be removed again.
TEST(WriteRecordFile, FailedRenameLeavesTargetAndNoTemporaryFile) {
  zvk_testing::TempDir dir;
  const std::string target = dir / "R.toml";
  std::filesystem::create_directory(target);  // rename of a file over a directory fails
  write_file(dir / "R.toml/inside", "x");
  auto r = write_record_file(target, "k = 1\n");
  ASSERT_FALSE(r);
  // There is no separate kind for a failed rename; it is reported as Write, and only the text
  // tells which step failed.
  EXPECT_EQ(r.error().kind, RecordWriteError::Kind::Write);
  // The text names the temporary, which carries the record's stem and the writer.
  EXPECT_TRUE(r.error().text().starts_with("Failed to rename '" + dir.path() + "/R.")) << r.error().text();
  EXPECT_NE(r.error().text().find("_ThreadId("), std::string::npos) << r.error().text();
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"R.toml"});
  EXPECT_EQ(read_file(dir / "R.toml/inside"), "x");
}

TEST(WriteRecordFile, DirectoryCreationFailure) {
  zvk_testing::TempDir dir;
  // A regular file stands where a parent directory is needed, so "sub" cannot be created below it.
  write_file(dir / "file", "x");
  auto r = write_record_file(dir / "file/sub/R.toml", "k = 1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecordWriteError::Kind::DirectoryCreation);
}

TEST(WriteRecordFile, CreatedDirectoriesAreNeverWiderThanTheirModes) {
  zvk_testing::TempDir dir;
  // With an empty umask the modes on disk are the ones the writer asked for; a umask of 022 would
  // turn a careless 0777 into 0755 and hide it. The umask belongs to the whole process, so it is
  // put back before the first assertion can leave the test.
  const mode_t old = ::umask(0);
  auto r = write_record_file(dir / "Library/Preferences/app/R.toml", "k = 1\n");
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(zvk_testing::file_mode(dir / "Library"), 0755u);
  EXPECT_EQ(zvk_testing::file_mode(dir / "Library/Preferences"), 0755u);
  // Only the directory that holds the record is private. The levels created above it get the
  // ordinary 0755.
  EXPECT_EQ(zvk_testing::file_mode(dir / "Library/Preferences/app"), 0700u);
  EXPECT_EQ(zvk_testing::file_mode(dir / "Library/Preferences/app/R.toml"), 0600u);
}

TEST(ConfigDebugString, MasksSecrets) {
  // The digit 9 occurs only in the key pair, so finding it anywhere in the output would mean that
  // key bytes were printed.
  Config c{"id1", "enc", "secretpw", "saltsalt", KeyPair{{9, 9}, {8}}, true, {{"k", true}}};
  std::string s = config_debug_string(c);
  EXPECT_NE(s.find("\"id1\""), std::string::npos);
  EXPECT_EQ(s.find("secretpw"), std::string::npos);
  EXPECT_EQ(s.find("saltsalt"), std::string::npos);
  EXPECT_EQ(s.find("9"), std::string::npos);
  EXPECT_TRUE(s.starts_with("Config"));
}

}  // namespace
}  // namespace zvk_common::config
