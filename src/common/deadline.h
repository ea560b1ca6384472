#pragma once
// One step of server communication under a time limit of its own: the step
// races a timer and is cancelled through its cancellation slot when the
// timer wins (the transports lose no data when a receive is cut off so).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace vodozarezuv::common {

// The step's result, or nothing when the limit passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> within_limit(boost::asio::awaitable<T> step,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto race = std::move(step) || std::move(wait);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

}  // namespace vodozarezuv::common
