/*
 * Counts and records each terminate message in one mutex-guarded state, then tells the observer
 * and raises if asked to.
 */
#include "libs/platform/apple/application/application.h"

#include "libs/platform/apple/application/application_state.h"

namespace platform::apple::application {

namespace detail {

ApplicationState& state() {
  static ApplicationState& s = *new ApplicationState();
  return s;
}

}  // namespace detail

void terminate(const void* sender) {
  auto& s = detail::state();
  std::function<void(const void*)> observer;
  std::optional<std::string> raise;
  {
    std::lock_guard lock(s.mutex);
    ++s.terminate_messages;
    s.last_sender = sender;
    // Copied under the lock and called after its release, so an observer may use the state's mutex
    // without deadlock.
    observer = s.on_terminate;
    raise = s.raise_reason;
  }
  if (observer) observer(sender);
  if (raise) throw ObjcException("NSInternalInconsistencyException", *raise);
}

}  // namespace platform::apple::application
