#pragma once
// The users with a graphical login session, found with the system's tools.

#include <cstdint>
#include <string>
#include <vector>

namespace vodozarezuv::ipc {

// User ids in ascending order, without repeats, never empty: 0 (the login
// window) when nobody qualifies. Runs external tools and waits for them.
std::vector<std::uint32_t> gui_session_users();

// The output of "ls <option> /dev/console"; with "-n" the numeric owner id is
// its third field. Empty when the tool cannot run.
std::string console_owner(const std::string& option);

// The numeric owner of the console as text, taken from `console_owner("-n")`.
std::string console_owner_uid_text();

}  // namespace vodozarezuv::ipc
