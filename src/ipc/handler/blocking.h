#pragma once
// Blocking work awaited by a request: one hand-off to the worker pool and
// one completion back on the runtime, nothing else.
//
// A request's job, result and resumption live in one operation, allocated on
// the runtime's thread and freed there: the worker only runs the job and
// queues the operation as done. The first operation queued wakes the runtime
// with one posted drain, which resumes every request done by then, so jobs
// finishing together pass back with one post and no allocation each.
//
// While the job runs, the request's resumption belongs to the runtime: when
// the runtime is destroyed first, the suspended request goes with it, as it
// would from any other wait, and the job runs on and drops its result
// without touching the request again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "src/ipc/handler/blocking_pool.h"

namespace vodozarezuv::ipc::blocking {

namespace asio = boost::asio;

class Registry;

// A request suspended on a job.
class Operation {
 public:
  virtual ~Operation() = default;
  // On a worker: runs the job and keeps its result.
  virtual void run() noexcept = 0;
  // On a worker: the job will never run; its result says so.
  virtual void abandon() noexcept = 0;
  // On the runtime: resumes the request with the result.
  virtual void complete() noexcept = 0;
  // On the runtime: destroys the request's resumption unrun.
  virtual void drop() noexcept = 0;

  Registry& registry() const { return *registry_; }

 private:
  friend class Registry;
  std::shared_ptr<Registry> registry_;  // outlives the runtime for a job still running
  std::shared_ptr<Operation> self_;     // the registry's hold while linked
  Operation* prev_ = nullptr;        // waiting: both links; done: next_ only
  Operation* next_ = nullptr;
};

// The operations of one runtime: those whose job runs, and those done and not
// yet resumed. Jobs share it, so a job that outlives its runtime still finds
// it, closed.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // Runtime thread. The first call names the executor that drains run on.
  void add(std::shared_ptr<Operation> op, const asio::any_io_executor& executor) {
    ++pending_;
    std::lock_guard lock(mutex_);
    if (!executor_) executor_ = asio::prefer(executor, asio::execution::outstanding_work.untracked);
    Operation& node = *op;
    node.registry_ = shared_from_this();
    node.self_ = std::move(op);
    node.next_ = waiting_;
    if (waiting_) waiting_->prev_ = &node;
    waiting_ = &node;
  }

  // Worker thread, after the job ran or was abandoned; takes the worker's
  // hold, so that the operation is freed where it was made. The drain is
  // posted outside the lock; the runtime's shut-down waits for a post under
  // way instead.
  void finish(std::shared_ptr<Operation> op) {
    bool first = false;
    {
      std::unique_lock lock(mutex_);
      Operation& node = *op;
      if (!node.self_) {
        // The runtime has gone and dropped the request. The operation may be
        // the last hold on this registry.
        lock.unlock();
        op.reset();
        return;
      }
      if (node.prev_) node.prev_->next_ = node.next_;
      else waiting_ = node.next_;
      if (node.next_) node.next_->prev_ = node.prev_;
      node.prev_ = nullptr;
      node.next_ = done_;
      first = done_ == nullptr;
      done_ = &node;
      op.reset();  // the registry's hold remains
      if (first) posting_.fetch_add(1, std::memory_order_relaxed);
    }
    if (!first) return;
    asio::post(*executor_, [registry = shared_from_this()] { registry->drain(); });
    posting_.fetch_sub(1, std::memory_order_release);
  }

  // Runtime thread: operations added and not yet resumed or dropped.
  std::size_t pending() const { return pending_; }

  // Runtime thread: the runtime goes, and every operation still held is
  // dropped, once no job is still posting a drain to it.
  void close() {
    std::vector<std::shared_ptr<Operation>> taken;
    {
      std::lock_guard lock(mutex_);
      for (Operation* list : {waiting_, done_}) {
        for (Operation* node = list; node;) {
          Operation* next = node->next_;
          node->prev_ = node->next_ = nullptr;
          taken.push_back(std::move(node->self_));
          node = next;
        }
      }
      waiting_ = done_ = nullptr;
    }
    while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    pending_ = 0;
    for (auto& op : taken) op->drop();
  }

 private:
  // Runtime thread: resumes the requests done so far, in the order their
  // jobs finished.
  void drain() {
    Operation* done = nullptr;
    {
      std::lock_guard lock(mutex_);
      done = std::exchange(done_, nullptr);
    }
    Operation* ordered = nullptr;
    while (done) ordered = std::exchange(done, std::exchange(done->next_, ordered));
    while (ordered) {
      Operation* next = std::exchange(ordered->next_, nullptr);
      std::shared_ptr<Operation> hold = std::move(ordered->self_);
      --pending_;
      hold->complete();
      ordered = next;
    }
  }

  std::mutex mutex_;
  Operation* waiting_ = nullptr;
  Operation* done_ = nullptr;  // latest first
  std::optional<asio::any_io_executor> executor_;
  std::atomic<std::size_t> posting_{0};  // finish() calls posting a drain now
  std::size_t pending_ = 0;              // runtime thread only
};

// The runtime's side: its destruction drops the requests that still wait.
class Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  static inline asio::execution_context::id id;

  explicit Service(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

  const std::shared_ptr<Registry>& registry() const { return registry_; }

  // Hands `job` to the pool; the pool is woken once, after every handler
  // that is ready on the runtime now has run, so the jobs of requests that
  // arrived together share one wake-up. Runtime thread only.
  void hand_off(BlockingPool& pool, BlockingPool::Job job, const asio::any_io_executor& executor) {
    pool.post_deferred(std::move(job));
    if (std::ranges::find(wake_pending_, &pool) != wake_pending_.end()) return;
    wake_pending_.push_back(&pool);
    asio::post(executor, [this, &pool] {
      std::erase(wake_pending_, &pool);
      pool.wake();
    });
  }

 private:
  void shutdown() override { registry_->close(); }

  std::shared_ptr<Registry> registry_;
  std::vector<BlockingPool*> wake_pending_;  // pools whose wake-up is posted; one, as a rule
};

template <class R, class F, class Handler>
class HandlerOperation final : public Operation {
 public:
  HandlerOperation(F job, Handler handler)
      : job_(std::move(job)),
        work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void run() noexcept override {
    try {
      result_.emplace(job_());
    } catch (const std::exception& e) {
      result_.emplace(zvk_common::fail(std::string("configuration job failed: ") + e.what()));
    } catch (...) {
      result_.emplace(zvk_common::fail("configuration job failed"));
    }
  }

  void abandon() noexcept override { result_.emplace(zvk_common::fail("configuration job could not run")); }

  // The request resumes here, inline; its coroutine's exceptions go to its
  // own completion, never out of the drain.
  void complete() noexcept override {
    if (!handler_) return;
    auto executor = asio::get_associated_executor(*handler_);
    auto result = result_ ? std::move(*result_) : zvk_common::fail("configuration job failed");
    asio::dispatch(executor, [handler = std::move(*handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    handler_.reset();
    work_ = {};
  }

  void drop() noexcept override {
    handler_.reset();
    work_ = {};
  }

 private:
  F job_;
  std::optional<zvk_common::Result<R>> result_;  // set by run() or abandon()
  // Keeps the runtime running while the request waits, as a pending wait would.
  asio::any_io_executor work_;
  std::optional<Handler> handler_;
};

// The pool's hold on an operation; small enough to sit inside the pool's job
// without an allocation of its own.
class Handoff {
 public:
  explicit Handoff(std::shared_ptr<Operation> op) : op_(std::move(op)) {}
  Handoff(Handoff&&) noexcept = default;
  Handoff& operator=(Handoff&&) = delete;
  ~Handoff() {
    if (!op_) return;
    op_->abandon();
    finish();
  }

  void operator()() {
    op_->run();
    finish();
  }

 private:
  void finish() {
    Registry& registry = op_->registry();
    registry.finish(std::move(op_));
  }

  std::shared_ptr<Operation> op_;
};

// Runs `job` on the pool and gives its result. Not a coroutine itself, so
// that awaiting it costs no frame of its own.
template <class R, class F>
asio::awaitable<zvk_common::Result<R>> run(BlockingPool& pool, F job) {
  auto initiate = [&pool](auto handler, F job) {
    using Handler = decltype(handler);
    const asio::any_io_executor executor = asio::get_associated_executor(handler);
    Service& service = asio::use_service<Service>(asio::query(executor, asio::execution::context));
    auto op = std::make_shared<HandlerOperation<R, F, Handler>>(std::move(job), std::move(handler));
    service.registry()->add(op, executor);
    service.hand_off(pool, Handoff(std::move(op)), executor);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(zvk_common::Result<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(job));
}

}  // namespace vodozarezuv::ipc::blocking
