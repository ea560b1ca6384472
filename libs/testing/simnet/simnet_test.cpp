/*
 * Checks that the simulated network repeats itself for a given seed, and that timers, deliveries
 * and cuts act in clock order. run() sends 100 numbered one-byte datagrams over one link and
 * returns the bytes in arrival order, so a loss shows as a missing value and reordering as an
 * unsorted list.
 */
#include "libs/testing/simnet/simnet.h"

#include <gtest/gtest.h>

namespace zvk_testing::simnet {
namespace {

using namespace std::chrono_literals;

Endpoint ep(const char* a, unsigned short port) { return Endpoint(boost::asio::ip::make_address(a), port); }

std::vector<std::uint8_t> run(std::uint64_t seed, LinkConditions c, std::size_t* dropped = nullptr) {
  SimNetwork net(seed, c);
  std::vector<std::uint8_t> got;
  net.bind(ep("10.0.0.2", 1), [&](const Endpoint&, ByteView b) { got.push_back(b[0]); });
  // All are sent at the same simulated instant, so only the drawn delays can change their order.
  for (std::uint8_t i = 0; i < 100; ++i) net.send(ep("10.0.0.1", 1), ep("10.0.0.2", 1), Bytes{i});
  net.run_for(1s);
  if (dropped) *dropped = net.dropped();
  return got;
}

TEST(SimNetwork, LossDelayAndReorderAreFixedBySeed) {
  const LinkConditions lossy{.loss = 0.25, .min_delay = 1ms, .max_delay = 50ms};
  std::size_t dropped = 0;
  auto a = run(5, lossy, &dropped);
  EXPECT_EQ(a, run(5, lossy));
  EXPECT_NE(a, run(6, lossy));
  // Duplication is off and the 1 s run outlasts the 50 ms maximum delay, so each datagram is
  // either received or counted as dropped.
  EXPECT_EQ(a.size() + dropped, 100u);
  EXPECT_GT(dropped, 10u);
  EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));
  auto in_order = run(5, {});
  EXPECT_EQ(in_order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
}

TEST(SimNetwork, TimersAndDeliveriesInTimeOrderAndCuts) {
  SimNetwork net(1, {.min_delay = 10ms, .max_delay = 10ms});
  std::vector<std::string> log;
  const Endpoint a = ep("10.0.0.1", 1), b = ep("10.0.0.2", 1);
  net.bind(b, [&](const Endpoint&, ByteView) { log.push_back("recv"); });
  // Due at 5 ms, while the datagram sent below arrives at 10 ms.
  std::optional<TimePoint> due = net.now() + 5ms;
  net.add_timer_source([&] { return due; }, [&](TimePoint) {
    log.push_back("timer");
    // Without a deadline the source is passed over; an unchanged one would fire again at once.
    due.reset();
  });
  net.send(a, b, Bytes{1});
  net.run_for(20ms);
  EXPECT_EQ(log, (std::vector<std::string>{"timer", "recv"}));
  net.set_cut(a.address(), b.address(), true);
  net.send(a, b, Bytes{1});
  net.run_for(20ms);
  EXPECT_EQ(log.size(), 2u);
  net.set_cut(a.address(), b.address(), false);
  net.send(a, b, Bytes{1});
  net.run_for(20ms);
  EXPECT_EQ(log.size(), 3u);
  // The datagram lost to the cut counts too: three sent, two received.
  EXPECT_EQ(net.sent_count(a, b), 3u);
  // A source that never moves its deadline is a fault of the core under test.
  net.add_timer_source([&] { return std::optional<TimePoint>(net.now()); }, [](TimePoint) {});
  EXPECT_THROW(net.run_for(1s), std::runtime_error);
}

}  // namespace
}  // namespace zvk_testing::simnet
