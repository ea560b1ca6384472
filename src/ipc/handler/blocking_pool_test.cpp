#include "src/ipc/handler/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vodozarezuv::ipc {
namespace {

using namespace std::chrono_literals;

// Jobs posted while every other worker sleeps and one job blocks must not
// wait behind it, however they are posted.
TEST(BlockingPool, JobsPostedBehindABlockedJobStillRun) {
  for (bool deferred : {false, true}) {
    BlockingPool pool(3);
    std::this_thread::sleep_for(5ms);  // the workers are asleep now
    std::promise<void> release;
    auto released = release.get_future().share();
    pool.post([released] { released.wait(); });
    std::this_thread::sleep_for(1ms);  // the blocked job's worker no longer looks
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) {
      auto job = [&ran] { ++ran; };
      if (deferred) pool.post_deferred(job);
      else pool.post(job);
    }
    if (deferred) pool.wake();
    for (int i = 0; i < 2000 && ran.load() < 8; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 8) << (deferred ? "deferred" : "posted");
    release.set_value();
  }
}

// A stopped pool runs no queued job and destroys it.
TEST(BlockingPool, StopDestroysUnrunJobs) {
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  pool->post([released, &started] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  auto token = std::make_shared<int>(0);
  pool->post([token] { ADD_FAILURE() << "a job ran after stop"; });
  pool->stop();
  release.set_value();
  pool->join();
  EXPECT_EQ(token.use_count(), 1);  // the unrun job is gone
  pool.reset();
}

}  // namespace
}  // namespace vodozarezuv::ipc
