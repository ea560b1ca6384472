/*
 * Runs the record replacements and the trust-field functions inside temporary homes and compares
 * three things: the return value, the shared record in memory and the file on disk. Files are
 * deleted or inode numbers noted before a call, so that a store which should not happen shows up.
 * The shared records are first touched after the TempHome exists, and tests that need certain file
 * content write it before that first use. The last test leaves the Config2 lock poisoned.
 */
#include "libs/zvk_common/src/config/replace/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::config {
namespace {

using test::config2_path;
using test::config_path;
using zvk_testing::file_exists;
using zvk_testing::read_file;
using zvk_testing::TempHome;
using zvk_testing::write_file;

// Gives 0 when the file is missing, so two readings of an absent path would compare equal. It is
// called here only after the file is known to exist.
ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Builds the text alternative of the variant, the only kind that write_trust_fields accepts for
// the grants.
TomlValue text_value(std::string s) {
  TomlValue v;
  v.value = std::move(s);
  return v;
}

// Both halves have the lengths of a set KeyPair. Two pairs with different fill values differ in
// the secret and in the public half.
KeyPair key_pair(std::uint8_t fill) { return KeyPair{Bytes(64, fill), Bytes(32, fill)}; }

TEST(ReplaceConfig, EqualRecordsWriteNothingChangedOnesAreStored) {
  TempHome home;
  Config config = config_snapshot();  // first use generates and stores an id
  Config2 config2 = SHARED_CONFIG2().copy();
  // With both files gone, a file found later can only have been written by the calls that follow.
  std::filesystem::remove(config_path(home.path()));
  std::filesystem::remove(config2_path(home.path()));

  log::Capture capture;
  // The records were copied from the shared ones a moment ago, so they compare equal and must be
  // dropped without a file or even a log line.
  EXPECT_FALSE(replace_config(config));
  EXPECT_FALSE(replace_config2(config2));
  EXPECT_FALSE(file_exists(config_path(home.path())));
  EXPECT_FALSE(file_exists(config2_path(home.path())));
  EXPECT_TRUE(capture.records().empty());

  config.keys_confirmed["k"] = true;
  EXPECT_TRUE(replace_config(config));
  EXPECT_EQ(config_snapshot().keys_confirmed, config.keys_confirmed);
  // Read from the file that was deleted above, so success also shows that the store created it
  // again.
  auto stored = read_config_record(config_path(home.path()));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->keys_confirmed, config.keys_confirmed);

  config2.options["a"] = "b";
  config2.serial = 7;
  EXPECT_TRUE(replace_config2(config2));
  auto stored2 = read_config2_file(config2_path(home.path()));
  ASSERT_TRUE(stored2) << stored2.error().text();
  EXPECT_EQ(stored2->options, config2.options);
  EXPECT_EQ(stored2->serial, 7);
}

TEST(ReplaceConfig, KeyPairCacheFollowsTheStoredPair) {
  TempHome home;
  struct Case {
    const char* name;
    std::optional<KeyPair> cache_before;
    bool record_changes;
    bool cache_emptied;
  };
  // Each case gives the shared record a new key pair (fill value = case number + 1).
  const Case cases[] = {
      {"empty cache stays empty", std::nullopt, true, false},
      {"cache holding the new pair stays", key_pair(2), true, false},
      {"cache holding another pair is emptied", key_pair(99), true, true},
      {"unchanged record leaves any cache alone", key_pair(99), false, false},
  };
  // Goes up only in cases that change the record: the first three install fills 1, 2 and 3. The
  // second case therefore caches exactly the pair being installed, and the third caches 99 against
  // 3. The last case installs nothing, so its cached 99 survives although the shared pair is still
  // 3: replace_config returns before it looks at the cache.
  std::uint8_t fill = 0;
  for (const auto& c : cases) {
    Config record = config_snapshot();
    if (c.record_changes) record.key_pair = key_pair(++fill);
    KEY_PAIR_CACHE().with([&](auto& cache) { cache = c.cache_before; });

    log::Capture capture;
    EXPECT_EQ(replace_config(record), c.record_changes) << c.name;
    auto after = KEY_PAIR_CACHE().with([](auto& cache) { return cache; });
    EXPECT_EQ(after, c.cache_emptied ? std::nullopt : c.cache_before) << c.name;
    EXPECT_EQ(capture.count("key pair cache invalidated"), c.cache_emptied ? 1u : 0u) << c.name;
    EXPECT_EQ(config_snapshot().key_pair, record.key_pair) << c.name;
  }
}

TEST(TrustFields, ReadAndWrittenOnlyThroughTheirOwnOperations) {
  TempHome home;
  const std::string path = config2_path(home.path());
  std::filesystem::create_directories(test::config_dir(home.path()));
  // Written before SHARED_CONFIG2 is first used, so that its load picks up these values.
  write_file(path,
             "rendezvous_server = 'r.example'\nserial = 5\nunlock_pin = '1234'\n"
             "trusted_devices = 'legacy'\ntrusted_devices_v2 = 'g1'\n[options]\na = '1'\n");
  // First use seals the plain PIN into the file.
  ASSERT_EQ(SHARED_CONFIG2().copy().unlock_pin, "1234");
  // Kept to show later that write_trust_fields carries the sealed text over unchanged.
  const std::string sealed_pin = read_config2_file(path)->unlock_pin;
  ASSERT_NE(sealed_pin, "1234");

  auto grants = read_stored_trust_grants();
  ASSERT_TRUE(grants) << grants.error().text();
  EXPECT_EQ(grants->grants, "g1");
  EXPECT_EQ(grants->legacy, "legacy");

  // A synchronised record with other trust fields stores the file, whose
  // trust fields stay; the shared record holds the given ones.
  Config2 synced = SHARED_CONFIG2().copy();
  synced.trusted_devices = "l2";
  synced.trusted_devices_v2 = text_value("g2");
  EXPECT_TRUE(replace_config2(synced));
  EXPECT_EQ(read_stored_trust_grants()->grants, "g1");
  EXPECT_EQ(read_stored_trust_grants()->legacy, "legacy");
  EXPECT_EQ(SHARED_CONFIG2().copy().trusted_devices_v2, text_value("g2"));

  // write_trust_fields uses only the two trust fields of its record.
  Config2 trust;
  trust.trusted_devices = "l3";
  trust.trusted_devices_v2 = text_value("g3");
  // Differs from the 5 in the file. If the whole record were written, the serial check below would
  // find 99.
  trust.serial = 99;
  ASSERT_TRUE(write_trust_fields(trust));
  auto file = read_config2_file(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->trusted_devices, "l3");
  EXPECT_EQ(file->trusted_devices_v2, text_value("g3"));
  EXPECT_EQ(file->serial, 5);
  EXPECT_EQ(file->unlock_pin, sealed_pin);  // not sealed again
  EXPECT_EQ(file->options, (StringMap{{"a", "1"}}));
  auto shared = SHARED_CONFIG2().copy();
  EXPECT_EQ(shared.trusted_devices, "l3");
  EXPECT_EQ(shared.trusted_devices_v2, text_value("g3"));

  // The values the file already holds: nothing written, the shared record still set.
  synced.trusted_devices_v2 = text_value("other");
  ASSERT_TRUE(replace_config2(synced));
  // Taken after replace_config2, which stores the file itself. From here on only
  // write_trust_fields could replace it.
  const ino_t before = inode_of(path);
  ASSERT_TRUE(write_trust_fields(trust));
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(SHARED_CONFIG2().copy().trusted_devices_v2, text_value("g3"));
}

TEST(TrustFields, WithoutFileTheDefaultRecordIsWritten) {
  TempHome home;
  // A missing file is not an error for the strict load: it yields a record with empty trust
  // fields.
  auto grants = read_stored_trust_grants();
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->grants, "");
  EXPECT_EQ(grants->legacy, "");
  // Compares the whole result, so an error would fail this check as well as a true value.
  EXPECT_EQ(stored_trust_grants_present(), false);

  Config2 trust;
  trust.trusted_devices_v2 = text_value("sealed-grants");
  ASSERT_TRUE(write_trust_fields(trust));
  auto file = read_config2_file(config2_path(home.path()));
  ASSERT_TRUE(file) << file.error().text();
  Config2 want;
  want.trusted_devices_v2 = text_value("sealed-grants");
  // Comparing whole records shows that nothing but the grants differs from a default Config2.
  EXPECT_EQ(*file, want);
  EXPECT_EQ(stored_trust_grants_present(), true);
}

TEST(TrustFields, FileThatDoesNotParse) {
  TempHome home;
  const std::string path = config2_path(home.path());
  std::filesystem::create_directories(test::config_dir(home.path()));
  // Well-formed TOML, but socks is text where a table is needed, so the strict load refuses it.
  const std::string content = "socks = 'not a table'\n";
  write_file(path, content);

  Config2 trust;
  trust.trusted_devices_v2 = text_value("g");
  auto written = write_trust_fields(trust);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Invalid configuration file");
  // The refused file keeps its exact bytes, and the new grants do not reach memory either, since
  // the load fails before both steps.
  EXPECT_EQ(read_file(path), content);
  EXPECT_FALSE(SHARED_CONFIG2().copy().trusted_devices_v2.has_value());
  EXPECT_EQ(read_stored_trust_grants().error().text(), "Invalid configuration file");
  EXPECT_EQ(stored_trust_grants_present().error().text(), "Invalid configuration file");
}

TEST(TrustFields, GrantsFieldKinds) {
  struct Case {
    const char* v2_line;
    bool present;
    const char* grants;  // null: read fails with the grants-field error
  };
  // An absent field and an empty text look alike to both functions: not present, and empty grants.
  // The last three rows are where they part, because a number, an array and a table count as
  // present yet cannot be read as grants.
  const Case cases[] = {
      {"", false, ""},
      {"trusted_devices_v2 = ''\n", false, ""},
      {"trusted_devices_v2 = 'g'\n", true, "g"},
      {"trusted_devices_v2 = 5\n", true, nullptr},
      {"trusted_devices_v2 = [1, 2]\n", true, nullptr},
      {"[trusted_devices_v2]\nk = 'v'\n", true, nullptr},
  };
  for (const auto& c : cases) {
    TempHome home;
    std::filesystem::create_directories(test::config_dir(home.path()));
    // The tested line goes last because a [trusted_devices_v2] header opens a table that would
    // swallow any key written after it.
    write_file(config2_path(home.path()), std::string("trusted_devices = 'old'\n") + c.v2_line);
    auto present = stored_trust_grants_present();
    ASSERT_TRUE(present) << c.v2_line;
    EXPECT_EQ(*present, c.present) << c.v2_line;
    auto grants = read_stored_trust_grants();
    if (c.grants) {
      ASSERT_TRUE(grants) << c.v2_line;
      EXPECT_EQ(grants->grants, c.grants);
      EXPECT_EQ(grants->legacy, "old");
    } else {
      ASSERT_FALSE(grants) << c.v2_line;
      EXPECT_EQ(grants.error().text(), "Invalid trusted-device grants field");
    }
  }
}

// An exception that leaves the write callback poisons the lock. It is caught here so that the test
// can go on with the lock in that state.
void poison_config2() {
  try {
    SHARED_CONFIG2().write([](Config2&) { throw std::runtime_error("failed holder"); });
  } catch (const std::runtime_error&) {
  }
}

TEST(TrustFieldsDeathTest, NonTextGrantsAreRefusedBeforeTheLock) {
  // In this style the child process runs the test again from its start, so the poisoning above the
  // death check is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempHome home;
  poison_config2();
  // The poisoned lock aborts whoever takes it; the refusal must come first.
  Config2 table_grants;
  table_grants.trusted_devices_v2 = TomlValue{};
  table_grants.trusted_devices_v2->value = TomlValue::Table{{"k", text_value("v")}};
  auto refused = write_trust_fields(table_grants);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid trusted-device grants field");

  // Text passes the kind check, so this call gets as far as the lock and dies there.
  Config2 text_grants;
  text_grants.trusted_devices_v2 = text_value("g");
  EXPECT_DEATH(static_cast<void>(write_trust_fields(text_grants)), "SHARED_CONFIG2 lock is poisoned");
}

}  // namespace
}  // namespace zvk_common::config
