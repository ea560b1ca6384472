#include "src/common/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>

#include "libs/testing/proxies/helpers.h"

namespace vodozarezuv::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zvk_testing::proxies::run_coroutine;

// What a step saw of its own wait.
struct Seen {
  bool cut_off = false;  // its wait ended by cancellation
  bool ended = false;    // it ran to its end
};

// Waits `wait` on a timer of its own, then gives 7. (A step that is not cut
// off when it should be ends after its wait, uncut.)
asio::awaitable<int> waiting_step(std::chrono::steady_clock::duration wait, Seen& seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  seen.cut_off = ec == asio::error::operation_aborted;
  seen.ended = true;
  co_return 7;
}

TEST(WithinLimit, StepOrLimitWhicheverComesFirst) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration wait;
    std::chrono::steady_clock::duration limit;
    std::optional<int> result;
    bool cut_off;
  } cases[] = {
      {"step first", 1ms, 1h, 7, false},
      {"limit first", 3s, 20ms, std::nullopt, true},
      {"no time at all", 3s, 0ms, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Seen seen;
    auto r = run_coroutine(io, within_limit(waiting_step(c.wait, seen), c.limit));
    EXPECT_EQ(r, c.result);
    // The step was waited for, and neither its timer nor the limit's is
    // left behind: the runtime runs out of work.
    EXPECT_TRUE(seen.ended);
    EXPECT_EQ(seen.cut_off, c.cut_off);
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped()) << "a timer outlived the step";
  }
}

TEST(WithinLimit, StepErrorsComeThrough) {
  asio::io_context io;
  auto failing = []() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("step failed");
  };
  EXPECT_THROW(run_coroutine(io, within_limit(failing(), 1h)), std::runtime_error);
}

TEST(WithinLimit, AnOuterLimitCutsAnInnerStep) {
  asio::io_context io;
  Seen seen;
  auto inner = [&]() -> asio::awaitable<std::optional<int>> {
    auto r = co_await within_limit(waiting_step(3s, seen), 1h);
    co_return r;
  };
  auto r = run_coroutine(io, within_limit(inner(), 20ms));
  EXPECT_FALSE(r);
  EXPECT_TRUE(seen.cut_off);
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "a timer outlived the steps";
}

}  // namespace
}  // namespace vodozarezuv::common
