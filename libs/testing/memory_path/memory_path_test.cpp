/*
 * Checks one memory path pair for delivery under loss, state reports and dropped sends after a
 * failure.
 */
#include "libs/testing/memory_path/memory_path.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace zvk_testing::memory_path {
namespace {

using namespace std::chrono_literals;

TEST(MemoryPath, CarriesDatagramsAndStatesWithLossBySeed) {
  boost::asio::io_context io;
  auto [a, b] = make_memory_path_pair(io.get_executor(), {.seed = 3, .loss = 0.5, .max_delay = 5ms});
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<PathState> states;
  b->on_receive([&](std::span<const std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
  b->on_state([&](PathState s) { states.push_back(s); });
  for (std::uint8_t i = 0; i < 100; ++i) a->send(std::vector<std::uint8_t>{i});
  // Far longer than the 5 ms maximum delay, so datagrams that were not lost have arrived.
  io.run_for(50ms);
  // About 50 of 100 should arrive at a loss of 0.5; the wide bounds avoid depending on exact
  // draws.
  EXPECT_GT(got.size(), 20u);
  EXPECT_LT(got.size(), 80u);
  b->set_state(PathState::Failed);
  // A context that ran out of work stays stopped until restarted, and the posted state change
  // would not run.
  io.restart();
  io.run_for(10ms);
  EXPECT_EQ(states, (std::vector<PathState>{PathState::Connected, PathState::Failed}));
  b->send(std::vector<std::uint8_t>{1});
  EXPECT_EQ(b->sent(), 0u);
}

}  // namespace
}  // namespace zvk_testing::memory_path
