/*
 * Drives stuck-key release from the remembered press to the posted key-up, using test controls for
 * the main queue and the event record. A typical test records presses at fixed times, calls
 * release_stuck_keys, pumps the queue and compares the posted key codes. Others call the job, the
 * posting function or the text helpers directly. The pressed-key map lives for the process, so
 * exact lists and counts hold only when a test starts with no remembered keys.
 */
#include "src/server/input_service/input_service.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "libs/platform/apple/events/object.h"
#include "libs/testing/apple/events_control.h"
#include "libs/testing/apple/main_queue_control.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::server::input_service {
namespace {

using namespace std::chrono_literals;
using namespace zvk_testing::apple;
using zvk_common::ipc_data::InputKey;
using zvk_common::ipc_data::InputKeyKind;
namespace vs = vaskel::macos::simulate;

// A fixed instant far enough from the clock's epoch to step back an hour or forward, so that hold
// times are exact and do not depend on the real clock.
const MonoClock::time_point kNow = MonoClock::time_point(10h);

// Returns the codes in posting order and also fails the test if one of the events is a key-down,
// so each use checks both.
std::vector<std::uint16_t> posted_codes() {
  std::vector<std::uint16_t> codes;
  for (const auto& p : posted_events()) {
    EXPECT_FALSE(p.key_down);
    codes.push_back(p.key_code);
  }
  return codes;
}

// Returns a copy taken under the lock, so later releases do not change what a test is looking at.
PressedKeyTimes remembered() {
  return pressed_key_times().with([](PressedKeyTimes& t) { return t; });
}

// The three press times lie before, at and after now, and at_exit ignores them all. The codes
// follow the map's number order: 4 is Control (59), 29 is Shift (56), and 10096 - 9999 is 'a' (0).
TEST(ReleaseStuckKeys, AtExitEveryKeyGoesWhateverItsPressTime) {
  record_key_state(PressedKey::numbered(4), true, kNow - 1h);
  record_key_state(PressedKey::numbered(29), true, kNow);
  record_key_state(PressedKey::numbered(10096), true, kNow + 1h);
  release_stuck_keys(true, kNow);
  EXPECT_TRUE(remembered().empty());
  EXPECT_TRUE(posted_events().empty());  // nothing until the main thread serves the queue
  EXPECT_EQ(pending_main_queue_jobs(), 3u);
  pump_main_queue();
  EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{59, 56, 0}));
}

// Pins the limit as inclusive: 360000 ms goes and 359999 ms stays. Number 31 is old enough, but
// its key-up erased it before the pass, so only Control is posted.
TEST(ReleaseStuckKeys, OnlyKeysHeldSixMinutesOrMoreGo) {
  record_key_state(PressedKey::numbered(4), true, kNow - 360000ms);   // Control: goes
  record_key_state(PressedKey::numbered(29), true, kNow - 359999ms);  // Shift: stays
  record_key_state(PressedKey::numbered(30), true, kNow + 10min);     // Space, pressed "later": held 0
  record_key_state(PressedKey::numbered(31), true, kNow - 400000ms);  // Tab: goes
  record_key_state(PressedKey::numbered(31), false, kNow);            // ... unless released
  release_stuck_keys(false, kNow);
  pump_main_queue();
  EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{59}));
  auto left = remembered();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(PressedKey::numbered(29)));
  EXPECT_TRUE(left.contains(PressedKey::numbered(30)));
  // A later press of the same key replaces the time.
  record_key_state(PressedKey::numbered(29), true, kNow);
  // With its first press time Shift would now be held 719998 ms and go; the new press makes it
  // 359999 ms. Space was pressed at kNow + 600000 ms, still ahead of this time, so it counts as 0.
  release_stuck_keys(false, kNow + 359999ms);
  EXPECT_EQ(pending_main_queue_jobs(), 0u);
}

// Covers the edges of both number ranges. 0, 76 and 9998 have no table entry and post nothing. A
// surrogate, 0x110000 and the largest 64-bit number are not characters, so they become NUL, which
// is posted with code 65535.
TEST(ReleaseStuckKeyJob, KeyNumbersAndCharacters) {
  struct Case {
    PressedKey key;
    std::vector<std::uint16_t> posted;
  };
  const Case cases[] = {
      {PressedKey::numbered(4), {59}},         // Control
      {PressedKey::numbered(45), {58}},        // Alt
      {PressedKey::numbered(73), {60}},        // RightShift
      {PressedKey::numbered(0), {}},
      {PressedKey::numbered(76), {}},
      {PressedKey::numbered(9998), {}},
      {PressedKey::numbered(9999 + 'q'), {12}},
      {PressedKey::numbered(9999 + 0xD800), {65535}},
      {PressedKey::numbered(9999 + 0x110000), {65535}},
      {PressedKey::numbered(~std::uint64_t{0}), {65535}},
  };
  for (const auto& c : cases) {
    clear_posted_events();
    // Calls the job directly, without the queue. It must get a heap copy, because it deletes the
    // key it is given.
    release_stuck_key_job(new PressedKey(c.key));
    EXPECT_EQ(posted_codes(), c.posted) << c.key.number;
  }
}

// Filters on the "Fixed " prefix so that unrelated records from the same run do not upset the
// count.
TEST(ReleaseStuckKeyJob, LogsTheFixedKeyAtDebugLevel) {
  zvk_common::log::Capture capture;
  record_key_state(PressedKey::numbered(10096), true, kNow);
  release_stuck_keys(true, kNow);
  pump_main_queue();
  EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{0}));
  std::vector<zvk_common::log::Record> fixed;
  for (const auto& r : capture.records())
    if (r.message.starts_with("Fixed ")) fixed.push_back(r);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0].message, "Fixed Layout('a') timeout");
  EXPECT_EQ(fixed[0].level, zvk_common::log::Level::Debug);
  EXPECT_EQ(fixed[0].target, "vodozarezuv::server::input_service");
}

// The raw branch returns before the debug line, so a failed raw release leaves the error and no
// "Fixed" message.
TEST(ReleaseStuckKeyJob, RawKeyWithoutSynthesisLogsAndPostsNothing) {
  zvk_common::log::Capture capture;
  record_key_state(PressedKey::raw(4, 103), true, kNow);
  release_stuck_keys(true, kNow);
  pump_main_queue();
  EXPECT_TRUE(posted_events().empty());
  EXPECT_EQ(capture.count("Failed to inject macOS key-up: virtual input is not initialized"), 1u);
  EXPECT_EQ(capture.count("Fixed "), 0u);
}

// Two raw keys share code 103 and differ in kind, so both are remembered and queued, yet one event
// comes out. Its flags lack bit 0x800000 of the 0xFF0000 set up for that code.
TEST(ReleaseStuckKeyJob, RawKeyGoesThroughSynthesisOnceItIsInitialised) {
  ASSERT_TRUE(vs::init_synthesis(0, vs::TapLocation::Session));
  set_keyboard_event_flags(103, 0xFF0000);
  record_key_state(PressedKey::raw(4, 103), true, kNow);
  record_key_state(PressedKey::raw(2, 103), true, kNow);  // not a macOS key code: refused there
  release_stuck_keys(true, kNow);
  pump_main_queue();
  auto posted = posted_events();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].key_code, 103);
  EXPECT_EQ(posted[0].flags, 0x7F0000u);
  EXPECT_EQ(posted[0].location, 1u);
}

// Within a pass the map's order counts, so 30, 4, 10096 leave as 4, 30, 10096. Across passes the
// queue's order counts: number 2 sorts lowest but was queued later and comes last. The join makes
// sure the first pass is queued before the second starts.
TEST(ReleaseStuckKeys, KeyUpsComeInQueueOrder) {
  for (std::uint64_t n : {30, 4, 10096}) record_key_state(PressedKey::numbered(n), true, kNow);
  std::thread([] { release_stuck_keys(true, kNow); }).join();  // any thread may queue
  record_key_state(PressedKey::numbered(2), true, kNow);
  release_stuck_keys(true, kNow);
  pump_main_queue();
  EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{59, 49, 0, 51}));
}

// The key press and the mouse move return before the throttle is ticked, so they add nothing to
// its count. Of the releases at 0, 1, 2 and 5 s, the first is logged, the next two are held back,
// and the last reports itself and those two as x3.
TEST(PostKeyReleaseEvent, NotInitialisedErrorIsThrottledAndOnlyForKeyUps) {
  zvk_common::log::Capture capture;
  const std::string text = "Failed to inject macOS key-up: virtual input is not initialized";
  post_key_release_event(vs::KeyPress{vs::SynthKey::raw(4, 1)}, kNow);
  post_key_release_event(vs::MouseMove{1, 1}, kNow);
  EXPECT_TRUE(capture.records().empty());
  for (int i = 0; i < 3; ++i) post_key_release_event(vs::KeyRelease{vs::SynthKey::raw(4, 1)}, kNow + i * 1s);
  post_key_release_event(vs::KeyRelease{vs::SynthKey::raw(4, 1)}, kNow + 5s);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, text);
  EXPECT_EQ(records[0].level, zvk_common::log::Level::Error);
  EXPECT_EQ(records[1].message, text + " (x3)");
}

// Pins each number to its key, since moving a table entry would change which key a remembered
// number releases. Alt is listed twice, at 1 and 45.
TEST(KeyNumberTable, SeventyFiveKeysByNumber) {
  const char* names[] = {
      "Alt",      "Backspace", "CapsLock", "Control",  "Delete",    "DownArrow", "End",     "Escape",
      "F1",       "F10",       "F11",      "F12",      "F2",        "F3",        "F4",      "F5",
      "F6",       "F7",        "F8",       "F9",       "Home",      "LeftArrow", "Meta",    "Option",
      "PageDown", "PageUp",    "Return",   "RightArrow", "Shift",   "Space",     "Tab",     "UpArrow",
      "Numpad0",  "Numpad1",   "Numpad2",  "Numpad3",  "Numpad4",   "Numpad5",   "Numpad6", "Numpad7",
      "Numpad8",  "Numpad9",   "Cancel",   "Clear",    "Alt",       "Pause",     "Kana",    "Hangul",
      "Junja",    "Final",     "Hanja",    "Kanji",    "Convert",   "Select",    "Print",   "Execute",
      "Snapshot", "Insert",    "Help",     "Sleep",    "Separator", "Scroll",    "NumLock", "RWin",
      "Apps",     "Multiply",  "Add",      "Subtract", "Decimal",   "Divide",    "Equals",  "NumpadEnter",
      "RightShift", "RightControl", "RightAlt",
  };
  ASSERT_EQ(std::size(names), 75u);
  for (std::uint64_t n = 1; n <= 75; ++n) {
    auto key = key_of_number(n);
    ASSERT_TRUE(key) << n;
    EXPECT_EQ(debug_text(*key), names[n - 1]) << n;
  }
  // 9999 has no entry here even though it stands for character 0: characters are decoded by the
  // job, not by this lookup.
  for (std::uint64_t n : {0ull, 76ull, 9998ull, 9999ull}) EXPECT_EQ(key_of_number(n), std::nullopt) << n;
}

// Only the single quote needs escaping, as it delimits the text, so a double quote passes through
// unchanged. 0x7F and 0x85 show that control characters above ASCII's first 32 are escaped too,
// while 'é' stays as UTF-8.
TEST(DebugText, NamesLayoutCharactersAndRawNumbers) {
  const std::pair<InputKey, std::string> cases[] = {
      {InputKey::named(InputKeyKind::Shift), "Shift"},
      {InputKey::raw_code(300), "Raw(300)"},
      {InputKey::character('a'), "Layout('a')"},
      {InputKey::character(0), "Layout('\\0')"},
      {InputKey::character('\t'), "Layout('\\t')"},
      {InputKey::character('\n'), "Layout('\\n')"},
      {InputKey::character('\r'), "Layout('\\r')"},
      {InputKey::character('\''), "Layout('\\'')"},
      {InputKey::character('\\'), "Layout('\\\\')"},
      {InputKey::character(0x1B), "Layout('\\u{1b}')"},
      {InputKey::character(0x7F), "Layout('\\u{7f}')"},
      {InputKey::character(0x85), "Layout('\\u{85}')"},
      {InputKey::character('"'), "Layout('\"')"},
      {InputKey::character(U'é'), "Layout('é')"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(debug_text(key), text);
}

}  // namespace
}  // namespace vodozarezuv::server::input_service
