#pragma once
// Network tests run in a private network namespace with loopback only, so
// they never meet the machine's own servers or send anywhere else.

#include <cstdint>
#include <string>

#include "libs/testing/needs.h"

namespace zvk_testing::net {

// Moves this process (once) into a fresh network namespace and brings the
// loopback interface up. False when that fails; private_network_failure()
// says why.
bool enter_private_network();

// Why enter_private_network() failed ("needs root", or the failing step
// with its errno text); empty when it succeeded.
std::string private_network_failure();

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_open(std::uint16_t port);

}  // namespace zvk_testing::net

// Enters the private network namespace or ends the test with the reason (a
// skip, or under CI a failure).
#define ZVK_REQUIRE_PRIVATE_NETWORK()                                                      \
  do {                                                                                     \
    const bool zvk_netns_entered = ::zvk_testing::net::enter_private_network();            \
    ZVK_REQUIRE(zvk_netns_entered, ::zvk_testing::net::private_network_failure());            \
  } while (0)
