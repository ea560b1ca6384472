#pragma once
// Drives an io_context in short slices until a condition holds or the limit
// passes, for the ICE, DTLS and SCTP tests that wait on real timers.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace zvk_testing::ice_peers {

// True once `done` holds; false when `limit` passed first. The context is
// restarted whenever it runs out of work, so a quiet moment ends nothing.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(step);
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace zvk_testing::ice_peers
