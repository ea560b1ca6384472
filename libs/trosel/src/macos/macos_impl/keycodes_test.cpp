/*
 * Checks the key-code tables entry by entry, then the character look-up against fake input sources
 * that a test installs before the call. The look-up reads whichever source is current at that
 * moment, so the order of set_current_source and keycode_of_char matters throughout. An injector
 * carries the stored maps and the last layout from call to call: tests of single look-ups take a
 * new one per case, tests of reuse keep one across source changes. The test control also counts
 * translations, which shows when a map is built, and source references still held, which must be
 * back at zero after a call.
 */
#include "libs/trosel/src/macos/macos_impl/keycodes.h"

#include <gtest/gtest.h>

#include <map>

#include "libs/platform/apple/events/object.h"
#include "libs/platform/apple/text_input/layout.h"
#include "libs/testing/apple/text_input_control.h"
#include "libs/trosel/src/macos/macos_impl/injector.h"
#include "libs/zvk_common/src/log/log.h"

namespace trosel::macos::macos_impl {
namespace {

// `s` with its byte at `i` changed to '#'.
std::string set_byte(std::string s, std::size_t i) {
  // i must be below s.size(), and the byte there must not be '#' already, or the result equals the
  // input and a case meant to differ does not.
  s[i] = '#';
  return s;
}

using namespace zvk_testing::apple;
using zvk_common::ipc_data::InputKey;
using zvk_common::ipc_data::InputKeyKind;

InputKeyKind kind_named(std::string_view name) {
  for (std::size_t i = 0; i < zvk_common::ipc_data::kInputKeyCount; ++i)
    if (zvk_common::ipc_data::input_key_name(i) == name) return static_cast<InputKeyKind>(i);
  ADD_FAILURE() << "no key " << name;
  // Layout has the value 80, one past the end of the table, so an unknown name gets kNoKeyCode.
  // Among the keys expected to have no code that would pass, and the failure added above is what
  // reports it.
  return InputKeyKind::Layout;
}

TEST(NamedKeyCodes, EveryNamedKeyHasItsMacCode) {
  // Keyed by name, while the table under test goes by position: an entry inserted or dropped there
  // shifts the codes after it, and the mismatch is reported here under the names it hits.
  const std::map<std::string_view, std::uint16_t> codes = {
      {"Alt", 58},        {"Backspace", 51},   {"CapsLock", 57},    {"Command", 55},   {"Control", 59},
      {"Delete", 117},    {"DownArrow", 125},  {"End", 119},        {"Escape", 53},    {"F1", 122},
      {"F10", 109},       {"F11", 103},        {"F12", 111},        {"F2", 120},       {"F3", 99},
      {"F4", 118},        {"F5", 96},          {"F6", 97},          {"F7", 98},        {"F8", 100},
      {"F9", 101},        {"Home", 115},       {"LeftArrow", 123},  {"Meta", 55},      {"Option", 58},
      {"PageDown", 121},  {"PageUp", 116},     {"Return", 36},      {"RightArrow", 124}, {"Shift", 56},
      {"Space", 49},      {"Super", 55},       {"Tab", 48},         {"UpArrow", 126},  {"Windows", 55},
      {"Numpad0", 82},    {"Numpad1", 83},     {"Numpad2", 84},     {"Numpad3", 85},   {"Numpad4", 86},
      {"Numpad5", 87},    {"Numpad6", 88},     {"Numpad7", 89},     {"Numpad8", 91},   {"Numpad9", 92},
      {"Clear", 71},      {"Snapshot", 105},   {"Help", 114},       {"VolumeUp", 73},  {"VolumeDown", 72},
      {"Mute", 74},       {"NumLock", 71},     {"RWin", 54},        {"Multiply", 67},  {"Add", 69},
      {"Subtract", 78},   {"Decimal", 65},     {"Divide", 75},      {"Equals", 81},    {"NumpadEnter", 76},
      {"RightShift", 60}, {"RightControl", 62}, {"RightAlt", 61},
  };
  const char* none[] = {"Cancel", "Pause",  "Kana",  "Hangul",  "Junja",     "Final",  "Hanja", "Kanji", "Convert",
                        "Select", "Print", "Execute", "Insert", "Sleep", "Separator", "Scroll", "Apps"};
  // 63 keys with a code and 17 without make up the 80 entries of kNamedKeyCodes; a name dropped
  // from either list breaks the sum.
  EXPECT_EQ(codes.size() + std::size(none), 80u);
  for (const auto& [name, code] : codes) EXPECT_EQ(keycode_of_named_key(kind_named(name)), code) << name;
  for (const char* name : none) EXPECT_EQ(keycode_of_named_key(kind_named(name)), kNoKeyCode) << name;
}

TEST(UsCharKeycodes, TableCoversApostropheToSmallZ) {
  const std::map<char32_t, std::uint16_t> listed = {
      {'\'', 39}, {',', 43}, {'-', 27}, {'.', 47}, {'/', 44}, {';', 41}, {'=', 24}, {'[', 33}, {'\\', 42},
      {']', 30},  {'`', 50}, {'0', 29}, {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'5', 23}, {'6', 22},
      {'7', 26},  {'8', 28}, {'9', 25}, {'a', 0},  {'b', 11}, {'c', 8},  {'d', 2},  {'e', 14}, {'f', 3},
      {'g', 5},   {'h', 4},  {'i', 34}, {'j', 38}, {'k', 40}, {'l', 37}, {'m', 46}, {'n', 45}, {'o', 31},
      {'p', 35},  {'q', 12}, {'r', 15}, {'s', 1},  {'t', 17}, {'u', 32}, {'v', 9},  {'w', 13}, {'x', 7},
      {'y', 16},  {'z', 6},
  };
  // Runs past both ends of the table: 38 and 123 are the nearest code points outside it. Gaps
  // inside it, such as ':' or 'A', must give kNoKeyCode as well.
  for (char32_t c = 0; c < 200; ++c) {
    auto it = listed.find(c);
    EXPECT_EQ(us_char_keycode(c), it == listed.end() ? kNoKeyCode : it->second) << static_cast<int>(c);
  }
}

struct KeyCase {
  const char* layout;  // "us" or "azerty"
  InputKey key;
  std::uint16_t code;
};

TEST(KeycodeOfKey, KeysAndCharactersOnEachLayout) {
  // Digits and '=' are answered before any layout is read, hence 18 and 24 on AZERTY. 'A' is in
  // neither the unmodified US map nor the US table, so it has no code, while '*' and '+' are
  // missing from the table but found through the layout on 67 and 69. A raw code is passed on as
  // it is, even 300, which is above the 0 to 127 that a layout map holds.
  const KeyCase cases[] = {
      {"azerty", InputKey::character('1'), 18},
      {"azerty", InputKey::character('='), 24},  // the layout has '=' on 44
      {"azerty", InputKey::character('a'), 12},
      {"us", InputKey::character('a'), 0},
      {"us", InputKey::character('A'), kNoKeyCode},
      {"us", InputKey::named(InputKeyKind::Insert), kNoKeyCode},
      {"us", InputKey::raw_code(300), 300},
      {"us", InputKey::named(InputKeyKind::Help), 114},
      {"us", InputKey::named(InputKeyKind::Command), 55},
      {"us", InputKey::named(InputKeyKind::Meta), 55},
      {"us", InputKey::named(InputKeyKind::Super), 55},
      {"us", InputKey::named(InputKeyKind::Windows), 55},
      {"us", InputKey::character('*'), 67},
      {"us", InputKey::character('+'), 69},
      {"azerty", InputKey::character(U'é'), 19},
      {"us", InputKey::character(U'é'), kNoKeyCode},
      {"azerty", InputKey::character(U'î'), 34},  // the dead circumflex before key 34
      {"azerty", InputKey::character('q'), 0},
      {"us", InputKey::character(U'\U0001F600'), kNoKeyCode},
  };
  for (const auto& c : cases) {
    set_current_source(std::string_view(c.layout) == "us" ? us_source() : azerty_source());
    // New for each case, so that no map or last layout from the case before can answer this one.
    MacInputInjector injector;
    EXPECT_EQ(keycode_of_key(injector, c.key), c.code)
        << c.layout << " kind " << static_cast<int>(c.key.kind) << " char " << static_cast<int>(c.key.layout);
    // keycode_of_char owns the reference it gets from a copy function; a path that returned
    // without releasing it would leave this count above zero.
    EXPECT_EQ(outstanding_source_references(), 0);
  }
  EXPECT_EQ(outstanding_source_references(), 0);
}

TEST(KeycodeOfChar, SourcesWithoutUsableLayoutFallBackToTheUsTable) {
  auto azerty = azerty_source();
  // AZERTY data under a chosen identifier: when 'a' then gives 0, the identifier was the reason
  // and not the data.
  auto with_id = [&](std::string id) { return SourceSpec{azerty.layout_data, std::move(id)}; };
  struct Case {
    const char* what;
    std::optional<SourceSpec> keyboard, layout, ascii;
    std::uint16_t a;  // code of 'a': 12 through AZERTY, 0 from the US table
  };
  // The search stops at the first source that has layout data. If that source then proves
  // unusable, the AZERTY sources after it are not tried and 'a' comes from the US table. The
  // length limit follows from the 255-byte buffer: 254 bytes and their NUL fit, 255 bytes and a
  // NUL do not.
  const Case cases[] = {
      {"no sources", std::nullopt, std::nullopt, std::nullopt, 0},
      {"no layout data anywhere", SourceSpec{std::nullopt, "k"}, SourceSpec{std::nullopt, "l"},
       SourceSpec{std::nullopt, "a"}, 0},
      {"third source has it", std::nullopt, SourceSpec{std::nullopt, "l"}, azerty, 12},
      {"second source has it", SourceSpec{std::nullopt, "k"}, azerty, std::nullopt, 12},
      {"254-byte identifier", with_id(std::string(254, 'i')), std::nullopt, std::nullopt, 12},
      {"255-byte identifier", with_id(std::string(255, 'i')), azerty, azerty, 0},
      {"identifier not UTF-8", with_id("fr\xC3"), azerty, azerty, 0},
      {"no identifier", SourceSpec{azerty.layout_data, std::nullopt}, azerty, azerty, 0},
      {"empty layout data", SourceSpec{std::vector<std::uint8_t>{}, "e"}, azerty, azerty, 0},
  };
  for (const auto& c : cases) {
    set_current_sources(c.keyboard, c.layout, c.ascii);
    MacInputInjector injector;
    EXPECT_EQ(keycode_of_char(injector, 'a'), c.a) << c.what;
    EXPECT_EQ(outstanding_source_references(), 0) << c.what;
  }
}

TEST(KeycodeOfChar, IdentifierIsCutAtItsFirstNul) {
  // The explicit length 7 keeps the NUL and the tail (2 + 1 + 4 bytes). Built from the literal
  // alone, the string would end at "fr" and the cut would not be exercised.
  set_current_source(SourceSpec{azerty_source().layout_data, std::string("fr\0tail", 7)});
  MacInputInjector injector;
  EXPECT_EQ(keycode_of_char(injector, 'a'), 12);
  // ASSERT rather than EXPECT, because begin() of an empty map must not be dereferenced on the
  // next line.
  ASSERT_EQ(injector.layout_keymaps.size(), 1u);
  EXPECT_EQ(injector.layout_keymaps.begin()->first, "fr");
}

TEST(KeycodeOfChar, IdentifiersCloseToTheLastOneAreReadAfresh) {
  // The last layout types 'a' with key 12; every other source here has US
  // data, which types it with key 0, so a map reused by mistake shows.
  const auto azerty = azerty_source().layout_data;
  const auto us = us_source().layout_data;
  // id makes the second source's identifier out of the last one, a is the code expected for 'a'
  // from that second source, and new_maps is how many maps the second call adds.
  struct Case {
    const char* what;
    std::string (*id)(std::string last);
    std::uint16_t a;
    std::size_t new_maps;
  };
  // The longer identifier is told apart by the missing NUL at the old length, the shorter one by
  // the comparison, where its NUL meets the last byte. The one that is not UTF-8 is dropped before
  // a map is built, so its 0 comes from the US table and no map is added; the other zeros are read
  // from a newly built map.
  const Case cases[] = {
      {"same bytes", [](std::string l) { return l; }, 12, 0},
      {"same up to a NUL", [](std::string l) { return l.append("\0tail", 5); }, 12, 0},
      {"first byte differs", [](std::string l) { return set_byte(l, 0); }, 0, 1},
      {"middle byte differs", [](std::string l) { return set_byte(l, l.size() / 2); }, 0, 1},
      {"last byte differs", [](std::string l) { return set_byte(l, l.size() - 1); }, 0, 1},
      {"one byte longer", [](std::string l) { return l.append("x"); }, 0, 1},
      {"one byte shorter", [](std::string l) { return l.substr(0, l.size() - 1); }, 0, 1},
      {"longer and not UTF-8", [](std::string l) { return l.append("\xC3"); }, 0, 0},
  };
  // Shorter than a word, one word, and words with a tail.
  for (std::string last : {std::string("fr"), std::string("abcdefgh"), std::string(platform::apple::text_input::kAzertyLayoutId)}) {
    // The three lengths take same_bytes through its byte loop alone (2 bytes), its word loop alone
    // (8 bytes) and both (26 bytes: three words and a tail of 2).
    for (const auto& c : cases) {
      MacInputInjector injector;
      set_current_source(SourceSpec{azerty, last});
      // This call makes `last` the last layout, which the next call compares against. If it fails,
      // the rest of the case says nothing, so the test ends here.
      ASSERT_EQ(keycode_of_char(injector, 'a'), 12) << last;
      set_current_source(SourceSpec{us, c.id(last)});
      EXPECT_EQ(keycode_of_char(injector, 'a'), c.a) << last << ": " << c.what;
      EXPECT_EQ(injector.layout_keymaps.size(), 1 + c.new_maps) << last << ": " << c.what;
      EXPECT_EQ(outstanding_source_references(), 0) << last << ": " << c.what;
    }
  }
}

TEST(KeycodeOfChar, OneMapPerIdentifierBuiltOnceAndKept) {
  zvk_common::log::Capture capture;
  set_current_source(azerty_source());
  MacInputInjector injector;
  auto before = translation_count();
  EXPECT_EQ(keycode_of_char(injector, 'a'), 12);
  // One translation for each key code from 0 to 127. The look-up of 'z' below must leave the
  // difference at 128, since it finds the layout already mapped.
  EXPECT_EQ(translation_count() - before, 128u);
  EXPECT_EQ(keycode_of_char(injector, 'z'), 13);
  EXPECT_EQ(translation_count() - before, 128u);
  EXPECT_EQ(capture.count("Create keyboard map for com.apple.keylayout.French"), 1u);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, zvk_common::log::Level::Info);
  EXPECT_EQ(records[0].target, "trosel::macos::macos_impl");

  // New layout data under the same identifier: the first map stays.
  set_current_source(SourceSpec{us_source().layout_data, std::string(platform::apple::text_input::kAzertyLayoutId)});
  // Maps are found by identifier alone and the layout data is not compared, so 'a' stays on 12
  // although the new data has it on 0.
  EXPECT_EQ(keycode_of_char(injector, 'a'), 12);
  // Another identifier gets its own map; switching back reuses the first.
  set_current_source(us_source());
  EXPECT_EQ(keycode_of_char(injector, 'a'), 0);
  set_current_source(azerty_source());
  EXPECT_EQ(keycode_of_char(injector, 'a'), 12);
  // Four sources were installed but only two identifiers seen, so two maps were built.
  EXPECT_EQ(capture.count("Create keyboard map for "), 2u);
  EXPECT_EQ(injector.layout_keymaps.size(), 2u);
}

TEST(KeycodeOfChar, EachCallUsesTheMapOfTheLayoutItReads) {
  namespace ti = platform::apple::text_input;
  zvk_common::log::Capture capture;
  ti::LayoutSpec euro;
  euro.keys[14] = u"\u20AC";  // above the code points a map keeps in a flat table
  euro.keys[20] = u"\u00E9";
  const SourceSpec euro_source{ti::encode_layout(euro), std::string("euro")};

  MacInputInjector injector;
  set_current_source(azerty_source());
  EXPECT_EQ(keycode_of_char(injector, 'a'), 12);
  // U+00E9 is 233, below 256, so it is read from the flat table. That table is refilled when the
  // layout changes: 19 here, 20 on the next source, 19 again after the return.
  EXPECT_EQ(keycode_of_char(injector, U'\u00E9'), 19);
  set_current_source(euro_source);
  EXPECT_EQ(keycode_of_char(injector, U'\u20AC'), 14);
  EXPECT_EQ(keycode_of_char(injector, U'\u00E9'), 20);
  EXPECT_EQ(keycode_of_char(injector, 'a'), 0);  // not on this layout: the US table
  set_current_source(azerty_source());
  // Neither AZERTY nor the US table, which ends at 122, has this character; 14 here would mean a
  // code carried over from the layout before.
  EXPECT_EQ(keycode_of_char(injector, U'\u20AC'), kNoKeyCode);
  EXPECT_EQ(keycode_of_char(injector, U'\u00E9'), 19);
  // A source without a usable identifier in between changes no map.
  set_current_source(SourceSpec{euro_source.layout_data, std::string("fr\xC3")});
  // The data has this character on key 20, but the source is turned down for its identifier and
  // the US table has nothing above 122. The last layout is still AZERTY afterwards.
  EXPECT_EQ(keycode_of_char(injector, U'\u00E9'), kNoKeyCode);
  set_current_source(euro_source);
  EXPECT_EQ(keycode_of_char(injector, U'\u20AC'), 14);

  // The maps move with the injector.
  MacInputInjector moved(std::move(injector));
  // The euro source is still current and was the last one used, so this look-up checks that
  // last_layout and the maps still belong together after the move.
  EXPECT_EQ(keycode_of_char(moved, U'\u20AC'), 14);
  set_current_source(azerty_source());
  EXPECT_EQ(keycode_of_char(moved, 'a'), 12);
  // Two builds in the whole test: none for the unusable identifier, for the returns to a known
  // layout or after the move.
  EXPECT_EQ(capture.count("Create keyboard map for "), 2u);
  EXPECT_EQ(moved.layout_keymaps.size(), 2u);
  EXPECT_EQ(outstanding_source_references(), 0);
}

TEST(KeyboardMapForLayout, LaterKeysWinAndDeadKeyStateReachesTheNextKey) {
  namespace ti = platform::apple::text_input;
  auto us = ti::encode_layout(ti::us_layout_spec());
  auto map = keyboard_map_for_layout("us", us.data(), us.size());
  EXPECT_EQ(map.at('1'), 83);  // the keypad's one comes later than key 18
  EXPECT_EQ(map.at('*'), 67);
  EXPECT_EQ(map.at('a'), 0);
  // The translation is asked for no modifier, so characters that need Shift are absent.
  EXPECT_FALSE(map.contains('A'));

  auto fr = ti::encode_layout(ti::azerty_layout_spec());
  auto fmap = keyboard_map_for_layout("fr", fr.data(), fr.size());
  EXPECT_EQ(fmap.at(U'î'), 34);
  EXPECT_FALSE(fmap.contains('i'));  // key 34 composed with the circumflex before it
  // Key 34 uses up the dead-key state, so key 35 right after it gives a plain 'p'.
  EXPECT_EQ(fmap.at('p'), 35);

  ti::LayoutSpec odd;
  odd.keys[3] = u"\xD800";          // unpaired surrogate: left out
  odd.keys[4] = u"\U0001F600x";     // a pair, then more: its first scalar
  odd.keys[5] = u"\U0001F600";      // same character on a later key wins
  auto obytes = ti::encode_layout(odd);
  auto omap = keyboard_map_for_layout("odd", obytes.data(), obytes.size());
  // Key 3 gives nothing and keys 4 and 5 give the same character, so one entry remains; the 'x'
  // behind the pair on key 4 gets none of its own.
  EXPECT_EQ(omap.size(), 1u);
  EXPECT_EQ(omap.at(U'\U0001F600'), 5);

  std::uint8_t junk[] = {1, 2, 3};
  // Bytes that are no layout yield no character for any key code, and the outcome is an empty map
  // rather than an error.
  EXPECT_TRUE(keyboard_map_for_layout("junk", junk, sizeof junk).empty());
}

}  // namespace
}  // namespace trosel::macos::macos_impl
