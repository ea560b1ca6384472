/*
 * Checks key translation and the current input sources from the outside. The KeyTranslate tests
 * encode a layout, pass its bytes to key_translate and compare the units and the dead-key state
 * that come back. The InputSources tests mostly work on the process-wide sources: they replace
 * them through the test controls, copy them and count references. Since that state outlives a
 * test, the check for the initial US source has to run before anything replaces it.
 */
#include "libs/platform/apple/text_input/text_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/platform/apple/text_input/layout.h"
#include "libs/testing/apple/text_input_control.h"

namespace platform::apple::text_input {
namespace {

using namespace zvk_testing::apple;

// What one key types with the given dead-key state; the state is updated.
std::u16string type_key(const std::vector<std::uint8_t>& layout, std::uint16_t code, std::uint32_t& state,
                        std::uint32_t modifiers = 0) {
  char16_t buf[4] = {};
  // 99 cannot come from a four-unit buffer, so a length left unwritten does not pass for a result.
  std::size_t len = 99;
  EXPECT_EQ(key_translate(layout.data(), layout.size(), code, kKeyActionDisplay, modifiers, keyboard_type(),
                          0x80000000u, &state, 4, &len, buf),
            kTranslateOk);
  return std::u16string(buf, len);
}

TEST(KeyTranslate, FixturesTypeWhatTheirLayoutsHave) {
  auto us = encode_layout(us_layout_spec());
  auto fr = encode_layout(azerty_layout_spec());
  struct Case {
    const std::vector<std::uint8_t>* layout;
    std::uint16_t code;
    std::u16string typed;
  };
  // The same code gives different letters per layout: 12 is q in US and a in French. Codes 122 and
  // 127 have records with no units, which translate to an empty string and still return
  // kTranslateOk.
  const Case cases[] = {
      {&us, 0, u"a"},  {&us, 12, u"q"}, {&us, 18, u"1"}, {&us, 24, u"="},  {&us, 67, u"*"},
      {&us, 69, u"+"}, {&us, 83, u"1"}, {&us, 36, u"\r"}, {&us, 122, u""}, {&us, 127, u""},
      {&fr, 12, u"a"}, {&fr, 0, u"q"},  {&fr, 19, u"é"}, {&fr, 44, u"="},  {&fr, 18, u"&"},
  };
  for (const auto& c : cases) {
    // Starts from zero for each case, so no earlier key can select a composition.
    std::uint32_t state = 0;
    EXPECT_EQ(type_key(*c.layout, c.code, state), c.typed) << c.code;
  }
  std::uint32_t state = 0;
  // Key 0 types "a" without modifiers; any non-zero modifier state returns before the key record
  // is looked at.
  EXPECT_EQ(type_key(us, 0, state, 0x200), u"");  // only the unshifted level exists
}

TEST(KeyTranslate, DeadKeySetsTheStateAndComposesWithTheNextKey) {
  auto fr = encode_layout(azerty_layout_spec());
  std::uint32_t state = 0;
  EXPECT_EQ(type_key(fr, 33, state), u"");
  EXPECT_NE(state, 0u);
  // The state left by key 33 plus code 34 matches a composition record, which supplies the output
  // and clears the state.
  EXPECT_EQ(type_key(fr, 34, state), u"î");
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(type_key(fr, 33, state), u"");
  // The pending accent is dropped, not typed ahead of the p, and the state is cleared all the
  // same.
  EXPECT_EQ(type_key(fr, 35, state), u"p");  // nothing composes with p: the key's own output
  EXPECT_EQ(state, 0u);
}

TEST(KeyTranslate, MalformedLayoutDataIsRefused) {
  auto us = encode_layout(us_layout_spec());
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {'Z', 'K', 'L', '2'},
      std::vector<std::uint8_t>(us.begin(), us.begin() + 40),  // cut inside the key records
  };
  auto five_units = us;
  // Byte 4 is the head of key code 0. With its high bit clear, 5 is read as a unit count, above
  // the limit of 4.
  five_units[4] = 5;
  bad.push_back(five_units);
  auto cut_compose = encode_layout(azerty_layout_spec());
  // Leaves the last composition one byte short of its final unit, so the key records parse and the
  // failure comes from the compositions.
  cut_compose.pop_back();
  bad.push_back(cut_compose);
  for (const auto& b : bad) {
    std::uint32_t state = 0;
    char16_t buf[4];
    std::size_t len = 7;
    EXPECT_EQ(key_translate(b.data(), b.size(), 0, kKeyActionDisplay, 0, 40, 0, &state, 4, &len, buf),
              kTranslateBadLayout);
    // The length is zeroed before the layout is parsed, so the 7 must be gone even on failure.
    EXPECT_EQ(len, 0u);
  }
}

TEST(InputSources, ThreeSourcesEachOptionalWithRawIdentifierBytes) {
  auto* first = copy_current_keyboard_input_source();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(input_source_id(first)->bytes, kUsLayoutId);  // a US layout out of the box
  release(first);

  set_current_sources(std::nullopt, SourceSpec{std::nullopt, std::string("no.layout")},
                      SourceSpec{azerty_source().layout_data, std::string("\xff\xfe", 2)});
  EXPECT_EQ(copy_current_keyboard_input_source(), nullptr);
  auto* layoutless = copy_current_keyboard_layout_input_source();
  EXPECT_EQ(input_source_layout_data(layoutless), nullptr);
  auto* ascii = copy_current_ascii_capable_keyboard_layout_input_source();
  // The length is given explicitly and the bytes are not valid UTF-8: the identifier must come
  // back unconverted.
  EXPECT_EQ(input_source_id(ascii)->bytes, std::string("\xff\xfe", 2));
  EXPECT_EQ(data_length(input_source_layout_data(ascii)), azerty_source().layout_data->size());
  // One reference each for layoutless and ascii; the null copy and the getters add none.
  EXPECT_EQ(outstanding_source_references(), 2);
  release(layoutless);
  release(ascii);
  EXPECT_EQ(outstanding_source_references(), 0);
}

// Readers copy, inspect and release sources while this thread keeps swapping them, which exercises
// the wait in replace_sources.
TEST(InputSources, CopiesRacingReplacementsGetWholeSourcesAndNothingLeaks) {
  const SourceSpec specs[] = {us_source(), azerty_source()};
  std::atomic<bool> stop{false};
  std::atomic<long> copies{0}, torn{0};
  auto copy_some = [&] {
    for (int i = 0; i < 2000; ++i) {
      // A source released under a copy would be caught by the retain (it
      // aborts on a destroyed object) or here.
      InputSource* s = (i % 3 == 0)   ? copy_current_keyboard_input_source()
                       : (i % 3 == 1) ? copy_current_keyboard_layout_input_source()
                                      : copy_current_ascii_capable_keyboard_layout_input_source();
      const String* id = input_source_id(s);
      // Both specs carry an identifier and layout data, so a missing part or an unknown identifier
      // means the source was not intact.
      if (!id || (id->bytes != kUsLayoutId && id->bytes != kAzertyLayoutId) || !input_source_layout_data(s))
        torn.fetch_add(1);
      release(s);
      copies.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) copy_some();
    });
  // Threads that come and go, so that the marks of finished ones are reused.
  readers.emplace_back([&] {
    while (!stop.load()) std::thread(copy_some).join();
  });
  // Runs at least 3000 replacements, and continues until 100000 copies are counted, so that
  // slow-starting readers still overlap with the swaps.
  for (int i = 0; i < 3000 || copies.load() < 100000; ++i) set_current_source(specs[i % 2]);
  stop.store(true);
  // Readers look at stop only between batches of 2000 copies; the counts below are settled only
  // after the joins.
  for (auto& r : readers) r.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(outstanding_source_references(), 0);
  EXPECT_EQ(live_objects(), 9);  // three sources, each with its data and identifier
}

TEST(InputSources, IdentifierConversionNeedsRoomForTheTextAndItsNul) {
  String id254(std::string(254, 'x')), id255(std::string(255, 'x'));
  char buf[255];
  // 254 characters plus the NUL fill the 255 bytes exactly, with the NUL at index 254; one more
  // character needs 256 and is refused.
  EXPECT_TRUE(string_get_utf8(&id254, buf, sizeof buf));
  EXPECT_EQ(buf[254], '\0');
  EXPECT_FALSE(string_get_utf8(&id255, buf, sizeof buf));
}

}  // namespace
}  // namespace platform::apple::text_input
