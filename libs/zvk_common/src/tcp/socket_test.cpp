/*
 * Checks new_tcp_socket, the family-matching local address and the deadline arithmetic, using real
 * sockets where the kernel's answer matters. Each socket test has its own io_context and never
 * runs it, because creating and binding a socket completes within the call.
 */
#include "libs/zvk_common/src/tcp/socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "libs/testing/proxies/helpers.h"

namespace zvk_common::tcp {
namespace {

namespace asio = boost::asio;

int option(asio::ip::tcp::socket& s, int name) {
  // Stays -1 if getsockopt fails, which cannot pass for an option that is on.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(s.native_handle(), SOL_SOCKET, name, &v, &len);
  return v;
}

TEST(NewTcpSocket, BindsWithBothReuseOptionsAndLetsASecondSocketShareTheAddress) {
  ZVK_NEED_PRIVATE_NETWORK();
  asio::io_context io;
  struct Case {
    const char* address;
  } cases[] = {{"0.0.0.0"}, {"::"}, {"127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto first = new_tcp_socket(io.get_executor(), SocketAddress(asio::ip::make_address(c.address), 0));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(option(*first, SO_REUSEPORT), 1);
    EXPECT_EQ(option(*first, SO_REUSEADDR), 1);
    // Asio's own flag may be unset for a descriptor that was made non-blocking before assign, so
    // the descriptor's flags are accepted as well.
    EXPECT_TRUE(first->non_blocking() || (::fcntl(first->native_handle(), F_GETFL) & O_NONBLOCK));
    EXPECT_TRUE(::fcntl(first->native_handle(), F_GETFD) & FD_CLOEXEC);
    auto bound = local_address_of(*first);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->address(), asio::ip::make_address(c.address));
    EXPECT_NE(bound->port(), 0) << "an ephemeral port";

    // Binds to the exact port that the first socket still holds, so success depends on the reuse
    // options being set before the bind.
    auto second = new_tcp_socket(io.get_executor(), *bound);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(local_address_of(*second)->port(), bound->port());
  }
}

TEST(NewTcpSocket, UnspecifiedLocalAddressFollowsTheFamily) {
  EXPECT_EQ(unspecified_local_for(SocketAddress(asio::ip::make_address("192.0.2.1"), 80)),
            SocketAddress(asio::ip::make_address("0.0.0.0"), 0));
  EXPECT_EQ(unspecified_local_for(SocketAddress(asio::ip::make_address("2001:db8::1"), 443)),
            SocketAddress(asio::ip::make_address("::"), 0));
}

TEST(NewTcpSocket, ReportsTheBindError) {
  ZVK_NEED_PRIVATE_NETWORK();
  asio::io_context io;
  // Not an address of this host.
  auto s = new_tcp_socket(io.get_executor(), SocketAddress(asio::ip::make_address("198.51.100.7"), 0));
  ASSERT_FALSE(s);
  // The kind comes from the errno of the bind, which must survive the close that follows it.
  EXPECT_EQ(s.error().kind, IoKind::AddrNotAvailable);
}

TEST(Deadlines, UnrepresentableDeadlineIsThirtyYearsAhead) {
  auto far = deadline_after_ms(UINT64_MAX);
  auto ahead = far - Clock::now();
  // Allows 10 seconds between the two clock readings. The upper bound is exact because the second
  // reading cannot be earlier than the first.
  EXPECT_GT(ahead, std::chrono::seconds(946'080'000 - 10));
  EXPECT_LE(ahead, std::chrono::seconds(946'080'000));
  // Read before the call, so the measured distance cannot fall below 1500 ms.
  auto before = Clock::now();
  auto near = deadline_after_ms(1500) - before;
  EXPECT_GE(near, std::chrono::milliseconds(1500));
  EXPECT_LT(near, std::chrono::milliseconds(1600));
}

}  // namespace
}  // namespace zvk_common::tcp
