#pragma once
// The macOS tools, run through one runner by their absolute macOS paths. On
// this machine a tool that macOS has and Linux lacks is answered by a stand-in
// that replies the way the tool would; tests script any path with their own
// answers.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/platform/posix/spawn.h"

namespace platform::apple {

using ToolOutput = platform::ProcessOutput;
using ToolResult = std::expected<ToolOutput, std::string>;  // error: the tool could not run
using ToolHandler = std::function<ToolResult(const std::vector<std::string>& args)>;

class ToolRunner {
 public:
  ToolRunner();

  // Runs the tool at its absolute path: a scripted answer first, then the
  // stand-in, then the real program when this machine has it.
  [[nodiscard]] ToolResult run(const std::string& path, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void set_standin(const std::string& path, ToolHandler handler);
  void set_script(const std::string& path, ToolHandler handler);
  void clear_script(const std::string& path);
  void clear_scripts();

 private:
  std::mutex mutex_;
  std::map<std::string, ToolHandler> scripts_;
  std::map<std::string, ToolHandler> standins_;
};

ToolRunner& tool_runner();

// A scripted answer for one path while the object lives. For tests.
class ScopedToolScript {
 public:
  ScopedToolScript(std::string path, ToolHandler handler);
  ~ScopedToolScript();
  ScopedToolScript(const ScopedToolScript&) = delete;
  ScopedToolScript& operator=(const ScopedToolScript&) = delete;

 private:
  std::string path_;
};

// A plain answer: exit status 0 with this standard output.
ToolResult tool_ok(std::string out);
// An answer with an exit status and standard error.
ToolResult tool_exit(int status, std::string out = {}, std::string err = {});

// Registers the stand-ins of the macOS tools (standins.cpp).
void install_default_standins(ToolRunner& runner);

}  // namespace platform::apple
