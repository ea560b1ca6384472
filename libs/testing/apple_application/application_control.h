#pragma once
// Test controls of the shared-application stand-in.
//
//   terminate_messages()         how many terminate: it received
//   last_terminate_sender()      the sender of the last one (nullptr: nil)
//   raise_on_terminate(reason)   terminate: raises with this reason; none stops it
//   on_terminate(observer)       called for every terminate:, before a raise

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zvk_testing::apple_application {

std::size_t terminate_messages();
const void* last_terminate_sender();
void raise_on_terminate(std::optional<std::string> reason);
void on_terminate(std::function<void(const void* sender)> observer);

}  // namespace zvk_testing::apple_application
