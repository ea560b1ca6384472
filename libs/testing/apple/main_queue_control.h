#pragma once
// Serving the main-queue stand-in from a test (the part of a Mac's run loop
// that runs main-queue jobs).
//
//   pump_main_queue()            run every job due now, also jobs they queue
//                                that are due now; returns how many ran
//   pump_main_queue(advance)     the same, then move MainQueueClock forward by
//                                `advance`, stopping at each job's due time to
//                                run it (so a job queued by a job with a delay
//                                falls due relative to the right time)
//   set_sync_deadline(d)         a sync not served within d (real time) aborts
//   pending_main_queue_jobs()    jobs queued and not yet run
//
// Pumping from any thread but the main thread aborts: the queue's jobs rely
// on running there.

#include <chrono>
#include <cstddef>

#include "libs/platform/apple/main_queue/main_queue.h"

namespace zvk_testing::apple {

std::size_t pump_main_queue(
    platform::apple::main_queue::MainQueueClock::duration advance = std::chrono::nanoseconds(0));
void set_sync_deadline(std::chrono::steady_clock::duration deadline);
std::size_t pending_main_queue_jobs();

// Serves the queue from the calling thread (the main thread) until done()
// answers true, a little real time between rounds; aborts past `limit`, so a
// test waiting for a sync caller never hangs.
template <class Pred>
void pump_until(Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

void pump_once_or_wait(std::chrono::steady_clock::time_point give_up);

template <class Pred>
void pump_until(Pred done, std::chrono::steady_clock::duration limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) pump_once_or_wait(give_up);
}

}  // namespace zvk_testing::apple
