#pragma once
// Helpers of the transport tests: the private network they need, a child
// program's output (the python3 oracles), and a connected pair of loopback
// TCP sockets.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include <string>
#include <utility>
#include <vector>

#include "libs/testing/net/netns.h"

namespace zvk_testing::proxies {

// Runs path with args, feeding `input` on stdin; the exit status and stdout.
std::pair<int, std::string> run_program(const std::string& path, const std::vector<std::string>& args,
                                        const std::string& input = {});

// Hex of bytes, lower case.
std::string hex(const void* data, std::size_t size);
std::vector<std::uint8_t> unhex(const std::string& text);

// A connected pair on 127.0.0.1: (client, server) sockets on the io_context.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_pair(boost::asio::io_context& io);

// Runs one coroutine on the io_context to its end. Operations that the
// code under test leaves in flight do not hold the call up.
template <class T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto value = co_await std::move(op);
    result.emplace(std::move(value));
  };
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one_for(std::chrono::milliseconds(50));
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Drops every packet that opens a TCP connection to the given loopback
// addresses (nftables, inside the private network).
bool drop_syns_to(const std::vector<std::string>& addresses);

}  // namespace zvk_testing::proxies

// Network tests run in a private network namespace; without it they skip,
// except under CI, where they fail with the reason.
#define ZVK_NEED_PRIVATE_NETWORK() ZVK_REQUIRE_PRIVATE_NETWORK()
