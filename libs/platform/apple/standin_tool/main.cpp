// One executable for the macOS tools that the install script calls by name:
// it acts as the tool its name (or, when called by its own name, its first
// argument) says. Tests put links of those names first on the search path.
#include <cstdio>
#include <string>
#include <vector>

#include "libs/platform/apple/disk_image.h"
#include "libs/platform/apple/file_tools.h"
#include "libs/platform/apple/launchd_sim.h"

namespace {

int from_tool_result(const platform::apple::ToolResult& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::fwrite(r->out.data(), 1, r->out.size(), stdout);
  std::fwrite(r->err.data(), 1, r->err.size(), stderr);
  return r->exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (name == "apple_standin_tool" && !args.empty()) {
    name = args.front();
    args.erase(args.begin());
  }
  using namespace platform::apple;
  if (name == "launchctl") return launchctl_main(args);
  if (name == "open") return open_main(args);
  if (name == "chown") return chown_main(args);
  if (name == "xattr") return xattr_main(args);
  if (name == "ditto") return from_tool_result(ditto_standin(args));
  if (name == "PlistBuddy") return from_tool_result(plistbuddy_standin(args));
  std::fprintf(stderr, "apple_standin_tool: unknown tool %s\n", name.c_str());
  return 127;
}
