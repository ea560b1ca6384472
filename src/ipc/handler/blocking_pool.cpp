#include "src/ipc/handler/blocking_pool.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

namespace vodozarezuv::ipc {

namespace {
// How long a worker that runs out of jobs looks for the next one before it
// sleeps: twice the gaps it has been seeing, within these bounds. A client
// that reads again as soon as its reply is in comes back within about two
// thread wake-ups (some 40 us each on a virtual machine), so a look bridges
// the gap and saves a sleep and a wake-up; jobs that come in bursts with long
// pauses between them keep the look short, and the pauses are slept through
// rather than spun.
constexpr auto kLongestLook = std::chrono::microseconds(250);
constexpr auto kShortestLook = std::chrono::microseconds(20);

// The next look after a gap of `gap` between jobs, seen by a look of `look`.
std::chrono::nanoseconds look_after_gap(std::chrono::nanoseconds look, std::chrono::nanoseconds gap) {
  // No look would have bridged it: look less, in case such gaps go on.
  if (gap > kLongestLook) return std::max<std::chrono::nanoseconds>(look / 2, kShortestLook);
  return std::clamp<std::chrono::nanoseconds>(2 * gap, kShortestLook, kLongestLook);
}

// glibc gives the free top of a thread's own heap back to the system only
// from inside free(), and only when the block freed there is at least this
// large (malloc_trim does not reach those tops): a worker that allocated
// much during a burst frees one such block to let its heap shrink.
constexpr std::size_t kShrinkingFree = (64 << 10) + 1;

void shrink_thread_heap() {
  void* block = std::malloc(kShrinkingFree);
  if (!block) return;
  // Written through, so the pair is not optimised away.
  static_cast<volatile char*>(block)[0] = 0;
  std::free(block);
}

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
  post_deferred(std::move(job));
  wake();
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

void BlockingPool::release_memory() {
  {
    std::lock_guard lock(mutex_);
    ++release_round_;
    released_ = 0;
  }
  wake_.notify_all();
}

// Called with the lock held; returns with it held.
void BlockingPool::release_own_memory(std::unique_lock<std::mutex>& lock, std::size_t& seen) {
  seen = release_round_;
  lock.unlock();
  shrink_thread_heap();
  lock.lock();
  // The last worker of the round trims what is left, after every thread
  // heap has shrunk; trimming a large heap takes a while, so it is done here,
  // off the runtime.
  if (seen == release_round_ && ++released_ == threads_.size()) {
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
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
  const auto until = std::chrono::steady_clock::now() + look_for_;
  lock.unlock();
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
  std::size_t seen_release = release_round_;
  for (;;) {
    if (stopped_) return;
    if (seen_release != release_round_) {
      release_own_memory(lock, seen_release);
      continue;
    }
    if (!jobs_.empty()) {
      if (idle_since_) {
        look_for_ = look_after_gap(look_for_, std::chrono::steady_clock::now() - *idle_since_);
        idle_since_.reset();
      }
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
    if (!looking_) {
      // The gap to the next job is timed from here, whichever worker takes it.
      if (!idle_since_) idle_since_ = std::chrono::steady_clock::now();
      if (look_for_job(lock)) continue;
    }
    ++sleeping_;
    wake_.wait(lock);
    --sleeping_;
  }
}

}  // namespace vodozarezuv::ipc
