/*
 * Exercises the semaphore, the watch channel and the queue by racing each wait against a short
 * timer with the awaitable || operator, which cancels the side that loses. The single-threaded
 * tests write their scenario as one coroutine that returns "ok" or a phrase naming the step that
 * went wrong, and run() drives it to its end. The semaphore also gets a stress test on four
 * threads, where half of the waiters give up at once.
 */
#include "libs/zvk_common/src/webrtc/stack/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zvk_common::webrtc::stack {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs the context until no work is left, so the future is ready when get() is called; get() also
// rethrows whatever the coroutine threw. The restart clears the stopped state, without which a
// later run() on the same context would return at once.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

TEST(AsyncSemaphore, CancelledAcquireKeepsThePermitForTheNextWaiter) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  // Takes the only permit, so the acquire below has to wait and the timer can win.
  ASSERT_TRUE(sem.try_acquire());
  auto body = [&]() -> asio::awaitable<std::string> {
    // A waiter that loses against a deadline takes nothing.
    auto r = co_await (sem.acquire() || sleep_for(10ms));
    // The index names the operand that finished first: 0 is the acquire, 1 is the sleep.
    if (r.index() != 1) co_return "first wait did not time out";
    sem.release();
    auto again = co_await sem.acquire();
    if (again != AsyncSemaphore::Acquire::Acquired) co_return "permit lost";
    // The one permit is held again here, so a success would mean that the cancelled wait had added
    // one.
    if (sem.try_acquire()) co_return "two permits";
    sem.close();
    auto closed = co_await sem.acquire();
    co_return closed == AsyncSemaphore::Acquire::Closed ? "ok" : "acquired after close";
  };
  EXPECT_EQ(run(io, body()), "ok");
}

TEST(AsyncSemaphore, PermitsPassBetweenThreadsWithoutLoss) {
  asio::thread_pool pool(4);
  AsyncSemaphore sem(1);
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  // Odd tasks may give up and even ones wait as long as it takes, so 200 tasks leave exactly 100
  // that must count themselves in done.
  for (int i = 0; i < 200; ++i) {
    // Each on a strand of its own: a parallel wait must not race itself.
    asio::co_spawn(asio::make_strand(pool), [&, i]() -> asio::awaitable<void> {
      // Half of them give up at once; the others must still all get through.
      if (i % 2) {
        // The result is kept by side effect: a permit won in the same moment
        // as the deadline is not dropped with the losing branch's value.
        bool got = false;
        auto take = [&]() -> asio::awaitable<void> {
          got = co_await sem.acquire() == AsyncSemaphore::Acquire::Acquired;
        };
        co_await (take() || sleep_for(0ms));
        if (got) sem.release();
        co_return;
      }
      auto r = co_await sem.acquire();
      if (r == AsyncSemaphore::Acquire::Acquired) {
        int now = ++inside;
        int m = max_inside.load();
        // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once
        // this value is stored or another thread has stored one at least as large.
        while (now > m && !max_inside.compare_exchange_weak(m, now)) {}
        --inside;
        sem.release();
        ++done;
      }
    }, asio::detached);
  }
  // Waits for every detached coroutine; they hold references to the semaphore and counters on this
  // stack, and the counts are final only afterwards.
  pool.join();
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(Watch, ReceiverSeesChangesAndTheSenderGoing) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  // The init-captures bind references to the structured bindings, so moving tx inside the
  // coroutine empties the test's own sender.
  auto body = [&, &tx = tx, &rx = rx]() -> asio::awaitable<std::string> {
    if (rx.borrow_and_update() != 0) co_return "initial";
    auto r = co_await (rx.changed() || sleep_for(5ms));
    if (r.index() != 1) co_return "changed without a send";
    tx.send(7);
    if (co_await rx.changed() != Watch<int>::Wait::Changed || rx.borrow() != 7) co_return "missed a send";
    { Watch<int>::Sender gone = std::move(tx); }
    // The sender was destroyed before this wait began, so the wait has to report that instead of
    // suspending for good.
    co_return co_await rx.changed() == Watch<int>::Wait::SenderGone ? "ok" : "sender gone unseen";
  };
  EXPECT_EQ(run(io, body()), "ok");
}

TEST(Watch, SendWithoutReceiverStoresNothing) {
  auto [tx, rx] = Watch<int>::make(1);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(Queue, DrainsThenEndsAndACancelledReceiveTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = Queue<std::string>::make();
  using Status = Queue<std::string>::Receiver::Status;
  auto body = [&, &tx = tx, &rx = rx]() -> asio::awaitable<std::string> {
    auto r = co_await (rx.receive() || sleep_for(5ms));
    if (r.index() != 1) co_return "item from nowhere";
    tx.send("a");
    tx.send("b");
    { auto gone = std::move(tx); }
    // Both items were queued before the sender went, so they must come out first and in order;
    // only the third receive may report the end.
    auto a = co_await rx.receive();
    auto b = co_await rx.receive();
    auto end = co_await rx.receive();
    if (a.second != "a" || b.second != "b") co_return "order";
    co_return end.first == Status::Ended ? "ok" : "no end";
  };
  EXPECT_EQ(run(io, body()), "ok");
}

}  // namespace
}  // namespace zvk_common::webrtc::stack
