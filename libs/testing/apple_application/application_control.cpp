/*
 * Reads and sets the shared application's state, holding its mutex for each access so that tests
 * and the code that handles terminate: can run on different threads. A setter replaces the earlier
 * value; an empty optional or function clears it.
 */
#include "libs/testing/apple_application/application_control.h"

#include "libs/platform/apple/application/application_state.h"

namespace zvk_testing::apple_application {

namespace {
auto& app() { return platform::apple::application::detail::state(); }
}  // namespace

std::size_t terminate_messages() {
  std::lock_guard lock(app().mutex);
  return app().terminate_messages;
}

const void* last_terminate_sender() {
  std::lock_guard lock(app().mutex);
  return app().last_sender;
}

void raise_on_terminate(std::optional<std::string> reason) {
  std::lock_guard lock(app().mutex);
  app().raise_reason = std::move(reason);
}

void on_terminate(std::function<void(const void* sender)> observer) {
  std::lock_guard lock(app().mutex);
  app().on_terminate = std::move(observer);
}

}  // namespace zvk_testing::apple_application
