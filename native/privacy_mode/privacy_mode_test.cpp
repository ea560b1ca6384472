/*
 * Drives the switch end to end against simulated displays, a simulated event tap and a
 * controllable main queue. Each test sets up a scene, calls MacSetPrivacyMode and then reads what
 * was recorded: gamma table writes, tap records, ColorSync restores and log lines. Display
 * callbacks, monitor ticks and deferred shutdowns take effect when the test serves the main loop,
 * so where those calls stand is part of each scenario. The mode itself is process-wide state
 * shared by the tests, which the fixture switches off after each one.
 */
#include "native/privacy_mode/privacy_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/platform/apple/events/events.h"
#include "libs/platform/apple/main_queue/main_queue.h"
#include "libs/testing/apple/main_queue_control.h"
#include "libs/testing/apple_displays/displays_control.h"
#include "libs/trosel/src/macos/macos_impl/injector.h"

namespace native::privacy_mode {
namespace {

namespace ctl = zvk_testing::apple_displays;
namespace ev = platform::apple::events;
namespace mq = platform::apple::main_queue;
using namespace std::chrono_literals;

// The tests' main thread serves the main queue; a sync nobody serves fails
// the test instead of hanging it.
class NativePrivacyMode : public ::testing::Test {
 protected:
  void SetUp() override { zvk_testing::apple::set_sync_deadline(10s); }
  // A test may stop at a failed assertion with the mode still on, so the switch-off belongs here.
  // When the mode is already off, the call returns true and does nothing.
  void TearDown() override { MacSetPrivacyMode(false); }

  // Dereferences the lookup unchecked, so ask only about a display that has been added.
  static bool black(ctl::DisplayId id) { return ctl::all_zero(*ctl::display_tables(id)); }
};

// Display 1 has no gamma capacity and is skipped without failing the switch. That holds for
// displays present at switch-on; one that arrives later with zero capacity ends the mode instead.
TEST_F(NativePrivacyMode, SwitchingOnBlackensEveryDisplayItCanAndSwitchingOffRestoresThem) {
  ctl::DisplaySpec lit = ctl::display(1);
  lit.capacity = 0;
  ctl::DisplaySpec dim = ctl::display(2);
  dim.current = ctl::ramp(256, 0.5f);  // in force, unlike its ColorSync tables
  ctl::add_display(lit);
  ctl::add_display(dim);
  ctl::add_display(ctl::display(3));

  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_FALSE(black(1));
  EXPECT_TRUE(black(2));
  EXPECT_TRUE(black(3));
  EXPECT_TRUE(ctl::tap_active());
  EXPECT_EQ(ctl::registered_reconfiguration_callbacks(), 1u);
  EXPECT_EQ(ctl::nslog_count("MacSetPrivacyMode: Display 1 (UUID: " + *lit.uuid +
                             ") has zero gamma table capacity, not supported"),
            1u);
  // One write each for displays 2 and 3, none for display 1. The count is the baseline that shows
  // the repeated switch-on writes nothing.
  const auto writes = ctl::table_writes().size();
  EXPECT_EQ(writes, 2u);
  // Already on: true, nothing done.
  EXPECT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(ctl::table_writes().size(), writes);

  ASSERT_TRUE(MacSetPrivacyMode(false));
  // The saved table comes back first; the ColorSync restore follows it always.
  auto all = ctl::table_writes();
  // Two blackout writes, then two restores, so indexes 2 and 3 are the restores of displays 2 and
  // 3.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].display, 2u);
  // Display 2's table in force differs from its ColorSync one, so equality here proves that the
  // saved table was written, not a system default.
  EXPECT_EQ(all[2].tables, dim.current);
  EXPECT_EQ(all[3].display, 3u);
  EXPECT_EQ(ctl::colorsync_restores(), 1u);
  EXPECT_FALSE(black(2));
  EXPECT_EQ(ctl::live_taps(), 0u);
  EXPECT_EQ(ctl::registered_reconfiguration_callbacks(), 0u);
  EXPECT_TRUE(MacSetPrivacyMode(false));
  // Still one: a switch-off while already off must not ask for ColorSync again.
  EXPECT_EQ(ctl::colorsync_restores(), 1u);
}

// Blacking out zero displays counts as success, not as "none succeeded".
TEST_F(NativePrivacyMode, WithoutDisplaysSwitchingOnInstallsOnlyTheTap) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(ctl::tap_active());
  EXPECT_TRUE(ctl::table_writes().empty());
}

TEST_F(NativePrivacyMode, AFailedBlackoutRollsEverythingBack) {
  ctl::DisplaySpec first = ctl::display(1);
  first.current = ctl::ramp(256, 0.7f);
  ctl::DisplaySpec second = ctl::display(2);
  // The error applies to every write to this display, so the rollback's write fails too and forces
  // the ColorSync fallback.
  second.write_error = platform::apple::displays::kErrorFailure;
  ctl::add_display(first);
  ctl::add_display(second);

  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(ctl::nslog_count("MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: " + *second.uuid +
                             ", error: 1000)"),
            1u);
  EXPECT_EQ(ctl::nslog_count("MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"), 1u);
  // The first display's table was written back; the second's could not be,
  // so ColorSync is asked as well.
  auto writes = ctl::table_writes();
  // Failed writes are recorded as well: blackout of 1, blackout of 2 (fails), restore of 1,
  // restore of 2 (fails).
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[2].display, 1u);
  EXPECT_EQ(writes[2].tables, first.current);
  EXPECT_EQ(ctl::nslog_count("Some displays failed to restore gamma during cleanup, using "
                             "CGDisplayRestoreColorSyncSettings as fallback"),
            1u);
  EXPECT_EQ(ctl::colorsync_restores(), 1u);
  EXPECT_EQ(ctl::live_taps(), 0u);
  EXPECT_EQ(ctl::registered_reconfiguration_callbacks(), 0u);

  // Nothing of the failed attempt is left: the next one starts afresh.
  ctl::set_display_errors(2, std::nullopt, std::nullopt);
  EXPECT_TRUE(MacSetPrivacyMode(true));
  // A mode wrongly left on would also return true above. Display 1 was restored by the rollback,
  // so finding both black shows that the second attempt did the work.
  EXPECT_TRUE(black(1) && black(2));
}

TEST_F(NativePrivacyMode, ADisplayWithoutUuidOrAMissingTapFailsTheSwitch) {
  ctl::add_display(ctl::display(1));
  ctl::DisplaySpec nameless = ctl::display(2);
  nameless.uuid.reset();
  ctl::add_display(nameless);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(ctl::nslog_count("MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"),
            1u);
  EXPECT_FALSE(black(1));
  // No restore write failed in this rollback, so the fallback message must be absent, unlike in
  // the test before.
  EXPECT_EQ(ctl::nslog_count("Some displays failed"), 0u);
  EXPECT_EQ(ctl::live_taps(), 0u);

  // With the nameless display gone, the tap is the only cause left for the second failure.
  ctl::remove_display(2);
  ctl::fail_tap_creation();
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(ctl::nslog_count("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."), 1u);
  EXPECT_FALSE(black(1));
  EXPECT_EQ(ctl::registered_reconfiguration_callbacks(), 0u);
}

TEST_F(NativePrivacyMode, TheTapDropsLocalInputAndPassesInjectedAndOtherEvents) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // An injected key from a hardware-state source: the marker wins.
  auto* hid_source = ev::event_source_create(ev::kSourceStateHidSystem);
  trosel::macos::macos_impl::post_injected_event(0, false, ev::keyboard_event_create(hid_source, 4, true), 4);
  ctl::inject_local_input(ev::kEventKeyDown);
  ctl::inject_local_input(ev::kEventMouseMoved);
  // The tap mask has one bit per event type. In 0x0E400CFE bit 27 is set, so this event reaches
  // the callback, while bit 12, used below, is clear.
  ctl::inject_local_input(27);  // other mouse dragged
  ctl::inject_local_input(ev::kEventKeyUp, 0);  // another source state
  ctl::inject_local_input(12);  // flags changed: not tapped
  ctl::run_main_loop();
  auto records = ctl::tap_records();
  // Six events are posted but five recorded, because type 12 is outside the mask.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].user_data, 100);
  EXPECT_TRUE(records[0].passed);
  EXPECT_FALSE(records[1].passed);
  EXPECT_FALSE(records[2].passed);
  EXPECT_FALSE(records[3].passed);
  // A key-up is a tapped type, yet this one passes: the source state decides, not the type alone.
  EXPECT_EQ(records[4].source_state, 0);
  EXPECT_TRUE(records[4].passed);

  // The system can disable a tap on its own. The callback has to turn it on again for both causes,
  // or local input would get through while the mode is on.
  ctl::disable_tap_by_timeout();
  EXPECT_TRUE(ctl::tap_active());
  ctl::disable_tap_by_user_input();
  EXPECT_TRUE(ctl::tap_active());
  EXPECT_EQ(ctl::nslog_count("EventTap was disabled by timeout, re-enabling"), 1u);
  EXPECT_EQ(ctl::nslog_count("EventTap was disabled by user input, re-enabling"), 1u);

  ASSERT_TRUE(MacSetPrivacyMode(false));
  // Baseline for the check that an event sent after the switch-off reaches no tap.
  const auto seen = ctl::tap_records().size();
  ctl::inject_local_input(ev::kEventKeyDown);
  ctl::run_main_loop();
  EXPECT_EQ(ctl::tap_records().size(), seen);
  platform::apple::release(hid_source);
}

// Time is counted from the first mode change. Ticks come every 200 ms and the window lasts 5000 ms
// from the latest start.
TEST_F(NativePrivacyMode, AfterAModeChangeTheMonitorReblackensUntilItsWindowEnds) {
  ctl::add_display(ctl::display(1));
  ctl::add_display(ctl::display(2));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  ctl::change_display_mode(1);
  ctl::run_main_loop();  // the callback: the monitor starts now
  EXPECT_EQ(ctl::nslog_count("Display 1 mode changed during privacy mode, reapplying blackout"), 1u);
  EXPECT_EQ(ctl::nslog_count("Starting blackout monitor: after display mode change"), 1u);
  // Taken after the callback's own blackout, so later differences come from monitor ticks alone.
  const auto blackouts = ctl::table_writes().size();

  // Nothing restored: ticks write nothing.
  ctl::run_main_loop(1000ms);
  EXPECT_EQ(ctl::table_writes().size(), blackouts);
  // The system puts one display's gamma back: the next tick blackens all.
  ctl::system_restores_gamma(2);
  ctl::run_main_loop(200ms);
  EXPECT_EQ(ctl::nslog_count("Gamma was restored by system, reapplying blackout"), 1u);
  // Two more writes although only display 2 was restored: a tick that finds one display lit
  // blackens them all.
  EXPECT_EQ(ctl::table_writes().size(), blackouts + 2);
  EXPECT_TRUE(black(1) && black(2));

  // A restart at 1200 ms only moves the window: one tick stays queued.
  ctl::change_display_mode(2);
  ctl::run_main_loop();
  // A second chain of ticks would show up here as two pending jobs.
  EXPECT_EQ(zvk_testing::apple::pending_main_queue_jobs(), 1u);
  // 1200 + 4800 = 6000 ms. The first window would have ended at 5000 ms, so the missing end
  // message proves the restart at 1200 ms moved it to 6200 ms.
  ctl::run_main_loop(4800ms);  // 6000 ms: the window runs to 6200 ms
  EXPECT_EQ(ctl::nslog_count("Blackout monitoring period ended"), 0u);
  ctl::run_main_loop(200ms);
  EXPECT_EQ(ctl::nslog_count("Blackout monitoring period ended"), 1u);
  EXPECT_EQ(zvk_testing::apple::pending_main_queue_jobs(), 0u);
  // The chain has stopped: five more tick periods add no second end message.
  ctl::run_main_loop(1000ms);
  EXPECT_EQ(ctl::nslog_count("Blackout monitoring period ended"), 1u);
}

TEST_F(NativePrivacyMode, ANewDisplayIsBlackenedAndRestoredLater) {
  ctl::add_display(ctl::display(1));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  ctl::DisplaySpec late = ctl::display(5);
  // A 128-entry ramp unlike the other displays' tables, so the restore check below also covers the
  // table's size.
  late.current = ctl::ramp(128, 0.9f);
  late.capacity = 128;
  ctl::add_display(late);
  ctl::run_main_loop();
  EXPECT_EQ(ctl::nslog_count("Display 5 added during privacy mode, applying blackout"), 1u);
  EXPECT_EQ(ctl::nslog_count("Starting blackout monitor: after new display added"), 1u);
  EXPECT_TRUE(black(5));
  ctl::remove_display(1);
  ctl::run_main_loop();
  EXPECT_EQ(ctl::nslog_count("Display 1 removed during privacy mode"), 1u);

  ASSERT_TRUE(MacSetPrivacyMode(false));
  // Its saved table was written back (the ColorSync restore follows).
  auto writes = ctl::table_writes();
  ASSERT_FALSE(writes.empty());
  // Display 1 is offline, so its saved table is skipped and display 5's restore is the last write.
  EXPECT_EQ(writes.back().display, 5u);
  EXPECT_EQ(writes.back().tables, late.current);
  EXPECT_EQ(ctl::nslog_count("Display with UUID " + *ctl::display(1).uuid +
                             " no longer online, skipping gamma restore"),
            1u);
}

// Both arrivals ask for a shutdown before the deferred one has run. The second request must be
// absorbed, or the shutdown would run twice.
TEST_F(NativePrivacyMode, TwoFailingNewDisplaysShutPrivacyModeDownOnce) {
  ctl::add_display(ctl::display(1));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  ctl::DisplaySpec nameless = ctl::display(2);
  nameless.uuid.reset();
  ctl::DisplaySpec flat = ctl::display(3);
  flat.capacity = 0;
  ctl::add_display(nameless);
  ctl::add_display(flat);
  ctl::run_main_loop();
  EXPECT_EQ(ctl::nslog_count("Failed to get UUID for newly added display 2, exiting privacy mode"), 1u);
  EXPECT_EQ(ctl::nslog_count("DisplayReconfigurationCallback: Display 3 (UUID: " + *flat.uuid +
                             ") has zero gamma table capacity, exiting privacy mode"),
            1u);
  // The bare prefix matches a request with any reason, so one match here plus one with display 2's
  // reason below shows that the first request won.
  EXPECT_EQ(ctl::nslog_count("Privacy mode shutdown requested: "), 1u);
  EXPECT_EQ(ctl::nslog_count("Privacy mode shutdown requested: Failed to get UUID for newly added display"), 1u);
  EXPECT_EQ(ctl::nslog_count("Executing deferred privacy mode shutdown"), 1u);
  EXPECT_FALSE(black(1));
  EXPECT_EQ(ctl::live_taps(), 0u);
  EXPECT_EQ(ctl::colorsync_restores(), 1u);
  // Already off.
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(ctl::colorsync_restores(), 1u);
}

TEST_F(NativePrivacyMode, AWorkerSwitchesOnAndOffThroughTheMainQueue) {
  ctl::add_display(ctl::display(1));
  // -1 means no result yet; afterwards 1 stands for true and 0 for false.
  std::atomic<int> result{-1};
  std::thread on([&] { result = MacSetPrivacyMode(true); });
  // The worker waits for the main queue, so this thread must serve it before joining. Joining
  // first would leave each waiting for the other.
  zvk_testing::apple::pump_until([&] { return result.load() != -1; });
  on.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(black(1));
  EXPECT_TRUE(ctl::tap_active());

  result = -1;
  std::thread off([&] { result = MacSetPrivacyMode(false); });
  zvk_testing::apple::pump_until([&] { return result.load() != -1; });
  off.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(black(1));
  EXPECT_EQ(ctl::live_taps(), 0u);
  // Off already: the worker does not wait for the main thread.
  std::thread again([&] { result = MacSetPrivacyMode(false); });
  again.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(NativePrivacyMode, AWorkersSwitchOnWithAMonitorTickDueReturnsTrue) {
  ctl::add_display(ctl::display(1));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  std::atomic<int> result{-1};
  std::thread worker;
  // Queued before the tick for the same moment: it starts a worker whose
  // switch-on then waits behind the tick (left queued by the switch-off
  // below). A worker that held the mutex while it waited would deadlock
  // with that tick.
  mq::after(200ms, [&] {
    // The job keeps the main thread busy until the pending count changes, which shows that the
    // worker has queued its switch-on and is now waiting behind the tick.
    const auto before = zvk_testing::apple::pending_main_queue_jobs();
    worker = std::thread([&] { result = MacSetPrivacyMode(true); });
    while (zvk_testing::apple::pending_main_queue_jobs() == before) std::this_thread::sleep_for(1ms);
  });
  // Must follow the delayed job above: both are due at 200 ms, and the one queued first runs
  // first.
  ctl::change_display_mode(1);
  ctl::run_main_loop();
  ASSERT_TRUE(MacSetPrivacyMode(false));
  // Confirms the mode is really off, so the worker's true comes from a real switch-on and not from
  // a state already held.
  ASSERT_FALSE(black(1));
  ctl::run_main_loop(200ms);
  worker.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(ctl::tap_active());
  EXPECT_TRUE(black(1));
  EXPECT_EQ(zvk_testing::apple::pending_main_queue_jobs(), 0u);  // the stale tick ended its chain
}

}  // namespace
}  // namespace native::privacy_mode
