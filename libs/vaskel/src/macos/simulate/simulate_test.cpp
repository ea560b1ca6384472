/*
 * Checks how abstract input events become macOS events, from key codes and flag masks through
 * building and posting to the rate-limited failure log. The tests steer the event layer through
 * test controls: they set the flags a new keyboard event gets, make creations fail, then read back
 * what was posted and how many objects are still alive. init_synthesis succeeds once and the
 * fixture asserts that success without undoing it, so each fixture test, like the last test here,
 * must start with the library uninitialised.
 */
#include "libs/vaskel/src/macos/simulate/simulate.h"

#include <gtest/gtest.h>

#include "libs/testing/apple/events_control.h"
#include "libs/zvk_common/src/log/log.h"

namespace vaskel::macos::simulate {
namespace {

using namespace std::chrono_literals;
using namespace zvk_testing::apple;
namespace ev = platform::apple::events;

// With every bit set going in, the result shows exactly which bits a mask keeps.
constexpr std::uint64_t kAll = ~0ull;

TEST(SynthKeycodeOfKey, TableRowsLineUpWithTheirIndices) {
  // Index and expected key code. Several rows sit right beside the gaps listed below (21 and 26
  // around 22 to 25, 125 and 129 around 126 to 128), so a row lost or added in the table shows up
  // as a shifted code.
  const std::pair<int, int> codes[] = {
      {0, 58},   {12, 103}, {21, 90},  {26, 120}, {36, 55},  {46, 126}, {50, 71},   {51, 50},
      {63, 24},  {64, 12},  {75, 30},  {76, 0},   {87, 42},  {88, 10},  {90, 93},   {92, 6},
      {101, 44}, {102, 114}, {110, 95}, {111, 82}, {118, 89}, {119, 91}, {120, 92}, {121, 72},
      {125, 102}, {129, 63}, {130, 110},
  };
  for (auto [index, code] : codes)
    EXPECT_EQ(synth_keycode_of_key(SynthKey::named(static_cast<std::uint8_t>(index))), code) << index;
  // Named keys without a macOS code, then 146, 147 and 255, which are no named keys at all. 145 is
  // not in the list because named(145) is the same value as numbered(0).
  for (int index : {22, 23, 24, 25, 47, 48, 49, 91, 126, 127, 128, 131, 140, 144, 146, 147, 255})
    EXPECT_EQ(synth_keycode_of_key(SynthKey::named(static_cast<std::uint8_t>(index))), std::nullopt) << index;
  // A numbered key keeps its low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(synth_keycode_of_key(SynthKey::numbered(70000)), 4464);
  // Raw keys get no code from this lookup, even with the accepted kind 4; the posting tests below
  // show their code being used as given.
  EXPECT_EQ(synth_keycode_of_key(SynthKey::raw(4, 5)), std::nullopt);
}

TEST(MaskKeyReleaseFlags, MasksByKeyCodeThenClearsNumericPadOnTextKeys) {
  // The first group keeps only the bits of 0x7F0100. 114 also loses 0x400000, and 123, 124 and 126
  // lose 0x200000, the numeric pad flag. Text keys such as 0, 50 and 93 lose that flag alone, and
  // the last row passes through unchanged.
  const std::pair<std::uint16_t, std::uint64_t> cases[] = {
      {103, 0x7F0100}, {64, 0x7F0100}, {96, 0x7F0100}, {101, 0x7F0100}, {107, 0x7F0100},
      {115, 0x7F0100}, {122, 0x7F0100}, {129, 0x7F0100}, {131, 0x7F0100}, {145, 0x7F0100},
      {114, 0x3F0100}, {123, 0x5F0100}, {124, 0x5F0100}, {126, 0x5F0100},
      {0, kAll & ~0x200000ull}, {50, kAll & ~0x200000ull}, {93, kAll & ~0x200000ull},
      {36, kAll}, {48, kAll}, {102, kAll}, {108, kAll}, {127, kAll},
  };
  for (auto [code, expected] : cases) {
    // Must come before the creation, since the event takes its flags when it is made.
    set_keyboard_event_flags(code, kAll);
    ev::Event* e = ev::keyboard_event_create(nullptr, code, false);
    mask_key_release_flags(e, code);
    EXPECT_EQ(ev::event_flags(e), expected) << code;
    platform::apple::release(e);
  }
}

class Synthesis : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_synthesis(ev::kSourceStateHidSystem, TapLocation::Session)); }
};

TEST_F(Synthesis, KeyEventsCarryTheFixedUpFlagsAndArePostedAtTheTap) {
  const std::uint64_t made = 0xFFFFFFFF;
  // 4464 is left out, which is why its row below expects flags of 0.
  for (std::uint16_t c : {103, 124, 0, 36, 93}) set_keyboard_event_flags(c, made);
  struct Case {
    SynthEvent event;
    std::uint16_t code;
    bool down;
    std::uint64_t flags;
  };
  // Releases go through the full mask, while presses lose at most the numeric pad flag: 93 loses
  // it, 36 keeps everything. The last row shows a named key resolved to 103 and then masked like
  // the raw 103 in the first row.
  const Case cases[] = {
      {KeyRelease{SynthKey::raw(4, 103)}, 103, false, made & 0x7F0100},
      {KeyRelease{SynthKey::raw(4, 124)}, 124, false, made & 0x5F0100},
      {KeyRelease{SynthKey::raw(4, 0)}, 0, false, made & ~0x200000ull},
      {KeyPress{SynthKey::raw(4, 36)}, 36, true, made},
      {KeyPress{SynthKey::raw(4, 93)}, 93, true, made & ~0x200000ull},
      {KeyPress{SynthKey::numbered(70000)}, 4464, true, 0},
      {KeyRelease{SynthKey::named(12)}, 103, false, made & 0x7F0100},
  };
  for (const auto& c : cases) {
    clear_posted_events();
    ASSERT_TRUE(post_synthesized_event(c.event).has_value());
    auto posted = posted_events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].key_code, c.code);
    EXPECT_EQ(posted[0].key_down, c.down);
    EXPECT_EQ(posted[0].flags, c.flags) << c.code;
    EXPECT_EQ(posted[0].location, ev::kTapSession);
    EXPECT_EQ(posted[0].field(ev::kFieldSourceStateId), ev::kSourceStateHidSystem);
  }
  // Holds only if each event was released once it had been posted.
  EXPECT_EQ(platform::apple::live_objects(), 1);  // the library's own source
}

TEST_F(Synthesis, ButtonsMovesAndWheels) {
  // Button events carry no position of their own, so they are expected at the cursor.
  set_cursor_position({100, 200});
  struct Case {
    SynthEvent event;
    std::uint32_t type;  // 0: nothing is built
  };
  // Only the left and right buttons can be built. Wheel deltas must fit a signed 32-bit number:
  // 2^31 and -2^31 - 1 are each one step outside and refused, while -2^31 and 2^31 - 1 are
  // accepted.
  const Case cases[] = {
      {ButtonPress{kButtonLeft}, ev::kEventLeftMouseDown},
      {ButtonRelease{kButtonLeft}, ev::kEventLeftMouseUp},
      {ButtonPress{kButtonRight}, ev::kEventRightMouseDown},
      {ButtonRelease{kButtonRight}, ev::kEventRightMouseUp},
      {ButtonPress{kButtonMiddle}, 0},
      {ButtonRelease{7}, 0},
      {MouseMove{3.5, -4}, ev::kEventMouseMoved},
      {Wheel{-3, 2}, ev::kEventScrollWheel},
      {Wheel{0, std::int64_t{1} << 31}, 0},
      {Wheel{-(std::int64_t{1} << 31) - 1, 0}, 0},
      {Wheel{-(std::int64_t{1} << 31), (std::int64_t{1} << 31) - 1}, ev::kEventScrollWheel},
  };
  for (const auto& c : cases) {
    clear_posted_events();
    auto r = post_synthesized_event(c.event);
    auto posted = posted_events();
    if (c.type == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "Could not simulate event");
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, c.type);
    if (std::holds_alternative<ButtonPress>(c.event) || std::holds_alternative<ButtonRelease>(c.event)) {
      EXPECT_EQ(posted[0].position, (ev::Point{100, 200}));
    }
  }
  clear_posted_events();
  ASSERT_TRUE(post_synthesized_event(Wheel{-3, 2}).has_value());
  auto wheel = posted_events().at(0);
  // Unit 0 is pixels, not lines.
  EXPECT_EQ(wheel.scroll_units, 0u);
  EXPECT_EQ(wheel.wheel_count, 2u);
  EXPECT_EQ(wheel.wheel[0], 2);   // vertical first
  EXPECT_EQ(wheel.wheel[1], -3);
  EXPECT_EQ(wheel.wheel[2], 0);
  clear_posted_events();
  ASSERT_TRUE(post_synthesized_event(MouseMove{3.5, -4}).has_value());
  EXPECT_EQ(posted_events().at(0).position, (ev::Point{3.5, -4}));
  // Neither the refused events nor the cursor lookups may leave an object behind.
  EXPECT_EQ(platform::apple::live_objects(), 1);
}

TEST(BuildSynthesizedEvent, ReleasesTheSourceItIsHandedOnEveryPath) {
  auto* source = ev::event_source_create(0);
  // Mixes events that can be built with ones refused early (wrong raw kind, no key code, middle
  // button, delta too large), so the early returns are covered too.
  const SynthEvent events[] = {
      KeyPress{SynthKey::raw(4, 1)}, KeyRelease{SynthKey::raw(2, 1)}, KeyPress{SynthKey::named(22)},
      ButtonPress{kButtonLeft},      ButtonPress{kButtonMiddle},      MouseMove{1, 2},
      Wheel{1, 1},                   Wheel{std::int64_t{1} << 40, 0},
  };
  for (bool failing : {false, true}) {
    for (auto what : {Creation::Empty, Creation::Keyboard, Creation::Mouse, Creation::Scroll})
      fail_creation(what, failing);
    for (const auto& e : events) {
      // This extra reference is the one the call uses up; a count of 1 afterwards is the test's
      // own.
      platform::apple::retain(source);
      ev::Event* built = build_synthesized_event(e, source);
      EXPECT_EQ(platform::apple::retain_count(source), 1) << e.index();
      // In the first pass the refused events give null as well, so null is demanded of all eight
      // only when creation fails.
      if (failing) {
        EXPECT_EQ(built, nullptr) << e.index();
      }
      platform::apple::release(built);
    }
  }
  fail_creation(Creation::Source);  // the cursor probe's own source
  platform::apple::retain(source);
  EXPECT_EQ(build_synthesized_event(ButtonPress{kButtonLeft}, source), nullptr);
  EXPECT_EQ(platform::apple::retain_count(source), 1);
  platform::apple::release(source);
  // Zero rather than one, because this test never initialises the library and so there is no
  // library source.
  EXPECT_EQ(platform::apple::live_objects(), 0);
}

TEST_F(Synthesis, FailureSitesReportOncePerFiveSecondsWithTheirCount) {
  zvk_common::log::Capture capture;
  // Times are passed in, so the five seconds go by without waiting.
  const auto t0 = MonoClock::time_point(100s);
  const std::string raw_kind =
      " failures at this log site since last report; latest error: "
      "Failed to convert macOS KeyRelease: raw key is not a MacVirtualKeycode";
  EXPECT_FALSE(post_synthesized_event(KeyRelease{SynthKey::raw(2, 5)}, t0).has_value());
  // Four more failures inside the window are counted but not logged.
  for (auto at : {1000ms, 2000ms, 3000ms, 4999ms}) post_synthesized_event(KeyRelease{SynthKey::raw(2, 5)}, t0 + at);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "1" + raw_kind);
  EXPECT_EQ(capture.records()[0].level, zvk_common::log::Level::Error);
  EXPECT_EQ(capture.records()[0].target, "vaskel::macos::simulate");
  // Exactly 5 s after the last report is late enough. The count is the four silent failures plus
  // this one.
  post_synthesized_event(KeyRelease{SynthKey::raw(2, 5)}, t0 + 5s);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[1].message, "5" + raw_kind);

  // Each kind and site counts on its own.
  capture.clear();
  post_synthesized_event(KeyPress{SynthKey::raw(2, 5)}, t0 + 6s);  // KeyRelease's site reported at 5 s
  post_synthesized_event(KeyPress{SynthKey::named(22)}, t0 + 6s);
  post_synthesized_event(KeyRelease{SynthKey::named(22)}, t0 + 6s);
  fail_creation(Creation::Keyboard);
  post_synthesized_event(KeyPress{SynthKey::raw(4, 5)}, t0 + 6s);
  // Same message and same moment as the raw key before it, yet both are logged: raw and named keys
  // fail at separate sites.
  post_synthesized_event(KeyPress{SynthKey::named(0)}, t0 + 6s);
  std::vector<std::string> got;
  for (const auto& r : capture.records()) got.push_back(r.message);
  const std::string head = "1 failures at this log site since last report; latest error: ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     head + "Failed to convert macOS KeyPress: raw key is not a MacVirtualKeycode",
                     head + "Failed to convert macOS KeyPress: no macOS keycode mapping",
                     head + "Failed to convert macOS KeyRelease: no macOS keycode mapping",
                     head + "Failed to create macOS KeyPress: CGEventCreateKeyboardEvent returned null",
                     head + "Failed to create macOS KeyPress: CGEventCreateKeyboardEvent returned null",
                 }));
}

TEST(SynthesisState, PostingNeedsTheInitialisation) {
  EXPECT_EQ(synth_tap_location(), std::nullopt);
  EXPECT_FALSE(post_synthesized_event(KeyPress{SynthKey::raw(4, 1)}).has_value());
  EXPECT_TRUE(posted_events().empty());
  fail_creation(Creation::Source);
  // A failed attempt does not use up the single initialisation; the later call still succeeds.
  EXPECT_FALSE(init_synthesis(0, TapLocation::Hid));
  EXPECT_EQ(synth_tap_location(), std::nullopt);
  fail_creation(Creation::Source, false);
  EXPECT_TRUE(init_synthesis(0, TapLocation::AnnotatedSession));
  EXPECT_EQ(synth_tap_location(), TapLocation::AnnotatedSession);
  EXPECT_FALSE(init_synthesis(1, TapLocation::Hid));  // set once
}

}  // namespace
}  // namespace vaskel::macos::simulate
