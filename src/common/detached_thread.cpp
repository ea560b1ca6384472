/*
 * Runs a caller's function on a detached pthread with a chosen stack size and returns the text of
 * the first pthread call that fails. The function travels as a heap object whose ownership passes
 * to the new thread.
 */
#include "src/common/detached_thread.h"

#include <pthread.h>

#include <memory>

#include "libs/platform/posix/os_error.h"

namespace vodozarezuv::common {

namespace {

void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // A body that throws ends its own thread only.
  }
  return nullptr;
}

}  // namespace

zvk_common::Result<void> spawn_detached_thread(std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return zvk_common::fail(platform::os_error_text(rc));
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if ((rc = pthread_attr_setstacksize(&attr, stack_size)) != 0) return zvk_common::fail(platform::os_error_text(rc));
  if ((rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0)
    return zvk_common::fail(platform::os_error_text(rc));
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  rc = pthread_create(&thread, &attr, thread_entry, owned.get());
  if (rc != 0) return zvk_common::fail(platform::os_error_text(rc));
  // From here the new thread frees the body. Releasing only after pthread_create has succeeded
  // leaves the unique_ptr to free it when there is no thread to do so.
  owned.release();
  return {};
}

}  // namespace vodozarezuv::common
