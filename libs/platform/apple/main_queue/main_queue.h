#pragma once
// Stand-in for the main dispatch queue of a Mac.
//
// What the product calls (the counterparts of dispatch_async_f, dispatch_sync_f
// and dispatch_after_f on the main queue, dispatch_time, and NSThread's
// isMainThread):
//
//   main_queue::async(job)          queue job; returns at once
//   main_queue::sync(job)           queue job and wait until the main thread ran it
//   main_queue::after(delay, job)   queue job once `delay` has passed on MainQueueClock
//   main_queue::is_main_thread()    true on the process's first thread only
//   MainQueueClock::now()           the queue's own clock (steady; starts at 0)
//
// Jobs run one at a time, on the main thread, in the order they fall due (jobs
// due at the same time in the order they were queued). Nothing runs until the
// main thread serves the queue: on a Mac the application's run loop does that;
// here a test does, with zvk_testing::apple::pump_main_queue() (and advances
// MainQueueClock with it). In the daemon nobody serves it, so queued jobs wait
// for ever, as they would on a Mac whose main thread never returns to its loop.
//
// A sync from the main thread aborts the process (on a Mac it deadlocks), and
// so does a sync that the main thread has not served within the deadline a
// test sets (zvk_testing::apple::set_sync_deadline), so a deadlock fails the
// test instead of hanging it. Without a deadline a sync waits for ever.
//
// Process-wide, thread-safe; every test case runs in its own process, so the
// queue and its clock start empty and at 0 in each.

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::apple::main_queue {

// The queue's clock: monotonic, nanoseconds, moved only by whoever serves the
// queue (dispatch_time(DISPATCH_TIME_NOW, ...) reads it).
struct MainQueueClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<MainQueueClock>;
  static constexpr bool is_steady = true;
  static time_point now();
};

using Job = std::function<void()>;

void async(Job job);
// The C form, for jobs that own a heap context (dispatch_async_f).
void async_f(void* context, void (*function)(void*));
void sync(Job job);
void after(MainQueueClock::duration delay, Job job);

bool is_main_thread();

}  // namespace platform::apple::main_queue
