#pragma once
// Network tests run in a private network namespace with loopback only, so
// they never meet the machine's own servers or send anywhere else.

#include <cstdint>
#include <string>

namespace zvk_testing::net {

// Moves this process (once) into a fresh network namespace and brings the
// loopback interface up. False when not root; the caller skips.
bool enter_private_network();

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_open(std::uint16_t port);

}  // namespace zvk_testing::net
