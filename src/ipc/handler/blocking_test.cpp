#include "src/ipc/handler/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vodozarezuv::ipc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using zvk_common::Result;

// Requests whose jobs finish together come back on the runtime, each with
// its own result, whether they were queued done one by one or all at once.
TEST(BlockingRun, RequestsWhoseJobsFinishTogetherAllResumeWithTheirOwnResults) {
  asio::io_context io(1);
  BlockingPool pool(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr int kRequests = 64;
  std::vector<std::string> got(kRequests);
  std::vector<std::thread::id> resumed_on(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto job = [released, i]() -> Result<std::string> {
            released.wait();
            return std::to_string(i);
          };
          auto result = co_await blocking::run<std::string>(pool, std::move(job));
          got[i] = result ? *result : "error: " + result.error().text();
          resumed_on[i] = std::this_thread::get_id();
        },
        asio::detached);
  }
  io.run_for(20ms);  // every request waits on its job now
  release.set_value();
  io.run_for(10s);  // ends once every request is done
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(resumed_on[i], std::this_thread::get_id());
  }
}

TEST(BlockingRun, AJobThatThrowsOrNeverRunsGivesAnError) {
  asio::io_context io(1);
  std::string thrown, unrun;
  {
    BlockingPool pool(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto job = []() -> Result<int> { throw std::runtime_error("disk gone"); };
          auto result = co_await blocking::run<int>(pool, std::move(job));
          thrown = result ? "value" : result.error().text();
        },
        asio::detached);
    io.run();
    io.restart();

    // The only worker is held, the next job is queued, then the pool stops.
    std::promise<void> release, started;
    auto released = release.get_future().share();
    pool.post([&started, released] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto job = []() -> Result<int> { return 1; };
          auto result = co_await blocking::run<int>(pool, std::move(job));
          unrun = result ? "value" : result.error().text();
        },
        asio::detached);
    io.poll();
    pool.stop();
    release.set_value();
    pool.join();
  }
  io.run();
  EXPECT_EQ(thrown, "configuration job failed: disk gone");
  EXPECT_EQ(unrun, "configuration job could not run");
}

// A runtime destroyed while results wait to be drained drops those requests
// unresumed and frees their operations; a job still running then frees its
// own when it ends.
TEST(BlockingRun, ARuntimeDestroyedWithResultsUndrainedDropsTheirRequests) {
  BlockingPool pool(2);
  auto token = std::make_shared<int>(0);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> go, finished;
  auto going = go.get_future().share();
  bool resumed = false;
  {
    asio::io_context io(1);
    for (int i = 0; i < 2; ++i) {
      const bool held = i == 1;
      asio::co_spawn(
          io,
          [&, held]() -> asio::awaitable<void> {
            auto job = [token, held, released, going, &finished]() -> Result<int> {
              if (held) {
                released.wait();
              } else {
                going.wait();
                finished.set_value();
              }
              return 1;
            };
            auto result = co_await blocking::run<int>(pool, std::move(job));
            resumed = result.has_value();
          },
          asio::detached);
    }
    io.poll();  // both jobs handed over
    go.set_value();
    finished.get_future().wait();  // the first result comes back, never drained
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(resumed);
  // Only the running job still holds it (the first one's worker may still be
  // letting go of its operation).
  for (int i = 0; i < 2000 && token.use_count() > 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(token.use_count(), 2);
  release.set_value();
  for (int i = 0; i < 2000 && token.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace vodozarezuv::ipc
