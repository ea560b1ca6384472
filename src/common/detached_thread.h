#pragma once
// A detached, unnamed thread with an explicit stack size: the platform
// default differs between systems (Linux takes it from the stack limit).

#include <cstddef>
#include <functional>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::common {

inline constexpr std::size_t NETWORK_TEST_STACK_SIZE = 2 * 1024 * 1024;

// Starts body on a new detached thread; the error text when it cannot start.
zvk_common::Result<void> spawn_detached_thread(std::function<void()> body,
                                               std::size_t stack_size = NETWORK_TEST_STACK_SIZE);

}  // namespace vodozarezuv::common
