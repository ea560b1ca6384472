#pragma once
// One step of server communication under a time limit of its own: the step
// runs as a child coroutine whose cancellation slot one timer signals when
// the limit passes (the transports lose no data when a receive is cut off
// so), and the step's completion cancels the timer. A cancellation of the
// caller reaches the step the same way.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vodozarezuv::common {

// The step's result, or nothing when the limit passed first (the step is
// then cancelled and waited for, and what it gives is dropped).
template <class T>
boost::asio::awaitable<std::optional<T>> within_limit(boost::asio::awaitable<T> step,
                                                      std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Shared with the handlers and the caller's slot, which may call after
  // this frame has moved on.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
    asio::cancellation_signal signal;
    asio::steady_timer timer;
    bool expired = false;
    bool done = false;
  };
  auto race = std::make_shared<Race>(ex);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([race](asio::cancellation_type type) {
      if (!race->done) race->signal.emit(type);
    });
  }

  // The timer is armed, for the deadline counted from here, only once the
  // runtime has had a round: a step that is done by then (a write that the
  // socket takes at once) costs no arming and cancelling of the runtime's
  // clock.
  auto start = [&](auto handler) {
    asio::co_spawn(ex, std::move(step), asio::bind_cancellation_slot(race->signal.slot(), std::move(handler)));
    asio::post(ex, [race, deadline] {
      if (race->done) return;
      race->timer.expires_at(deadline);
      race->timer.async_wait([race](const boost::system::error_code& ec) {
        if (ec || race->done) return;
        race->expired = true;
        race->signal.emit(asio::cancellation_type::all);
      });
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto run = asio::async_initiate<decltype(token), void(std::exception_ptr, T)>(start, token);
  auto [error, result] = co_await std::move(run);
  race->done = true;
  race->timer.cancel();
  if (caller.is_connected()) caller.clear();
  race->signal.slot().clear();

  if (race->expired) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(result));
}

}  // namespace vodozarezuv::common
