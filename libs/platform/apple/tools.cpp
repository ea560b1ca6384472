#include "libs/platform/apple/tools.h"

#include <unistd.h>

#include <cerrno>

#include "libs/platform/posix/os_error.h"

namespace platform::apple {

ToolRunner::ToolRunner() { install_default_standins(*this); }

ToolResult ToolRunner::run(const std::string& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  ToolHandler handler;
  Interceptor interceptor;
  {
    // Copies both under the lock and calls them after it is released, so a handler may itself call
    // run or the setters without deadlock.
    std::lock_guard lock(mutex_);
    interceptor = interceptor_;
    if (auto st = standins_.find(path); st != standins_.end()) handler = st->second;
  }
  if (interceptor)
    if (auto answer = interceptor(path, args)) return std::move(*answer);
  if (handler) return handler(args);
  // Only paths with a slash are checked here; a bare name goes straight to run_process.
  if (path.find('/') != std::string::npos && ::access(path.c_str(), X_OK) != 0)
    return std::unexpected(platform::os_error_text(errno));
  return platform::run_process(path, args, timeout);
}

void ToolRunner::set_standin(const std::string& path, ToolHandler handler) {
  std::lock_guard lock(mutex_);
  standins_[path] = std::move(handler);
}

void ToolRunner::set_interceptor(Interceptor interceptor) {
  std::lock_guard lock(mutex_);
  interceptor_ = std::move(interceptor);
}

ToolRunner& tool_runner() {
  // Deliberately not destroyed, so it stays usable during static destruction.
  static ToolRunner& runner = *new ToolRunner();
  return runner;
}

ToolResult tool_ok(std::string out) { return tool_exit(0, std::move(out)); }

ToolResult tool_exit(int status, std::string out, std::string err) {
  ToolOutput o;
  o.exit_status = status;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

}  // namespace platform::apple
