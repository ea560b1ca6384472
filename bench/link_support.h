#pragma once
// Shared by the link benchmarks: a connected loopback TCP pair with Nagle
// off, a fixed frame key, and the keyed TCP framed link's echo end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>

#include "libs/zvk_common/src/tcp/link.h"

namespace bench_links {

// The client end on `a`; the accepted end lands in `other` on `b`.
inline boost::asio::ip::tcp::socket connected_pair(boost::asio::io_context& a, boost::asio::io_context& b,
                                                   boost::asio::ip::tcp::socket& other) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(b, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(a);
  client.connect(acceptor.local_endpoint());
  other = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  other.set_option(tcp::no_delay(true));
  return client;
}

// A key of 32 `fill` bytes.
inline zvk_common::tcp::FrameKey frame_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return zvk_common::tcp::FrameKey(k);
}

// Sends every frame back until the link ends.
inline boost::asio::awaitable<void> echo_frames(zvk_common::tcp::TcpFramedLink& link) {
  for (;;) {
    auto frame = co_await link.recv();
    if (!frame || !*frame) co_return;
    auto& bytes = **frame;
    auto sent = co_await link.send(bytes);
    if (!sent) co_return;
  }
}

}  // namespace bench_links
