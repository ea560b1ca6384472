/*
 * Checks the user search against scripted tools instead of the real ones. Machine holds what each
 * tool should answer, installs the scripts for the length of one run and records some of the
 * calls, so a test can check both the ids found and how they were obtained. The console_owner
 * tests script ls alone, and the last test runs with no scripts at all.
 */
#include "src/session/gui_users.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "libs/platform/apple/tools.h"

namespace vodozarezuv::ipc {
namespace {

using platform::apple::ScopedToolScript;
using platform::apple::ToolResult;
using platform::apple::tool_exit;
using platform::apple::tool_ok;

// Scripted answers of who, id, launchctl and ls, with a record of the calls.
struct Machine {
  std::optional<std::string> who;  // nullopt: who cannot be started
  // Maps a name to the raw output of id, so spaces, signs and bad text reach the parser. A name
  // not listed makes id exit with 1.
  std::map<std::string, std::string> ids;
  // User ids for which launchctl exits with 0, meaning they have a gui domain.
  std::set<std::uint32_t> gui;
  // The third field is the owner, so by default the console belongs to 0.
  std::string console = "crw-------  1 0  0  0,  0 Dec 21 10:00 /dev/console\n";
  std::vector<std::string> id_calls;
  int launchctl_calls = 0;

  // The scripts refer to this object's members and are removed when the call returns.
  std::vector<std::uint32_t> run() {
    ScopedToolScript w("/usr/bin/who", [&](const auto&) -> ToolResult {
      if (!who) return std::unexpected(std::string("No such file or directory (os error 2)"));
      return tool_ok(*who);
    });
    ScopedToolScript i("/usr/bin/id", [&](const auto& args) -> ToolResult {
      id_calls.push_back(args.at(1));
      auto it = ids.find(args.at(1));
      if (it == ids.end()) return tool_exit(1, "", "id: no such user\n");
      return tool_ok(it->second);
    });
    ScopedToolScript l("/bin/launchctl", [&](const auto& args) -> ToolResult {
      ++launchctl_calls;
      // Drops the four characters of "gui/", so "gui/501" gives 501.
      auto uid = static_cast<std::uint32_t>(std::stoul(args.at(1).substr(4)));
      // The code under test only tells zero from nonzero.
      return tool_exit(gui.count(uid) ? 0 : 113);
    });
    ScopedToolScript c("ls", [&](const auto&) -> ToolResult { return tool_ok(console); });
    return gui_session_users();
  }
};

// The three lines cost three id calls, but the set keeps 501 once, even with the console owner
// added.
TEST(GuiSessionUsers, ConsoleUserWithTerminalsCountsOnceAndIsLookedUpPerLine) {
  Machine m;
  m.who = "alice    console  Dec 21 09:00\nalice    ttys000  Dec 21 09:05\nalice    ttys001  Dec 21 09:06\n";
  m.ids = {{"alice", "501\n"}};
  m.gui = {501};
  m.console = "crw-------  1 501  0  0,  0 Dec 21 10:00 /dev/console\n";
  EXPECT_EQ(m.run(), (std::vector<std::uint32_t>{501}));
  EXPECT_EQ(m.id_calls.size(), 3u);
}

TEST(GuiSessionUsers, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> who;
    std::map<std::string, std::string> ids;
    std::set<std::uint32_t> gui;
    std::string console_owner;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"remote shell only", "bob  ttys002  Dec 21 09:00  (10.0.0.2)\n", {{"bob", "502"}}, {}, "0", {0}},
      {"login window, nobody", "", {}, {}, "0", {0}},
      {"who cannot start, console user decides", std::nullopt, {}, {501}, "501", {501}},
      {"who cannot start, console user without gui", std::nullopt, {}, {}, "501", {0}},
      {"fast user switching, ascending", "carol console\nalice ttys000\n", {{"alice", "501"}, {"carol", "503"}},
       {501, 503}, "503", {501, 503}},
      {"root console added without asking launchctl", "alice console\n", {{"alice", "501"}}, {501}, "0", {0, 501}},
      {"id with plus sign and spaces", "dave console\n", {{"dave", "  +504 \n"}}, {504}, "x", {504}},
      {"id output not a number", "eve console\n", {{"eve", "uid=505"}}, {505}, "0", {0}},
      {"blank lines skipped", "\n   \n", {}, {}, "", {0}},
  };
  for (const auto& c : cases) {
    Machine m;
    m.who = c.who;
    m.ids = c.ids;
    m.gui = c.gui;
    // An empty owner does not leave the field empty: the next column moves up, so the "blank lines
    // skipped" case reads owner 0. With "x" the owner is no number and adds nobody.
    m.console = "crw-------  1 " + c.console_owner + "  0  0,  0 Dec 21 10:00 /dev/console\n";
    EXPECT_EQ(m.run(), c.expected) << c.name;
  }
}

// With no who lines and a console owned by 0, no path reaches launchctl.
TEST(GuiSessionUsers, RootConsoleIsNotAskedOfLaunchctl) {
  Machine m;
  m.who = "";
  EXPECT_EQ(m.run(), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(m.launchctl_calls, 0);
}

// In the second case the empty line and "x y" have too few fields, so the answer comes from the
// third line, which ends in CR LF.
TEST(ConsoleOwner, ThirdFieldOfTheFirstLineThatHasOne) {
  struct Case {
    const char* out;
    const char* expected;
  } const cases[] = {
      {"crw-------  1 501  0  0,  0 Dec 21 10:00 /dev/console\n", "501"},
      {"\nx y\ncrw------- 1 502 0 0, 0 Dec 21 /dev/console\r\n", "502"},
      {"only two\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ScopedToolScript ls("ls", [&](const auto& args) -> ToolResult {
      EXPECT_EQ(args, (std::vector<std::string>{"-n", "/dev/console"}));
      return tool_ok(c.out);
    });
    EXPECT_EQ(console_owner("-n"), c.expected) << c.out;
  }
}

TEST(GuiSessionUsers, ThisMachineWithoutScriptsGivesTheLoginWindow) {
  // The stand-in launchctl knows no gui domain, and the console belongs to root here.
  auto users = gui_session_users();
  ASSERT_FALSE(users.empty());
  // Ids come in ascending order, so 0 must be first if it is there.
  EXPECT_EQ(users.front(), 0u);
}

}  // namespace
}  // namespace vodozarezuv::ipc
