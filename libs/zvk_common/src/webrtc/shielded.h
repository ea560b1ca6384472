#pragma once
// Stack calls may throw; the link and the handlers take their outcome as a
// value only.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <utility>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::webrtc {

// Awaits op; an exception it throws becomes an error with its text.
template <class T>
boost::asio::awaitable<Result<T>> shielded(boost::asio::awaitable<Result<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace zvk_common::webrtc
