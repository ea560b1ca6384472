#include "libs/zvk_common/src/webrtc/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <mutex>
#include <optional>
#include <system_error>

#include "libs/platform/posix/thread_name.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc {

namespace {

constexpr std::string_view kTarget = "zvk_common::webrtc";

std::optional<std::string>& forced_failure() {
  static std::optional<std::string>& f = *new std::optional<std::string>();
  return f;
}

WebRtcIoRuntime* build() {
  if (auto& f = forced_failure(); f) {
    LOG_ERROR(kTarget, "failed to build the WebRTC I/O runtime: {}", *f);
    return nullptr;
  }
  auto* rt = new WebRtcIoRuntime();
  if (auto err = rt->start(); !err.empty()) {
    LOG_ERROR(kTarget, "failed to build the WebRTC I/O runtime: {}", err);
    // Workers that did start keep running an idle context; the runtime is
    // never destroyed, so they never meet a dead object.
    return nullptr;
  }
  return rt;
}

}  // namespace

std::string WebRtcIoRuntime::start() {
  // Kept forever: the runtime is never shut down.
  auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io_.get_executor());
  (void)guard;
  std::mutex m;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < kThreads; ++i) {
    try {
      std::thread t([this] {
        platform::set_current_thread_name("webrtc-io");
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            // A task that throws must not take a worker down.
            LOG_ERROR(kTarget, "WebRTC I/O task failed: {}", e.what());
          }
        }
      });
      ids.push_back(t.get_id());
      t.detach();
    } catch (const std::system_error& e) {
      return e.what();
    }
  }
  ids_ = std::move(ids);
  return {};
}

bool WebRtcIoRuntime::on_worker_thread() const {
  auto me = std::this_thread::get_id();
  for (auto id : ids_)
    if (id == me) return true;
  return false;
}

WebRtcIoRuntime* webrtc_io_runtime() {
  // A function-local static is the once-cell: concurrent first callers wait.
  static WebRtcIoRuntime* const runtime = build();
  return runtime;
}

void fail_webrtc_io_runtime_build_for_testing(std::string error) { forced_failure() = std::move(error); }

}  // namespace zvk_common::webrtc
