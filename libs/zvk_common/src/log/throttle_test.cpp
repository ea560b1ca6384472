/*
 * Drives LogThrottle with made-up time points, so no test waits for a real window to pass.
 */
#include "libs/zvk_common/src/log/throttle.h"

#include <gtest/gtest.h>

namespace zvk_common::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LogThrottle, TenTicksInOneSecondThenOneAfterTheWindow) {
  LogThrottle site{seconds(30)};
  auto t0 = MonoClock::time_point{} + seconds(1000);
  auto first = site.tick_at(t0);
  EXPECT_TRUE(first.first);
  EXPECT_EQ(first.second, 1u);
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(site.tick_at(t0 + milliseconds(100 * i)).first);
  // The first emit reset the count; nine suppressed ticks plus this one make 10.
  auto next = site.tick_at(t0 + seconds(31));
  EXPECT_TRUE(next.first);
  EXPECT_EQ(next.second, 10u);
  EXPECT_EQ(with_count("text", next.second), "text (x10)");
}

TEST(LogThrottle, TicksExactlyOneWindowApartAreAllPlain) {
  LogThrottle site{seconds(5)};
  auto t = MonoClock::time_point{} + seconds(10);
  // The window test is "at least", so exactly 5 s is enough and each count is 1.
  for (int i = 0; i < 4; ++i) {
    auto [emit, count] = site.tick_at(t + seconds(5 * i));
    EXPECT_TRUE(emit);
    EXPECT_EQ(with_count("x", count), "x");
  }
}

TEST(LogThrottle, ClockGoingBackwardsCountsAsNoTimeElapsed) {
  LogThrottle site{seconds(5)};
  auto t = MonoClock::time_point{} + seconds(100);
  EXPECT_TRUE(site.tick_at(t).first);
  // The negative elapsed time is clamped to zero, which is below 5 s.
  EXPECT_FALSE(site.tick_at(t - seconds(50)).first);
}

}  // namespace
}  // namespace zvk_common::log
