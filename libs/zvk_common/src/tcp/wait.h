#pragma once
// How a link's callers wait for its background operations: each wait is a
// timer of the waiting call, woken by the operation's completion, ended by
// an optional deadline or by the caller's cancellation, and never touching
// the operation itself.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

#include "libs/zvk_common/src/tcp/socket.h"

namespace zvk_common::tcp {

enum class Woke { Event, Deadline, Cancelled };

// Parks the calling coroutine's timer in `slot` until wake(slot), the
// deadline or a cancellation of the caller. The slot is cleared on the way
// out, also when the caller's frame is destroyed mid-wait.
boost::asio::awaitable<Woke> wait_for_wake(boost::asio::steady_timer*& slot, std::optional<Clock::time_point> deadline);

inline void wake(boost::asio::steady_timer* slot) {
  if (slot) slot->cancel();
}

}  // namespace zvk_common::tcp
