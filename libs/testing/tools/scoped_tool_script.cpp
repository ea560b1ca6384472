// Scripted tool answers for tests: one table per process, consulted by the
// interceptor that the first script installs on the process-wide runner.
#include <map>
#include <mutex>

#include "libs/platform/apple/tools.h"

namespace platform::apple {

namespace {

// Maps a tool's path to the handler that answers for it; the mutex guards the map.
struct ScriptTable {
  std::mutex mutex;
  std::map<std::string, ToolHandler> scripts;
};

ScriptTable& script_table() {
  // Never freed, so scripts and the interceptor can still use it while static objects are
  // destroyed at exit.
  static ScriptTable& t = *new ScriptTable();
  return t;
}

void install_interceptor_once() {
  static std::once_flag& once = *new std::once_flag();
  std::call_once(once, [] {
    tool_runner().set_interceptor(
        [](const std::string& path, const std::vector<std::string>& args) -> std::optional<ToolResult> {
          // Copied out and called after the lock is released, so a handler may itself create or
          // drop a script without a deadlock.
          ToolHandler handler;
          {
            auto& t = script_table();
            std::lock_guard lock(t.mutex);
            auto it = t.scripts.find(path);
            if (it == t.scripts.end()) return std::nullopt;
            handler = it->second;
          }
          return handler(args);
        });
  });
}

}  // namespace

ScopedToolScript::ScopedToolScript(std::string path, ToolHandler handler) : path_(std::move(path)) {
  install_interceptor_once();
  auto& t = script_table();
  std::lock_guard lock(t.mutex);
  // Scripts for one path do not nest: a later one replaces the handler, and destroying either
  // removes the entry.
  t.scripts[path_] = std::move(handler);
}

ScopedToolScript::~ScopedToolScript() {
  auto& t = script_table();
  std::lock_guard lock(t.mutex);
  t.scripts.erase(path_);
}

}  // namespace platform::apple
