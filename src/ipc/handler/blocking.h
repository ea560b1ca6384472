#pragma once
// Blocking work awaited by a request: one hand-off to the worker pool and
// one completion posted back to the runtime, nothing else.
//
// While the job runs, the request's resumption belongs to the runtime: when
// the runtime is destroyed first, the suspended request goes with it, as it
// would from any other wait, and the job runs on and drops its result
// without touching the request again.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "src/ipc/handler/blocking_pool.h"

namespace vodozarezuv::ipc::blocking {

namespace asio = boost::asio;

// A request suspended on a job. Its links are guarded by the registry.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Destroys the request's resumption unrun. Called once, after unlinking.
  virtual void drop() noexcept = 0;

 private:
  friend class Registry;
  std::shared_ptr<Waiter> self_;  // the registry's hold while linked
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

// The requests of one runtime that wait for a job. Jobs share it, so a job
// that outlives its runtime still finds it, closed.
class Registry {
 public:
  void add(std::shared_ptr<Waiter> w) {
    std::lock_guard lock(mutex_);
    Waiter& node = *w;
    node.self_ = std::move(w);
    node.next_ = head_;
    if (head_) head_->prev_ = &node;
    head_ = &node;
  }

  // Runs `resume` (which posts the request's resumption) unless the runtime
  // has gone. The lock keeps the runtime's shut-down from passing between
  // the check and the post.
  template <class F>
  void finish(Waiter& w, F&& resume) {
    std::lock_guard lock(mutex_);
    if (!w.self_) return;
    auto hold = unlink(w);
    resume();
  }

  // The runtime goes: every waiting request is taken out, to be dropped.
  std::vector<std::shared_ptr<Waiter>> close() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Waiter>> taken;
    while (head_) taken.push_back(unlink(*head_));
    return taken;
  }

 private:
  std::shared_ptr<Waiter> unlink(Waiter& w) {
    if (w.prev_) w.prev_->next_ = w.next_;
    else head_ = w.next_;
    if (w.next_) w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
    return std::move(w.self_);
  }

  std::mutex mutex_;
  Waiter* head_ = nullptr;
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
  template <class Executor>
  void hand_off(BlockingPool& pool, BlockingPool::Job job, const Executor& executor) {
    pool.post_deferred(std::move(job));
    if (std::ranges::find(wake_pending_, &pool) != wake_pending_.end()) return;
    wake_pending_.push_back(&pool);
    asio::post(executor, [this, &pool] {
      std::erase(wake_pending_, &pool);
      pool.wake();
    });
  }

 private:
  void shutdown() override {
    for (auto& w : registry_->close()) w->drop();
  }

  std::shared_ptr<Registry> registry_;
  std::vector<BlockingPool*> wake_pending_;  // pools whose wake-up is posted; one, as a rule
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void drop() noexcept override {
    handler_.reset();
    work_ = {};
  }

  // Posts the resumption with the result to the request's executor.
  template <class R>
  void post(R result) {
    auto executor = asio::get_associated_executor(*handler_);
    asio::post(executor, [handler = std::move(*handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    handler_.reset();
    work_ = {};
  }

 private:
  // Keeps the runtime running while the request waits, as a pending wait would.
  asio::any_io_executor work_;
  std::optional<Handler> handler_;
};

// The pool's side: runs the job and delivers its result once; a job dropped
// unrun (the pool stopped) delivers that instead. A job that throws ended
// abnormally and becomes an error like any other.
template <class R, class F, class Handler>
class Job {
 public:
  Job(std::shared_ptr<Registry> registry, std::shared_ptr<HandlerWaiter<Handler>> waiter, F job)
      : registry_(std::move(registry)), waiter_(std::move(waiter)), job_(std::move(job)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (waiter_) deliver(zvk_common::fail("configuration job could not run"));
  }

  void operator()() {
    zvk_common::Result<R> result = zvk_common::fail("configuration job failed");
    try {
      result = job_();
    } catch (const std::exception& e) {
      result = zvk_common::fail(std::string("configuration job failed: ") + e.what());
    } catch (...) {
    }
    deliver(std::move(result));
  }

 private:
  void deliver(zvk_common::Result<R> result) {
    auto waiter = std::move(waiter_);
    registry_->finish(*waiter, [&] { waiter->post(std::move(result)); });
  }

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<HandlerWaiter<Handler>> waiter_;
  F job_;
};

// Runs `job` on the pool and gives its result.
template <class R, class F>
asio::awaitable<zvk_common::Result<R>> run(BlockingPool& pool, F job) {
  auto executor = co_await asio::this_coro::executor;
  Service& service = asio::use_service<Service>(asio::query(executor, asio::execution::context));
  auto initiate = [&pool, &service, &executor](auto handler, F job) {
    using Handler = decltype(handler);
    auto waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
    service.registry()->add(waiter);
    service.hand_off(pool, Job<R, F, Handler>(service.registry(), std::move(waiter), std::move(job)), executor);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(zvk_common::Result<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(job));
}

}  // namespace vodozarezuv::ipc::blocking
