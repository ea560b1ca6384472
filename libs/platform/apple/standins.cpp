// Stand-ins for the macOS tools that this machine does not have. Each answers
// the way the real tool answers on a Mac in the situation that the stand-in
// models; tests script other answers per path.
#include <fstream>
#include <sstream>

#include "libs/platform/apple/disk_image.h"
#include "libs/platform/apple/tools.h"

namespace platform::apple {

namespace {

// ioreg -rd1 -c IOPlatformExpertDevice: the platform UUID line, from the
// machine id (32 hex digits shown as an upper-case 8-4-4-4-12 UUID).
ToolResult ioreg_standin(const std::vector<std::string>&) {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (!in || !std::getline(in, id) || id.size() < 32)
    return tool_exit(1, "", "ioreg: no platform expert device\n");
  std::string hex;
  for (char c : id.substr(0, 32)) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                     hex.substr(16, 4) + "-" + hex.substr(20, 12);
  std::ostringstream out;
  out << "+-o Root  <class IOPlatformExpertDevice, id 0x100000211, registered, matched, active, busy 0 (0 ms), retain 36>\n"
      << "    {\n"
      << "      \"IOPlatformSerialNumber\" = \"C02ABCDEF\"\n"
      << "      \"IOPlatformUUID\" = \"" << uuid << "\"\n"
      << "    }\n";
  return tool_ok(out.str());
}

// launchctl print gui/<uid>: this machine has no graphical login session, so
// every gui domain is unknown, as on a Mac where nobody is logged in.
ToolResult launchctl_print_standin(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "print" && args[1].starts_with("gui/"))
    return tool_exit(113, "", "Could not find domain for user gui: " + args[1].substr(4) + "\n");
  return tool_exit(64, "", "Unrecognized subcommand.\n");
}

}  // namespace

void install_default_standins(ToolRunner& runner) {
  runner.set_standin("/usr/sbin/ioreg", ioreg_standin);
  runner.set_standin("/usr/bin/hdiutil", hdiutil_standin);
  runner.set_standin("/usr/bin/ditto", ditto_standin);
  runner.set_standin("/usr/libexec/PlistBuddy", plistbuddy_standin);
  runner.set_standin("/bin/launchctl", launchctl_print_standin);
}

}  // namespace platform::apple
