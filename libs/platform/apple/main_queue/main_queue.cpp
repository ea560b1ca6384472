/*
 * Keeps jobs in one process-wide map ordered by due time and then by queue number, under a single
 * mutex. Immediate, delayed and synchronous calls each work out a due time from the stored clock
 * and go through the same insert, which wakes the waiters. Nothing here removes a job or moves the
 * clock; whoever serves the queue does both through the shared state.
 */
#include "libs/platform/apple/main_queue/main_queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libs/platform/apple/main_queue/main_queue_state.h"

namespace platform::apple::main_queue {

namespace detail {

QueueState& state() {
  static QueueState& s = *new QueueState();
  return s;
}

void fatal(const char* message) {
  std::fprintf(stderr, "fatal: main queue: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

namespace {

void enqueue_at(MainQueueClock::time_point due, Job job) {
  auto& s = detail::state();
  {
    std::lock_guard lock(s.mutex);
    // The sequence number breaks ties: jobs numbered 3 and 4, both due at 5 ms, sort in that order
    // and neither displaces the other.
    s.jobs.emplace(std::make_pair(due, s.next_seq++), std::move(job));
  }
  s.changed.notify_all();
}

}  // namespace

MainQueueClock::time_point MainQueueClock::now() {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  return s.now;
}

void async(Job job) {
  auto& s = detail::state();
  MainQueueClock::time_point due;
  {
    std::lock_guard lock(s.mutex);
    due = s.now;
  }
  // The lock is released by now because enqueue_at takes the same non-recursive mutex.
  enqueue_at(due, std::move(job));
}

void async_f(void* context, void (*function)(void*)) {
  async([context, function] { function(context); });
}

void after(MainQueueClock::duration delay, Job job) {
  auto& s = detail::state();
  MainQueueClock::time_point due;
  {
    std::lock_guard lock(s.mutex);
    // A negative delay counts as zero, so no job sorts ahead of the current time.
    due = s.now + (delay < MainQueueClock::duration::zero() ? MainQueueClock::duration::zero() : delay);
  }
  enqueue_at(due, std::move(job));
}

void sync(Job job) {
  if (is_main_thread()) detail::fatal("sync from the main thread would deadlock");
  struct Done {
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  auto& s = detail::state();
  std::optional<std::chrono::steady_clock::duration> deadline;
  MainQueueClock::time_point due;
  {
    std::lock_guard lock(s.mutex);
    deadline = s.sync_deadline;
    due = s.now;
  }
  enqueue_at(due, [done, job = std::move(job)] {
    job();
    auto& st = detail::state();
    {
      // Setting the flag under the mutex keeps the waiter from missing the wake-up between its
      // check and its sleep.
      std::lock_guard lock(st.mutex);
      done->done = true;
    }
    st.changed.notify_all();
  });
  std::unique_lock lock(s.mutex);
  if (!deadline) {
    s.changed.wait(lock, [&] { return done->done; });
    return;
  }
  // The deadline runs in real time, not on MainQueueClock.
  if (!s.changed.wait_for(lock, *deadline, [&] { return done->done; }))
    detail::fatal("sync was not served by the main thread within its deadline");
}

bool is_main_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

}  // namespace platform::apple::main_queue
