#pragma once
// The users with a graphical login session, found with the system's tools.

#include <cstdint>
#include <string>
#include <vector>

namespace vodozarezuv::ipc {

// User ids in ascending order, without repeats, never empty: 0 (the login
// window) when nobody qualifies. Runs external tools and waits for them.
std::vector<std::uint32_t> gui_session_users();

// The third field of the first line of "ls <option> /dev/console" that has
// one: with "-n", the numeric id of the console's owner. Empty when the tool
// cannot run or prints no such line.
std::string console_owner(const std::string& option);

}  // namespace vodozarezuv::ipc
