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
#include <optional>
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

  // Runs the tool at its absolute path: the interceptor's answer first, then
  // the stand-in, then the real program when this machine has it.
  [[nodiscard]] ToolResult run(const std::string& path, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void set_standin(const std::string& path, ToolHandler handler);

  // Answers in place of the stand-ins and the real programs when it gives a
  // result; none answers nothing. Test code installs one.
  using Interceptor =
      std::function<std::optional<ToolResult>(const std::string& path, const std::vector<std::string>& args)>;
  void set_interceptor(Interceptor interceptor);

 private:
  std::mutex mutex_;
  Interceptor interceptor_;
  std::map<std::string, ToolHandler> standins_;
};

ToolRunner& tool_runner();

// A scripted answer for one path while the object lives. Test-only: defined
// in libs/testing/tools (target zvk_testing_tools), which the product never
// links.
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
