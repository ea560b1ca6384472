#pragma once
// The main queue's state, shared by the queue and the test controls that serve
// it (libs/testing/apple). Not for product code.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/platform/apple/main_queue/main_queue.h"

namespace platform::apple::main_queue::detail {

struct QueueState {
  std::mutex mutex;
  std::condition_variable changed;
  MainQueueClock::time_point now{};
  std::uint64_t next_seq = 0;
  // (due, queue order) -> job
  std::map<std::pair<MainQueueClock::time_point, std::uint64_t>, Job> jobs;
  std::optional<std::chrono::steady_clock::duration> sync_deadline;
};

QueueState& state();

[[noreturn]] void fatal(const char* message);

}  // namespace platform::apple::main_queue::detail
