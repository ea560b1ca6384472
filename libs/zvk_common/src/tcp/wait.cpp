/*
 * Suspends a coroutine on a timer of its own and works out from the way the wait ended why it
 * woke. The slot points into the coroutine's frame, so it is valid only during the wait.
 */
#include "libs/zvk_common/src/tcp/wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zvk_common::tcp {
namespace {

struct SlotGuard {
  boost::asio::steady_timer*& slot;
  ~SlotGuard() { slot = nullptr; }
};

}  // namespace

boost::asio::awaitable<Woke> wait_for_wake(boost::asio::steady_timer*& slot, std::optional<Clock::time_point> deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline ? *deadline : Clock::time_point::max());
  slot = &timer;
  // Declared after the timer, so the slot is cleared before the timer is destroyed.
  SlotGuard guard{slot};
  boost::system::error_code ec;
  try {
    std::tie(ec) = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  // Only expiry ends without an error; wake() and cancellation both abort the wait, so the
  // cancellation state tells them apart.
  if (!ec) co_return Woke::Deadline;
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) co_return Woke::Cancelled;
  co_return Woke::Event;
}

}  // namespace zvk_common::tcp
