/*
 * Runs the injector against controllable Apple event calls: a test sets the interval, the flags of
 * new events or a creation failure, injects keys, then reads back the posted events and the log. A
 * control must be set before the call it affects, so its place relative to new_input_injector
 * matters. The throttles are statics that outlive a test, which is why each failure message is
 * expected in just one test.
 */
#include "libs/trosel/src/macos/macos_impl/injector.h"

#include <gtest/gtest.h>

#include <limits>

#include "libs/testing/apple/events_control.h"
#include "libs/testing/apple/text_input_control.h"
#include "libs/zvk_common/src/log/log.h"

namespace trosel::macos::macos_impl {
namespace {

using namespace std::chrono_literals;
using namespace zvk_testing::apple;
using zvk_common::ipc_data::InputKey;
using zvk_common::ipc_data::InputKeyKind;
namespace ev = platform::apple::events;

TEST(NewInputInjector, DoubleClickIntervalFromTheSystemWhenPositive) {
  struct Case {
    std::optional<double> seconds;
    std::uint32_t ms;
    const char* logged;  // nullptr: nothing logged
  };
  // Zero, negative and missing intervals leave the default of 500 unlogged. 0.0005999 s is
  // positive but truncates from 0.5999 ms to 0, and that 0 does replace the default.
  const Case cases[] = {
      {0.25, 250, "double click interval: 250 ms"},
      {0.0, 500, nullptr},
      {std::nullopt, 500, nullptr},
      {-1.0, 500, nullptr},
      {0.0005999, 0, "double click interval: 0 ms"},
      {1e10, std::numeric_limits<std::uint32_t>::max(), "double click interval: 4294967295 ms"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps earlier lines out of its count.
    zvk_common::log::Capture capture;
    set_double_click_interval(c.seconds);
    auto injector = new_input_injector();
    EXPECT_EQ(injector.double_click_interval_ms, c.ms);
    if (c.logged) {
      EXPECT_EQ(capture.count(c.logged), 1u);
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_NE(injector.event_source, nullptr);
    EXPECT_EQ(injector.event_source->state, ev::kSourceStateCombinedSession);
  }
}

TEST(InjectKeyRelease, FlagRuleMarkerAndKeyUpAtTheHidTap) {
  // Both keys start with nonzero flags, so flags that were kept can be told from flags that were
  // cleared.
  set_keyboard_event_flags(103, 0x800108);
  set_keyboard_event_flags(56, 0x20102);
  auto injector = new_input_injector();
  inject_key_release(injector, InputKey::named(InputKeyKind::F11));
  inject_key_release(injector, InputKey::named(InputKeyKind::Shift));
  inject_key_release(injector, InputKey::raw_code(7));
  auto posted = posted_events();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].key_code, 103);
  EXPECT_EQ(posted[0].flags, 0x800108u);  // F11 keeps the flags it was made with
  EXPECT_EQ(posted[1].key_code, 56);
  EXPECT_EQ(posted[1].flags, 0u);
  EXPECT_EQ(posted[2].key_code, 7);
  for (const auto& p : posted) {
    EXPECT_EQ(p.type, ev::kEventKeyUp);
    EXPECT_FALSE(p.key_down);
    EXPECT_EQ(p.location, ev::kTapHid);
    EXPECT_EQ(p.field(ev::kFieldSourceUserData), kInjectedEventMarker);
    EXPECT_EQ(p.field(ev::kFieldSourceStateId), ev::kSourceStateCombinedSession);
  }
  // The events are gone; the injector keeps its source with one reference.
  EXPECT_EQ(platform::apple::live_objects(), 1);
  // A higher count would mean that an injection retained the source without releasing it.
  EXPECT_EQ(platform::apple::retain_count(injector.event_source), 1);
}

TEST(InjectKeyRelease, StampedFlagsAndKeptSourceFlags) {
  set_keyboard_event_flags(103, 0x800108);
  set_keyboard_event_flags(0, 0x100);
  auto injector = new_input_injector();
  // Nonzero flags are stamped on F11 as well, replacing 0x800108.
  injector.modifier_flags = 0x20000;
  inject_key_release(injector, InputKey::named(InputKeyKind::F11));
  // modifier_flags is still 0x20000 here, so the 0x100 expected for the second event shows that
  // keep_source_flags wins over it.
  injector.keep_source_flags = true;
  inject_key_release(injector, InputKey::raw_code(0));
  auto posted = posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].flags, 0x20000u);
  EXPECT_EQ(posted[1].flags, 0x100u);
}

TEST(InjectKeyRelease, KeyWithoutCodeLogsAndStillPostsNoCode) {
  zvk_common::log::Capture capture;
  auto injector = new_input_injector();
  inject_key_release(injector, InputKey::named(InputKeyKind::Insert));
  EXPECT_EQ(capture.count("Cannot map macOS Trosel key-up to a keycode"), 1u);
  auto posted = posted_events();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].key_code, kNoKeyCode);
  auto records = capture.records();
  // Exactly one record also means that new_input_injector logged nothing, so no positive interval
  // may be in force when this test starts.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, zvk_common::log::Level::Error);
  EXPECT_EQ(records[0].target, "trosel::macos::macos_impl");
}

TEST(InjectKeyRelease, WithoutSourceNothingIsPostedAndTheErrorIsThrottled) {
  // Set before the injector is built, so that its source comes out null.
  fail_creation(Creation::Source);
  auto injector = new_input_injector();
  ASSERT_EQ(injector.event_source, nullptr);
  zvk_common::log::Capture capture;
  const auto t0 = MonoClock::time_point(1000s);
  // Passing the time in avoids sleeping. The calls run from 0 to 3.8 s, inside the 5 s window, so
  // the first one logs and the other 19 are only counted.
  for (int i = 0; i < 20; ++i) inject_key_release(injector, InputKey::named(InputKeyKind::Shift), t0 + i * 200ms);
  const std::string text = "Failed to inject macOS Trosel key-up: event source is not initialized";
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, text);
  // Exactly 5 s after the first line the window is over. The count of 20 is the 19 held back plus
  // this call.
  inject_key_release(injector, InputKey::named(InputKeyKind::Shift), t0 + 5s);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[1].message, text + " (x20)");
  EXPECT_TRUE(posted_events().empty());
}

TEST(InjectKeyRelease, EventCreationFailureIsLoggedAndNothingPosted) {
  auto injector = new_input_injector();
  // Set after the injector is built, so the source exists and only the keyboard event fails.
  fail_creation(Creation::Keyboard);
  zvk_common::log::Capture capture;
  inject_key_release(injector, InputKey::named(InputKeyKind::Return));
  EXPECT_EQ(capture.count("Failed to inject macOS Trosel key-up: could not create keyboard event"), 1u);
  EXPECT_TRUE(posted_events().empty());
  // The early return on a failed event must not leave the temporary reference behind.
  EXPECT_EQ(platform::apple::retain_count(injector.event_source), 1);
}

TEST(InputInjector, OneLazilyCreatedInjectorForTheProcess) {
  // Must come before the first input_injector call in the process, because the interval is read
  // only when the injector is created. 0.3 * 1000.0 rounds to exactly 300, so truncation does not
  // turn it into 299.
  set_double_click_interval(0.3);
  auto& a = input_injector();
  auto& b = input_injector();
  EXPECT_EQ(&a, &b);
  a.with([](MacInputInjector& inj) { EXPECT_EQ(inj.double_click_interval_ms, 300u); });
}

}  // namespace
}  // namespace trosel::macos::macos_impl
