#pragma once
// Waiting in the WebRTC link tests: a task run to its end on a context of
// the test's own thread, and polling for a condition that other threads
// bring about.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <utility>

namespace zvk_testing::webrtc_fake {

// Runs a task on a fresh single-threaded context of the calling thread,
// standing for the caller's runtime.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

// True as soon as pred holds, checked every `step`; pred's value at the
// limit otherwise.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace zvk_testing::webrtc_fake
