#include "libs/testing/apple/main_queue_control.h"

#include <thread>

#include "libs/platform/apple/main_queue/main_queue_state.h"

namespace zvk_testing::apple {

namespace mq = platform::apple::main_queue;

namespace {

// Runs the first job due at or before `until`, moving the clock to its due
// time; false when none is due.
bool run_one(mq::MainQueueClock::time_point until) {
  auto& s = mq::detail::state();
  mq::Job job;
  {
    std::lock_guard lock(s.mutex);
    if (s.jobs.empty()) return false;
    auto first = s.jobs.begin();
    if (first->first.first > until) return false;
    // The clock never moves back: an overdue job runs at the present time.
    if (first->first.first > s.now) s.now = first->first.first;
    // Taken out of the queue before it runs, so the job can lock the mutex itself, or pump again,
    // without deadlock or a second run.
    job = std::move(first->second);
    s.jobs.erase(first);
  }
  job();
  return true;
}

}  // namespace

std::size_t pump_main_queue(mq::MainQueueClock::duration advance) {
  if (!mq::is_main_thread()) mq::detail::fatal("served from a thread other than the main thread");
  if (advance < mq::MainQueueClock::duration::zero()) advance = mq::MainQueueClock::duration::zero();
  auto& s = mq::detail::state();
  mq::MainQueueClock::time_point target;
  {
    std::lock_guard lock(s.mutex);
    // Fixed before any job runs, so jobs that move the clock do not extend the range.
    target = s.now + advance;
  }
  std::size_t ran = 0;
  while (run_one(target)) ++ran;
  {
    std::lock_guard lock(s.mutex);
    // Covers the stretch after the last job that ran.
    if (s.now < target) s.now = target;
  }
  return ran;
}

void set_sync_deadline(std::chrono::steady_clock::duration deadline) {
  auto& s = mq::detail::state();
  std::lock_guard lock(s.mutex);
  s.sync_deadline = deadline;
}

std::size_t pending_main_queue_jobs() {
  auto& s = mq::detail::state();
  std::lock_guard lock(s.mutex);
  return s.jobs.size();
}

void pump_once_or_wait(std::chrono::steady_clock::time_point give_up) {
  // Returns at once after any work, so that pump_until asks done() again before it waits or gives
  // up.
  if (pump_main_queue() > 0) return;
  if (std::chrono::steady_clock::now() > give_up) mq::detail::fatal("pump_until gave up waiting");
  auto& s = mq::detail::state();
  std::unique_lock lock(s.mutex);
  // Wakes early for a due job, else returns after 5 ms so that a done() that depends on something
  // else is asked again.
  s.changed.wait_for(lock, std::chrono::milliseconds(5),
                     [&] { return !s.jobs.empty() && s.jobs.begin()->first.first <= s.now; });
}

}  // namespace zvk_testing::apple
