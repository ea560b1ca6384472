#pragma once
// The private network of the STUN, TURN and ICE tests: a fresh network
// namespace whose loopback carries 127.0.0.1, 127.0.0.2, ::1, 2001:db8::1 and
// fe80::1, so that host gathering sees several addresses of both families.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/testing/needs.h"

namespace zvk_testing::ice_peers {

// Enters the namespace once per process and adds the addresses. False (with
// the reason in *why) when that is impossible (not root, no namespaces).
bool enter_ice_test_network(std::string* why = nullptr);

}  // namespace zvk_testing::ice_peers

// A test that cannot get what it needs fails under CI and skips elsewhere.
#define ZVK_NEED(cond, reason) ZVK_REQUIRE(cond, reason)

#define ZVK_NEED_ICE_NETWORK()                                                     \
  do {                                                                             \
    std::string zvk_why_;                                                          \
    ZVK_NEED(::zvk_testing::ice_peers::enter_ice_test_network(&zvk_why_), zvk_why_); \
  } while (0)
