#include "src/ipc/handler/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace vodozarezuv::ipc {

namespace {
// About what a worker's sleep and wake-up cost together; looking longer
// would spend more than it saves.
constexpr auto kLookFor = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

BlockingPool::BlockingPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  const bool wake = sleeping_ > 0 && !looking_;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void BlockingPool::post_deferred(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
}

void BlockingPool::wake() {
  std::unique_lock lock(mutex_);
  const bool wake = !jobs_.empty() && sleeping_ > 0 && !looking_;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Ends a worker's look at once.
    queued_.store(1, std::memory_order_release);
  }
  wake_.notify_all();
}

void BlockingPool::join() {
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  std::deque<Job> unrun;
  {
    std::lock_guard lock(mutex_);
    unrun.swap(jobs_);
    queued_.store(0, std::memory_order_release);
  }
  // Destroyed outside the lock: a job's destructor may report that it never ran.
  unrun.clear();
}

// Looks for a job without sleeping, for a short while; true when there is
// one (or the pool stopped). Called and returns with the lock held.
bool BlockingPool::look_for_job(std::unique_lock<std::mutex>& lock) {
  looking_ = true;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kLookFor;
  for (unsigned spins = 1; queued_.load(std::memory_order_acquire) == 0; ++spins) {
    relax();
    if (spins % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  lock.lock();
  looking_ = false;
  return !jobs_.empty() || stopped_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return;
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      // A job posted while this worker was looking woke nobody: the rest
      // must not wait behind this one.
      const bool wake = !jobs_.empty() && sleeping_ > 0 && !looking_;
      lock.unlock();
      if (wake) wake_.notify_one();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (!looking_ && look_for_job(lock)) continue;
    ++sleeping_;
    wake_.wait(lock);
    --sleeping_;
  }
}

}  // namespace vodozarezuv::ipc
