#pragma once
// The network tests that follow a change of the direct-connection state (a
// new proxy setting or option map): the public IPv6 discovery and the
// NAT-type test, each on a detached thread of its own.
//
// The IPC handler captures udp_probing_allowed() before it applies the
// change and calls start_network_tests() with that value afterwards; the
// call only compares and starts threads, it never waits.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::common {

// NatType values of Config2's nat_type.
inline constexpr std::int32_t UNKNOWN_NAT = 0;
inline constexpr std::int32_t ASYMMETRIC = 1;
inline constexpr std::int32_t SYMMETRIC = 2;
std::string_view nat_type_name(std::int32_t type);

// True when no proxy is in force and allow-websocket is not exactly "Y".
bool udp_probing_allowed();

// Starts both test threads when the direct-connection state now differs from
// `previous`; returns at once either way.
void start_network_tests(bool previous);

// The IPv6-discovery thread, then the NAT-test thread: detached, unnamed,
// 2 MiB stacks. A thread that cannot start is logged; the other still starts.
void spawn_network_test_threads();

// The NAT-test thread's body: one loop per process at a time, attempts with
// growing waits (1, 3, 7, ... s, at most 300 s) until a type is known.
void nat_test_loop();

// One attempt: true when a type was found and stored, false when none could
// be, or the error the loop logs.
boost::asio::awaitable<zvk_common::Result<bool>> nat_test_once();

// The duration as the NAT record writes it: exact, in the largest of s, ms,
// µs and ns in which it is at least 1, trailing zeros dropped ("1.503s").
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The loop's sleep between attempts; tests replace it (virtual time) for
// the life of the scope. Not for concurrent replacement.
using NatSleeper = std::function<void(std::chrono::seconds)>;
class ScopedNatSleeper {
 public:
  explicit ScopedNatSleeper(NatSleeper sleeper);
  ~ScopedNatSleeper();
  ScopedNatSleeper(const ScopedNatSleeper&) = delete;
  ScopedNatSleeper& operator=(const ScopedNatSleeper&) = delete;

 private:
  NatSleeper previous_;
};

}  // namespace vodozarezuv::common
