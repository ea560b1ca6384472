/*
 * Checks how option values travel through the override, stored and default layers. Tests fill the
 * process-wide maps, write through write_option and write_options or straight into SHARED_CONFIG2,
 * then compare read_option, effective_options and the Config2 file on disk. The remaining tests
 * pin the key tables and the bundle name, race readers against a writer, and use death tests to
 * show that a poisoned cell stops the look-ups that need it.
 */
#include "libs/zvk_common/src/config/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/locations/locations.h"

namespace zvk_common::config {
namespace {

// Replaces the whole map under its write lock, so keys from an earlier call are gone afterwards.
void set_map(OptionMap& m, StringMap values) {
  m.write([&](StringMap& v) { v = std::move(values); });
}


// `path` is computed from `home`, so `home` must stay declared first. stored() reads the file
// rather than the cell, which proves that a write reached the disk.
struct OptionsTest : ::testing::Test {
  zvk_testing::TempHome home;
  std::string path = test::config2_path(home.path());
  StringMap stored() { return read_config2_file(path).value().options; }
  // Replaces the file with a marker so that a later store is visible.
  void mark() { zvk_testing::write_file(path, "serial = 77\n", 0600); }
  // A store would write the in-memory record over the marker, so serial 77 survives only if
  // nothing was stored in between.
  bool marked() { return read_config2_file(path).value().serial == 77; }
};

TEST_F(OptionsTest, LayerOrderOverrideStoredDefault) {
  // The empty override is deliberate: a layer wins by holding the key, not by holding a non-empty
  // value, so "empty-over" reads as "" despite the default "def".
  set_map(OVERRIDE_OPTION_MAP(), {{"o", "over"}, {"empty-over", ""}});
  set_map(DEFAULT_OPTION_MAP(), {{"o", "def"}, {"s", "def"}, {"d", "def"}, {"empty-over", "def"}});
  write_options({{"s", "stored"}, {"empty-over", "x"}, {"only-stored", "v"}});
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"o", "over"}, {"s", "stored"}, {"d", "def"}, {"empty-over", ""}, {"only-stored", "v"}, {"none", ""}};
  auto all = effective_options();
  for (const auto& c : cases) {
    EXPECT_EQ(read_option(c.key), c.want) << c.key;
    // effective_options leaves out a key that no layer holds, while read_option returns empty text
    // for it. The fallback makes the two comparable, and the check on "none" after the loop pins
    // the absence itself.
    auto it = all.find(c.key);
    EXPECT_EQ(it == all.end() ? std::string() : it->second, c.want) << c.key;
  }
  EXPECT_FALSE(all.contains("none"));

  // A key in every layer, the stored one put there behind the write rules'
  // back (an older file may hold it): the override still wins.
  SHARED_CONFIG2().write([](Config2& c) { c.options["o"] = "stored"; });
  EXPECT_EQ(read_option("o"), "over");
  EXPECT_EQ(effective_options().at("o"), "over");
}

TEST_F(OptionsTest, WriteOptionRules) {
  set_map(OVERRIDE_OPTION_MAP(), {{"forced", "F"}});
  set_map(DEFAULT_OPTION_MAP(), {{"dflt", "D"}});

  write_option("a", "1");
  EXPECT_EQ(stored(), (StringMap{{"a", "1"}}));

  // The same value again stores nothing.
  mark();
  // Changing the cell directly does not touch the file, so the marker is still there when
  // write_option compares "1" with the value in memory.
  SHARED_CONFIG2().write([](Config2& c) { c.options = {{"a", "1"}}; });
  write_option("a", "1");
  EXPECT_TRUE(marked());

  // Empty removes; the default's value removes and reads from the default.
  write_option("dflt", "X");
  // "X" differs from the default "D" and is therefore stored; writing "D" next drops the entry,
  // and the read falls through to the default layer.
  EXPECT_EQ(stored().at("dflt"), "X");
  write_option("dflt", "D");
  EXPECT_FALSE(stored().contains("dflt"));
  EXPECT_EQ(read_option("dflt"), "D");
  write_option("a", "");
  EXPECT_FALSE(stored().contains("a"));

  // An overridden key is never stored, and an old stored entry goes.
  SHARED_CONFIG2().write([](Config2& c) { c.options["forced"] = "old"; });
  write_option("forced", "new");
  // The old entry was planted in memory only, so the cell is inspected here and not the file.
  EXPECT_FALSE(SHARED_CONFIG2().copy().options.contains("forced"));
  EXPECT_EQ(read_option("forced"), "F");

  // Removing an absent key stores nothing.
  mark();
  write_option("never", "");
  EXPECT_TRUE(marked());
}

TEST_F(OptionsTest, WriteOptionsFiltersAndSkipsUnchanged) {
  set_map(OVERRIDE_OPTION_MAP(), {{"forced", "F"}});
  set_map(DEFAULT_OPTION_MAP(), {{"dflt", "D"}, {"e", "E"}});
  // One entry for each outcome: "forced" is dropped for its override, "dflt" for equalling its
  // default, and "k" is kept. "e" is kept although empty, because "" differs from its default "E"
  // and has to hide it; write_option, by contrast, treats empty as removal.
  write_options({{"forced", "x"}, {"dflt", "D"}, {"e", ""}, {"k", "v"}});
  EXPECT_EQ(stored(), (StringMap{{"e", ""}, {"k", "v"}}));
  EXPECT_EQ(read_option("e"), "");

  mark();
  // "dflt" is filtered out before the comparison, so what remains equals the stored table and no
  // store follows.
  write_options({{"e", ""}, {"k", "v"}, {"dflt", "D"}});
  EXPECT_TRUE(marked());
}

TEST_F(OptionsTest, NoCustomClientMeansStoredOrEmpty) {
  write_option("x", "1");
  EXPECT_EQ(read_option("x"), "1");
  EXPECT_EQ(read_option("y"), "");
  // Only the default layer counts: "x" is stored as "1" but has no default. An absent default does
  // not equal "" either, whereas a default that is present and empty does.
  EXPECT_FALSE(default_setting_equals("x", "1"));
  EXPECT_FALSE(default_setting_equals("absent", ""));
  set_map(DEFAULT_OPTION_MAP(), {{"k", ""}});
  EXPECT_TRUE(default_setting_equals("k", ""));
}

TEST(OptionHelpers, RemoveEntryAndBuiltinSwitch) {
  StringMap m{{"a", "1"}};
  // The first removal hands back the removed value; the second finds no entry and returns nullopt,
  // which keeps "absent" apart from "empty".
  EXPECT_EQ(remove_option_entry(m, "a"), "1");
  EXPECT_EQ(remove_option_entry(m, "a"), std::nullopt);
  set_map(BUILTIN_OPTION_MAP(), {{"on", "Y"}, {"lower", "y"}, {"yes", "Yes"}});
  EXPECT_TRUE(builtin_option_on("on"));
  EXPECT_FALSE(builtin_option_on("lower"));
  EXPECT_FALSE(builtin_option_on("yes"));
  EXPECT_FALSE(builtin_option_on("absent"));
}

TEST(KeyTables, ShapeOfTheFourTables) {
  // A set drops duplicates, so a size equal to the array's length proves that each key in the
  // table is distinct.
  auto unique = [](const auto& table) { return std::set<std::string_view>(table.begin(), table.end()).size(); };
  EXPECT_EQ(unique(DISPLAY_SETTING_KEYS), 29u);
  EXPECT_EQ(unique(LOCAL_SETTING_KEYS), 49u);
  EXPECT_EQ(unique(SERVER_SETTING_KEYS), 62u);
  EXPECT_EQ(unique(BUILTIN_SETTING_KEYS), 35u);
  auto has_underscore = [](std::string_view k) { return k.find('_') != std::string_view::npos; };
  for (auto tbl : {std::vector<std::string_view>(LOCAL_SETTING_KEYS.begin(), LOCAL_SETTING_KEYS.end()),
                   std::vector<std::string_view>(SERVER_SETTING_KEYS.begin(), SERVER_SETTING_KEYS.end()),
                   std::vector<std::string_view>(BUILTIN_SETTING_KEYS.begin(), BUILTIN_SETTING_KEYS.end())})
    for (auto k : tbl) EXPECT_FALSE(has_underscore(k)) << k;
  // touch-mode is the one key of two tables.
  std::multiset<std::string_view> all;
  for (auto k : DISPLAY_SETTING_KEYS) all.insert(k);
  for (auto k : LOCAL_SETTING_KEYS) all.insert(k);
  for (auto k : SERVER_SETTING_KEYS) all.insert(k);
  for (auto k : BUILTIN_SETTING_KEYS) all.insert(k);
  for (auto k : all) {
    if (k != "touch-mode") {
      EXPECT_EQ(all.count(k), 1u) << k;
    }
  }
  EXPECT_EQ(all.count("touch-mode"), 2u);
}

TEST(BundleName, StockNameWhateverTheAppName) {
  app_name().write([](std::string& n) { n = "Acme"; });
  EXPECT_EQ(app_bundle_name(), "Pelmora");
}

// Options generation g: every key holds the same text, so a table mixed from
// two writes shows two texts.
std::string key_of(int k) { return std::string("k").append(std::to_string(k)); }

// For example, generation(3, 2) gives k0 = "g3" and k1 = "g3".
StringMap generation(int g, int keys) {
  StringMap m;
  for (int k = 0; k < keys; ++k) m[key_of(k)] = std::string("g").append(std::to_string(g));
  return m;
}

// One writer replaces the 40-key table 3000 times while three readers take snapshots. Each
// snapshot must show a single generation, and the generations a reader sees must not go back.
TEST(OptionSnapshot, ReadersRacingWritersSeeOneWholeGeneration) {
  zvk_testing::TempHome home;
  set_map(DEFAULT_OPTION_MAP(), {{"d", "def"}});
  SHARED_CONFIG2().write([](Config2& c) { c.options = generation(0, 40); });
  std::atomic<bool> done{false};
  // Starts at -1 so that generation 0, stored before the threads start, passes the floor check.
  std::atomic<int> last{-1};
  std::thread writer([&] {
    for (int g = 1; g <= 3000; ++g) {
      SHARED_CONFIG2().write([&](Config2& c) { c.options = generation(g, 40); });
      // A write of another cell in between: a snapshot must carry the
      // stored table whole whatever the other tables do.
      set_map(OVERRIDE_OPTION_MAP(), {{"o", std::to_string(g)}});
      // Published only after the write has finished. The release pairs with the readers' acquire,
      // so a reader that loads g here must then find generation g or a later one.
      last.store(g, std::memory_order_release);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> mixed{0}, backwards{0}, reads{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int seen = 0;
      while (!done.load()) {
        const int floor = last.load(std::memory_order_acquire);
        auto all = effective_options();
        std::set<std::string> texts;
        for (int k = 0; k < 40; ++k) texts.insert(all.at(key_of(k)));
        if (texts.size() != 1 || all.at("d") != "def") ++mixed;
        // Drops the leading "g", so "g17" becomes 17.
        const int g = std::stoi(texts.begin()->substr(1));
        // A write that had finished before the read began is always seen.
        if (g < floor || g < seen) ++backwards;
        seen = g;
        // This read comes after the snapshot, so it may be newer than g but not older.
        const std::string one = read_option("k7");
        if (one.empty() || std::stoi(one.substr(1)) < g) ++backwards;
        ++reads;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_option("k39"), "g3000");
  EXPECT_EQ(read_option("o"), "3000");
  EXPECT_EQ(effective_options().at("o"), "3000");
}

// Each write is followed at once by a read on the same thread, so a look-up that served an
// outdated copy of any of these three cells would fail here.
TEST(OptionSnapshot, WritesAreSeenAtOnceByTheWritingThread) {
  zvk_testing::TempHome home;
  for (int i = 0; i < 200; ++i) {
    const std::string v = std::to_string(i);
    SHARED_CONFIG2().write([&](Config2& c) { c.options["s"] = v; });
    set_map(DEFAULT_OPTION_MAP(), {{"d", v}});
    set_map(BUILTIN_OPTION_MAP(), {{"b", v}});
    ASSERT_EQ(read_option("s"), v);
    ASSERT_EQ(read_option("d"), v);
    ASSERT_EQ(builtin_option_value("b"), v);
  }
}

// An exception leaving the write callback is what poisons the cell. It is swallowed here so that
// the process lives on until the next access.
void poison(auto& cell) {
  try {
    cell.write([](auto&) { throw std::runtime_error("failed holder"); });
  } catch (const std::runtime_error&) {
  }
}

TEST(OptionSnapshotDeathTest, PoisonedCellsStopTheirReaders) {
  // The threadsafe style runs each death test in a freshly started process, which matters because
  // other tests in this binary start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zvk_testing::TempHome home;
  write_option("x", "1");
  EXPECT_DEATH(
      {
        poison(SHARED_CONFIG2());
        static_cast<void>(read_option("x"));
      },
      "SHARED_CONFIG2 lock is poisoned");
  // The poisoning above happened in the child process, so SHARED_CONFIG2 still works here and the
  // override map is what stops the read.
  EXPECT_DEATH(
      {
        poison(OVERRIDE_OPTION_MAP());
        static_cast<void>(effective_options());
      },
      "OVERRIDE_OPTION_MAP lock is poisoned");
  // A poisoned builtin map stops only the builtin look-ups.
  poison(BUILTIN_OPTION_MAP());
  // The builtin map was poisoned in the test process itself, so this line shows that read_option
  // does not touch it.
  EXPECT_EQ(read_option("x"), "1");
  EXPECT_DEATH(static_cast<void>(builtin_option_on("x")), "BUILTIN_OPTION_MAP lock is poisoned");
}

}  // namespace
}  // namespace zvk_common::config
