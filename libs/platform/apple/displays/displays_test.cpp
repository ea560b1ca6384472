/*
 * Exercises the simulated displays, event taps and log through the same calls product code makes,
 * with the control functions under ctl setting up displays, injecting input and reading back what
 * was recorded. Display changes and tap input take effect in two steps: a test queues them, then
 * runs the main loop, and only then do callbacks and records appear. The callbacks here leave
 * their evidence in a Seen passed as user data or in a global list of types. The counts build up
 * within a test, so the order of its steps matters.
 */
#include "libs/platform/apple/displays/displays.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/platform/apple/displays/event_tap.h"
#include "libs/platform/apple/displays/system_log.h"
#include "libs/testing/apple/main_queue_control.h"
#include "libs/testing/apple_displays/displays_control.h"

namespace platform::apple::displays {
namespace {

namespace ctl = zvk_testing::apple_displays;
using namespace std::chrono_literals;

// Display 1 is the ordinary case, while display 7 has neither a UUID nor gamma capacity. An
// unknown id, 99, gives the same capacity of 0 as display 7, so a zero alone does not tell the two
// apart.
TEST(DisplaysStandIn, ListUuidTablesWritesAndColorSync) {
  ctl::DisplaySpec a = ctl::display(1);
  ctl::DisplaySpec b = ctl::display(7);
  b.uuid.reset();
  b.capacity = 0;
  ctl::add_display(a);
  ctl::add_display(b);
  std::uint32_t count = 0;
  // The first call passes no buffer and learns the count; the second passes room for four ids and
  // gets the two that exist, in the order they were added.
  ASSERT_EQ(get_online_display_list(0, nullptr, &count), kErrorSuccess);
  EXPECT_EQ(count, 2u);
  DisplayId ids[4] = {};
  ASSERT_EQ(get_online_display_list(4, ids, &count), kErrorSuccess);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 7u);

  Uuid* uuid = display_create_uuid_from_display_id(1);
  String* text = uuid_create_string(uuid);
  char buf[128];
  ASSERT_TRUE(string_get_c_string(text, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), *a.uuid);
  // Eight bytes cannot hold the UUID text and its terminating zero, so the call must report false.
  char small[8];
  EXPECT_FALSE(string_get_c_string(text, small, sizeof small));
  // The UUID and its string are separate objects, each with a reference owned by the caller, so
  // both are released.
  release(text);
  release(uuid);
  EXPECT_EQ(display_create_uuid_from_display_id(7), nullptr);
  EXPECT_EQ(display_gamma_table_capacity(7), 0u);
  EXPECT_EQ(display_gamma_table_capacity(99), 0u);

  std::vector<float> r(256), g(256), bl(256);
  std::uint32_t samples = 0;
  ASSERT_EQ(get_display_transfer_by_table(1, 256, r.data(), g.data(), bl.data(), &samples), kErrorSuccess);
  EXPECT_EQ(samples, 256u);
  EXPECT_EQ(r, a.current.red);
  std::vector<float> zero(256, 0.0f);
  EXPECT_EQ(set_display_transfer_by_table(1, 256, zero.data(), zero.data(), zero.data()), kErrorSuccess);
  EXPECT_TRUE(ctl::all_zero(*ctl::display_tables(1)));
  // The first error is for reads and the second for writes, as the two results below show.
  ctl::set_display_errors(1, kErrorFailure, kErrorIllegalArgument);
  EXPECT_EQ(get_display_transfer_by_table(1, 256, r.data(), g.data(), bl.data(), &samples), kErrorFailure);
  EXPECT_EQ(set_display_transfer_by_table(1, 256, r.data(), g.data(), bl.data()), kErrorIllegalArgument);
  // A refused write is recorded along with its error, so there are two entries: the accepted zero
  // tables, then the attempt that returned 1001. The read that failed leaves no entry.
  auto writes = ctl::table_writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].result, kErrorSuccess);
  EXPECT_EQ(writes[1].result, kErrorIllegalArgument);
  EXPECT_TRUE(ctl::all_zero(*ctl::display_tables(1)));  // a failed write changes nothing

  display_restore_color_sync_settings();
  EXPECT_EQ(ctl::colorsync_restores(), 1u);
  EXPECT_EQ(*ctl::display_tables(1), a.colorsync);
}

// Collects what on_change receives. Once off_main is set it stays set, so one call on a wrong
// thread is enough to fail the check.
struct Seen {
  std::vector<std::pair<DisplayId, std::uint32_t>> calls;
  bool off_main = false;
};

void on_change(DisplayId id, std::uint32_t flags, void* user) {
  auto* seen = static_cast<Seen*>(user);
  if (!main_queue::is_main_thread()) seen->off_main = true;
  seen->calls.emplace_back(id, flags);
}

// Each display change is announced by two calls, first with the begin flag 1 and then with the
// flag of the change itself. Adding display 2, changing its mode and removing display 1 therefore
// give six calls, in the order the changes were made.
TEST(DisplaysStandIn, ReconfigurationCallbacksRunOnTheMainThreadAsItServesTheQueue) {
  Seen seen;
  ctl::add_display(ctl::display(1));  // before registration: nobody is told
  ASSERT_EQ(display_register_reconfiguration_callback(on_change, &seen), kErrorSuccess);
  ctl::add_display(ctl::display(2));
  ctl::change_display_mode(2);
  ctl::remove_display(1);
  // The changes have only been queued so far; the callback must not run inside the control calls.
  EXPECT_TRUE(seen.calls.empty());
  ctl::run_main_loop();
  EXPECT_FALSE(seen.off_main);
  EXPECT_EQ(seen.calls, (std::vector<std::pair<DisplayId, std::uint32_t>>{
                            {2, 1}, {2, 0x10}, {2, 1}, {2, 8}, {1, 1}, {1, 0x20}}));
  // Removed before its turn: not called.
  ctl::change_display_mode(2);
  // The mode change is already queued when the callback is removed, so the count staying at 6
  // shows that registration is checked when the call is due. A second removal finds nothing and
  // returns an error.
  ASSERT_EQ(display_remove_reconfiguration_callback(on_change, &seen), kErrorSuccess);
  ctl::run_main_loop();
  EXPECT_EQ(seen.calls.size(), 6u);
  EXPECT_EQ(display_remove_reconfiguration_callback(on_change, &seen), kErrorIllegalArgument);
}

// Every type passed to drop_key_down, disable notices included, in call order.
std::vector<std::uint32_t> g_tap_types;

// Drops key downs by returning null and hands back the same event for other types, so one tap
// yields both dropped and passed records.
events::Event* drop_key_down(TapProxy, std::uint32_t type, events::Event* event, void*) {
  g_tap_types.push_back(type);
  return type == events::kEventKeyDown ? nullptr : event;
}

// The mask sets bits 10 and 11, which is 0xC00, for key down and key up. Mouse moved is type 5,
// whose bit is clear.
TEST(DisplaysStandIn, ATapSeesHidEventsOfItsMaskWhileEnabledAndInTheMainLoop) {
  const std::uint64_t mask = (1u << events::kEventKeyDown) | (1u << events::kEventKeyUp);
  MachPort* tap = event_tap_create(kHidEventTap, kHeadInsertEventTap, kEventTapOptionDefault, mask, drop_key_down,
                                   nullptr);
  ASSERT_NE(tap, nullptr);
  RunLoopSource* source = mach_port_create_run_loop_source(tap, 0);
  // Not in the loop yet: nothing is seen.
  ctl::inject_local_input(events::kEventKeyDown);
  // This turn uses up the injected key down although no tap saw it, so it does not reappear in the
  // counts below.
  ctl::run_main_loop();
  EXPECT_TRUE(ctl::tap_records().empty());
  run_loop_add_source(run_loop_get_main(), source, RunLoopMode::Common);
  EXPECT_TRUE(ctl::tap_active());

  auto* src = events::event_source_create(events::kSourceStateCombinedSession);
  auto* key = events::keyboard_event_create(src, 4, true);
  events::event_set_integer_field(key, events::kFieldSourceUserData, 100);
  events::event_post(events::kTapHid, key);
  events::event_post(events::kTapSession, key);  // not at the HID level
  ctl::inject_local_input(events::kEventKeyUp);
  ctl::inject_local_input(events::kEventMouseMoved);  // not in the mask
  ctl::run_main_loop();
  // Four events went in and two are recorded: the session post is at the wrong location and the
  // mouse move is outside the mask. Posts are offered before injected input, so the posted key
  // down comes first, with source state 0 from its source, and the injected key up second, with
  // state 1 for hardware input.
  auto records = ctl::tap_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, events::kEventKeyDown);
  EXPECT_EQ(records[0].user_data, 100);
  EXPECT_EQ(records[0].source_state, 0);
  EXPECT_FALSE(records[0].passed);
  EXPECT_EQ(records[1].type, events::kEventKeyUp);
  EXPECT_EQ(records[1].source_state, 1);
  EXPECT_TRUE(records[1].passed);

  ctl::disable_tap_by_timeout();
  EXPECT_FALSE(ctl::tap_active());
  EXPECT_EQ(g_tap_types.back(), kEventTapDisabledByTimeout);
  // The disabled tap misses this key up, so the two earlier records grow only by the notice, to
  // three.
  ctl::inject_local_input(events::kEventKeyUp);
  ctl::run_main_loop();
  EXPECT_EQ(ctl::tap_records().size(), 3u);  // only the disable notice

  run_loop_remove_source(run_loop_get_main(), source, RunLoopMode::Common);
  release(source);
  // The source held its own reference to the tap, so the tap leaves the live list only once both
  // have been released.
  release(tap);
  EXPECT_EQ(ctl::live_taps(), 0u);
  release(key);
  release(src);

  ctl::fail_tap_creation();
  EXPECT_EQ(event_tap_create(kHidEventTap, 0, 0, mask, drop_key_down, nullptr), nullptr);
}

// The thread check comes before any other work in these calls, so the process dies inside the
// thread and the join never completes. The expected text is matched against the child process's
// standard error.
TEST(DisplaysStandInDeathTest, TapAndRunLoopCallsOffTheMainThreadAbort) {
  EXPECT_DEATH(std::thread([] { event_tap_create(kHidEventTap, 0, 0, 1, drop_key_down, nullptr); }).join(),
               "CGEventTapCreate called off the main thread");
  EXPECT_DEATH(std::thread([] { run_loop_get_main(); }).join(), "CFRunLoopGetMain called off the main thread");
}

TEST(DisplaysStandIn, LogLinesAndTheAbsoluteTimeOfTheQueueClock) {
  ns_log("Display %u (UUID: %s) x=%d", 3u, "AB", -2);
  EXPECT_EQ(ctl::nslog_lines(), std::vector<std::string>{"Display 3 (UUID: AB) x=-2"});
  double t0 = absolute_time_get_current();
  // Serving the queue is what moves the clock, so no real waiting is involved. Both times are cut
  // to whole milliseconds before subtracting: 788918401.5 s and 788918400.0 s would give 1500.
  zvk_testing::apple::pump_main_queue(1500ms);
  EXPECT_EQ(static_cast<std::uint64_t>(absolute_time_get_current() * 1000) - static_cast<std::uint64_t>(t0 * 1000),
            1500u);
}

}  // namespace
}  // namespace platform::apple::displays
