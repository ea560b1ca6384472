/*
 * Collects user ids from two sources: the names listed by who, each resolved with id, and the
 * owner of /dev/console. An id is kept if launchctl reports a gui domain for it, except that a
 * console owned by 0 needs no check. A tool that fails only removes its own contribution, so a
 * result always comes back.
 */
#include "src/session/gui_users.h"

#include <charconv>
#include <optional>
#include <set>
#include <sstream>

#include "libs/platform/apple/tools.h"
#include "src/ipc/text.h"

namespace vodozarezuv::ipc {

namespace {

using platform::apple::tool_runner;

// Applies to each run, not to the whole search; every who line can cost two runs, one after the
// other.
constexpr auto kToolTimeout = std::chrono::seconds(10);

// Unsigned 32-bit decimal, a leading "+" accepted, nothing else.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
  // from_chars takes no plus sign itself. Only one is removed, so "++5" fails, as do "-1", "501x"
  // and 4294967296, which overflows.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool has_gui_domain(std::uint32_t uid) {
  auto r = tool_runner().run("/bin/launchctl", {"print", "gui/" + std::to_string(uid)}, kToolTimeout);
  return r && r->exit_status == 0;
}

std::optional<std::uint32_t> uid_of_name(const std::string& name) {
  auto r = tool_runner().run("/usr/bin/id", {"-u", name}, kToolTimeout);
  if (!r) return std::nullopt;
  // The exit status is not looked at; a failed id that prints nothing fails in parse_uid.
  return parse_uid(trim(r->out));
}

}  // namespace

std::string console_owner(const std::string& option) {
  auto r = tool_runner().run("ls", {option, "/dev/console"}, kToolTimeout);
  if (!r) return {};
  std::istringstream lines(lossy_utf8(r->out));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string first, second, third;
    // Lines with fewer than three fields are passed over; "crw------- 1 501 0" gives "501".
    if (fields >> first >> second >> third) return third;
  }
  return {};
}

std::vector<std::uint32_t> gui_session_users() {
  std::set<std::uint32_t> users;
  if (auto who = tool_runner().run("/usr/bin/who", {}, kToolTimeout)) {
    std::istringstream lines(who->out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string name;
      if (!(words >> name)) continue;
      // Every line is looked up on its own: one user may hold several terminals.
      auto uid = uid_of_name(name);
      if (uid && has_gui_domain(*uid)) users.insert(*uid);
    }
  }
  if (auto console = parse_uid(console_owner("-n"))) {
    // The zero test comes first, so launchctl is not run for a console owned by root.
    if (*console == 0 || has_gui_domain(*console)) users.insert(*console);
  }
  if (users.empty()) users.insert(0);
  return {users.begin(), users.end()};
}

}  // namespace vodozarezuv::ipc
