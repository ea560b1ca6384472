/*
 * Exercises the event objects, their reference counts and the double-click interval through the
 * public calls, while test controls script the keyboard flags, cursor position and creation
 * failures. The reference-count tests push the registry of live objects through growth, scattered
 * removal and concurrent use. Several tests end by expecting live_objects() to be 0; that count
 * covers the whole process, so an object leaked by one test also upsets those run after it in the
 * same process.
 */
#include "libs/platform/apple/events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/platform/apple/events/double_click.h"
#include "libs/testing/apple/events_control.h"

namespace platform::apple::events {
namespace {

using namespace zvk_testing::apple;

TEST(Events, EventsCarryTheirSourceStateAndTheScriptedStartingFlags) {
  set_keyboard_event_flags(103, 0x800100);
  set_cursor_position({12.5, 40});
  auto* hid = event_source_create(kSourceStateHidSystem);
  auto* session = event_source_create(kSourceStateCombinedSession);
  ASSERT_TRUE(hid && session);

  // Key 103 has scripted flags, so its event starts with 0x800100; key 0 has none and starts with
  // 0. The source state field follows the source: 0 for the combined session, 1 for the HID
  // system.
  auto* f11 = keyboard_event_create(session, 103, false);
  auto* a = keyboard_event_create(hid, 0, true);
  auto* empty = event_create(nullptr);
  EXPECT_EQ(f11->type, kEventKeyUp);
  EXPECT_EQ(event_flags(f11), 0x800100u);
  EXPECT_EQ(event_integer_field(f11, kFieldSourceStateId), 0);
  EXPECT_EQ(a->type, kEventKeyDown);
  EXPECT_EQ(event_flags(a), 0u);
  EXPECT_EQ(event_integer_field(a, kFieldSourceStateId), 1);
  EXPECT_EQ(event_location(empty), (Point{12.5, 40}));

  // Clearing the flags before the post means the record must show 0 rather than the scripted
  // 0x800100.
  event_set_integer_field(f11, kFieldSourceUserData, 100);
  event_set_flags(f11, 0);
  event_post(kTapHid, f11);
  event_set_flags(f11, 7);  // a change after the post does not reach the record
  auto posted = posted_events();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].location, kTapHid);
  EXPECT_EQ(posted[0].key_code, 103);
  EXPECT_FALSE(posted[0].key_down);
  EXPECT_EQ(posted[0].flags, 0u);
  EXPECT_EQ(posted[0].field(kFieldSourceUserData), 100);

  for (Object* o : std::initializer_list<Object*>{hid, session, f11, a, empty}) release(o);
  EXPECT_EQ(live_objects(), 0);
}

TEST(Events, MouseAndScrollEventsKeepWhatTheyWereMadeWith) {
  auto* m = mouse_event_create(nullptr, kEventRightMouseDown, {3, 4}, 0);
  auto* w = scroll_wheel_event_create(nullptr, 0, 2, -5, 7, 0);
  EXPECT_EQ(m->type, kEventRightMouseDown);
  EXPECT_EQ(m->location, (Point{3, 4}));
  EXPECT_EQ(w->type, kEventScrollWheel);
  EXPECT_EQ(w->wheel_count, 2u);
  EXPECT_EQ(w->wheel[0], -5);
  EXPECT_EQ(w->wheel[1], 7);
  release(m);
  release(w);
}

TEST(Events, EachKindOfCreationCanBeMadeToFail) {
  struct Case {
    Creation what;
    bool (*made)();
  };
  // Lambdas without captures convert to plain function pointers, so a row can pair a kind with the
  // call it must block.
  const Case cases[] = {
      {Creation::Source, [] { return event_source_create(0) != nullptr; }},
      {Creation::Empty, [] { return event_create(nullptr) != nullptr; }},
      {Creation::Keyboard, [] { return keyboard_event_create(nullptr, 1, true) != nullptr; }},
      {Creation::Mouse, [] { return mouse_event_create(nullptr, kEventMouseMoved, {}, 0) != nullptr; }},
      {Creation::Scroll, [] { return scroll_wheel_event_create(nullptr, 0, 2, 0, 0, 0) != nullptr; }},
  };
  for (const auto& c : cases) {
    fail_creation(c.what);
    EXPECT_FALSE(c.made()) << static_cast<int>(c.what);
    // Switched off again so that the next row runs with only its own failure set.
    fail_creation(c.what, false);
  }
  EXPECT_EQ(live_objects(), 0);
}

TEST(Events, ReferenceCountsFollowRetainAndRelease) {
  auto* source = event_source_create(0);
  EXPECT_EQ(retain_count(source), 1);
  retain(source);
  EXPECT_EQ(retain_count(source), 2);
  release(source);
  release(source);
  // The pointer dangles here, but retain_count only looks its address up among the live objects
  // and reads the count if it is found.
  EXPECT_EQ(retain_count(source), 0);  // destroyed
  EXPECT_EQ(live_objects(), 0);
}

TEST(Events, EveryLiveObjectStaysKnownWhileOthersGo) {
  std::vector<Event*> events;
  // Enough objects to make the live table grow repeatedly: it doubles once more than half full, so
  // 3000 entries need at least 8192 slots.
  for (int i = 0; i < 3000; ++i) events.push_back(event_create(nullptr));
  EXPECT_EQ(live_objects(), 3000);
  // Scattered releases, then a check of every object, gone or not.
  for (std::size_t i = 0; i < events.size(); ++i)
    if (i % 3 != 1) release(events[i]);
  // Indices 1, 4, ... 2998 were kept, which is 1000 of the 3000.
  EXPECT_EQ(live_objects(), 1000);
  // A survivor reported as 0 would mean that an erase broke the probe run leading to it.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(retain_count(events[i]), i % 3 == 1 ? 1 : 0) << i;
  for (std::size_t i = 1; i < events.size(); i += 3) {
    retain(events[i]);
    release(events[i]);
    release(events[i]);
  }
  EXPECT_EQ(live_objects(), 0);
}

TEST(Events, RetainAndReleaseStayRightWhileOtherObjectsComeAndGo) {
  // Threads retain and release objects they hold while others are made and
  // destroyed around them; a held object missed by the live check aborts.
  std::vector<Event*> held;
  for (int i = 0; i < 1000; ++i) held.push_back(event_create(nullptr));
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u)
    users.emplace_back([&held, &stop] {
      while (!stop.load())
        for (Event* e : held) {
          // This reference comes on top of the one the creation gave, so the count cannot reach 0
          // while the threads run.
          retain(e);
          release(e);
        }
    });
  for (int round = 0; round < 100; ++round) {
    std::vector<Event*> churn;
    for (int i = 0; i < 1000; ++i) churn.push_back(event_create(nullptr));
    // Even entries go first and odd ones after, so erasures keep opening gaps between entries
    // still in use.
    for (std::size_t i = 0; i < churn.size(); i += 2) release(churn[i]);
    for (std::size_t i = 1; i < churn.size(); i += 2) release(churn[i]);
  }
  stop = true;
  for (auto& t : users) t.join();
  for (Event* e : held) {
    // Checked only after the joins, when every retain has been matched and just the creation's
    // reference is left.
    EXPECT_EQ(retain_count(e), 1);
    release(e);
  }
  EXPECT_EQ(live_objects(), 0);
}

TEST(EventsDeathTest, ReleasingADestroyedObjectAborts) {
  // This style runs the test binary afresh for the child instead of only forking, which matters in
  // a process where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* e = event_create(nullptr);
        release(e);
        release(e);
      },
      "already destroyed");
}

TEST(DoubleClick, MissingClassUntilATestProvidesOne) {
  EXPECT_EQ(double_click_interval_seconds(), std::nullopt);
  set_double_click_interval(0.25);
  EXPECT_EQ(double_click_interval_seconds(), 0.25);
}

}  // namespace
}  // namespace platform::apple::events
