#pragma once
// BlockingPool: the workers that run the handler's blocking configuration
// work. A worker that runs out of jobs looks for the next one for a short
// while before it sleeps (about twice the gaps between jobs lately, so that
// long pauses are slept through), and a new job wakes a sleeping worker only when
// none is looking: under load the jobs of many requests pass without a
// sleep and a wake-up for each, which cost far more than the jobs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vodozarezuv::ipc {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t workers);
  // Stops and joins; jobs that never ran are destroyed unrun.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(Job job);
  // Queues a job and leaves the wake-up to a later wake(): a runtime hands
  // every job of one turn over with one wake-up instead of one each.
  void post_deferred(Job job);
  // Wakes a sleeping worker when jobs wait and no worker looks for them.
  void wake();
  // Each worker, once it is between jobs, hands the free memory its thread
  // holds back to the system; then one of them trims the whole heap.
  void release_memory();
  // The workers finish the job they run and take no other.
  void stop();
  // Waits for the workers to end; then destroys the jobs left unrun.
  void join();

 private:
  void work();
  bool look_for_job(std::unique_lock<std::mutex>& lock);
  void release_own_memory(std::unique_lock<std::mutex>& lock, std::size_t& seen);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for a look without the lock
  std::size_t sleeping_ = 0;
  bool looking_ = false;  // one worker at most looks instead of sleeping
  std::chrono::nanoseconds look_for_ = std::chrono::microseconds(250);  // learnt from the gaps between jobs
  std::optional<std::chrono::steady_clock::time_point> idle_since_;      // the queue ran empty then
  bool stopped_ = false;
  std::size_t release_round_ = 0;  // bumped by release_memory()
  std::size_t released_ = 0;       // workers done with the current round
  std::vector<std::thread> threads_;
};

}  // namespace vodozarezuv::ipc
