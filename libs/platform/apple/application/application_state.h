#pragma once
// The shared application's state, shared by the stand-in and its test
// controls (libs/testing/apple_application). Not for product code.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace platform::apple::application::detail {

struct ApplicationState {
  std::mutex mutex;
  std::size_t terminate_messages = 0;
  const void* last_sender = nullptr;
  // Set: terminate: raises an exception with this reason.
  std::optional<std::string> raise_reason;
  // Told of every terminate: received (before a raise).
  std::function<void(const void* sender)> on_terminate;
};

ApplicationState& state();

}  // namespace platform::apple::application::detail
