/*
 * Checks the main queue through its public calls and the test controls that pump it. Most cases
 * queue jobs, pump from the test's own thread and compare what ran with the clock. The cases with
 * a second thread show who may run, wait for or serve jobs, and the death tests expect the process
 * to abort with a given message.
 */
#include "libs/platform/apple/main_queue/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libs/testing/apple/main_queue_control.h"

namespace platform::apple::main_queue {
namespace {

using namespace std::chrono_literals;
using zvk_testing::apple::pending_main_queue_jobs;
using zvk_testing::apple::pump_main_queue;
using zvk_testing::apple::pump_until;
using zvk_testing::apple::set_sync_deadline;

TEST(MainQueue, NothingRunsUntilPumpedThenJobsRunInDueOrder) {
  std::vector<std::string> ran;
  async([&] { ran.push_back("a"); });
  after(10ms, [&] { ran.push_back("late"); });
  after(5ms, [&] { ran.push_back("sooner"); });
  // This job queues another while it runs. The new one is due at the same time 0, so the same pump
  // reaches it, after b.
  async([&] {
    ran.push_back("b");
    async([&] { ran.push_back("queued by b"); });
  });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(pending_main_queue_jobs(), 4u);

  // Of the four pending jobs a and b are due at 0, and b adds a third; those due at 5 ms and 10 ms
  // stay.
  EXPECT_EQ(pump_main_queue(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "queued by b"}));
  EXPECT_EQ(MainQueueClock::now().time_since_epoch(), 0ns);

  EXPECT_EQ(pump_main_queue(7ms), 1u);
  EXPECT_EQ(ran.back(), "sooner");
  EXPECT_EQ(MainQueueClock::now().time_since_epoch(), 7ms);
  // The clock goes from 7 ms to 10 ms, just enough for the job due at 10 ms.
  EXPECT_EQ(pump_main_queue(3ms), 1u);
  EXPECT_EQ(ran.back(), "late");
  EXPECT_EQ(pending_main_queue_jobs(), 0u);
}

TEST(MainQueue, DelayedJobQueuedByAJobCountsFromItsOwnDueTime) {
  std::vector<std::int64_t> ticks;
  // The function object has to outlive the pump, as each tick queues a copy of it and captures the
  // locals by reference.
  std::function<void()> tick = [&] {
    ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                        MainQueueClock::now().time_since_epoch())
                        .count());
    if (ticks.size() < 5) after(200ms, tick);
  };
  after(200ms, tick);
  // One long pump must set the clock to each job's due time as it runs it. If the clock jumped
  // straight to 1050 ms, the second tick would fall due at 1250 ms instead of 400 ms.
  EXPECT_EQ(pump_main_queue(1s + 50ms), 5u);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{200, 400, 600, 800, 1000}));
  EXPECT_EQ(MainQueueClock::now().time_since_epoch(), 1050ms);
}

TEST(MainQueue, JobsRunOnTheProcesssFirstThread) {
  EXPECT_TRUE(is_main_thread());
  // Starts as true so that the check below fails unless the thread really stored false.
  bool other = true;
  std::thread([&] { other = is_main_thread(); }).join();
  EXPECT_FALSE(other);

  bool in_job = false;
  // Joining before the pump makes sure the job is already queued, and shows that the thread that
  // queues a job is not the one that runs it.
  std::thread([&] { async([&] { in_job = is_main_thread(); }); }).join();
  pump_main_queue();
  EXPECT_TRUE(in_job);
}

TEST(MainQueue, SyncFromAnotherThreadReturnsOnceTheMainThreadRanIt) {
  set_sync_deadline(10s);
  std::atomic<bool> returned{false};
  int value = 0;
  std::thread caller([&] {
    sync([&] { value = 42; });
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);  // nobody served the queue yet
  // Pumps until the caller has returned from sync, since joining first would leave nobody to serve
  // the job it waits for.
  pump_until([&] { return returned.load(); });
  caller.join();
  EXPECT_EQ(value, 42);
}

struct ContextJob {
  std::vector<int>* out;
  int n;
};

TEST(MainQueue, AsyncFHandsItsContextToTheFunction) {
  std::vector<int> out;
  // Each context is allocated here and deleted by the function that receives it, so a job that
  // never ran would leak its context.
  for (int i = 0; i < 3; ++i)
    async_f(new ContextJob{&out, i}, [](void* p) {
      auto* job = static_cast<ContextJob*>(p);
      job->out->push_back(job->n);
      delete job;
    });
  pump_main_queue();
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
}

TEST(MainQueueDeathTest, SyncFromTheMainThreadAborts) {
  // The threadsafe style runs the death test in a freshly started process instead of a plain fork,
  // which matters as the code under test uses threads and locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(sync([] {}), "sync from the main thread would deadlock");
}

TEST(MainQueueDeathTest, SyncNobodyServesAbortsAtItsDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_sync_deadline(100ms);
        std::thread([] { sync([] {}); }).join();
      },
      "sync was not served by the main thread within its deadline");
}

TEST(MainQueueDeathTest, PumpingFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { pump_main_queue(); }).join(), "served from a thread other than the main thread");
}

}  // namespace
}  // namespace platform::apple::main_queue
