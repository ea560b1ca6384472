#include "libs/platform/apple/tools.h"

#include <unistd.h>

#include <cerrno>

#include "libs/platform/posix/os_error.h"

namespace platform::apple {

ToolRunner::ToolRunner() { install_default_standins(*this); }

ToolResult ToolRunner::run(const std::string& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  ToolHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripts_.find(path); it != scripts_.end()) {
      handler = it->second;
    } else if (auto st = standins_.find(path); st != standins_.end()) {
      handler = st->second;
    }
  }
  if (handler) return handler(args);
  if (path.find('/') != std::string::npos && ::access(path.c_str(), X_OK) != 0)
    return std::unexpected(platform::os_error_text(errno));
  return platform::run_process(path, args, timeout);
}

void ToolRunner::set_standin(const std::string& path, ToolHandler handler) {
  std::lock_guard lock(mutex_);
  standins_[path] = std::move(handler);
}

void ToolRunner::set_script(const std::string& path, ToolHandler handler) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(handler);
}

void ToolRunner::clear_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  scripts_.erase(path);
}

void ToolRunner::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

ToolRunner& tool_runner() {
  static ToolRunner& runner = *new ToolRunner();
  return runner;
}

ScopedToolScript::ScopedToolScript(std::string path, ToolHandler handler) : path_(std::move(path)) {
  tool_runner().set_script(path_, std::move(handler));
}
ScopedToolScript::~ScopedToolScript() { tool_runner().clear_script(path_); }

ToolResult tool_ok(std::string out) { return tool_exit(0, std::move(out)); }

ToolResult tool_exit(int status, std::string out, std::string err) {
  ToolOutput o;
  o.exit_status = status;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

}  // namespace platform::apple
