#pragma once
// The close request: the process releases the keys remote input left
// pressed, switches privacy mode off when it is the per-user "--server"
// process, and, when it was started plainly, removes its user's main IPC
// socket and starts a fresh instance of the application bundle; then it exits
// with status -1. Also the two flags that describe the process's command line.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace vodozarezuv::ipc {

struct ProcessArgumentFlags {
  bool is_server_process = false;       // the first argument is "--server"
  bool has_no_option_argument = false;  // no first argument, or one that is no "--" option
};

// From the program path and the first argument (the others are not looked
// at); either of them not being valid UTF-8 is fatal.
ProcessArgumentFlags process_argument_flags(const std::vector<std::string>& args);

// This process's flags, computed once from its command line.
bool IS_SERVER_PROCESS();
bool HAS_NO_OPTION_ARGUMENT();

// At most once per process: every key remote input left pressed is released.
void release_stuck_keys_at_close();
// Switches privacy mode off whoever owns it; a failure is dropped.
void turn_off_privacy_mode_for_close();
// An asynchronous sleep; a negative, infinite or not-a-number time is fatal.
boost::asio::awaitable<void> sleep_seconds(float seconds);
// terminate: to the shared application; an exception it raises is fatal.
void terminate_application();

// Removes the main IPC socket of this process's user through its directory,
// never following a link; failures are ignored.
void remove_user_main_socket();

// Carries out Data::Close; never completes: the process exits.
boost::asio::awaitable<void> handle_close_request();

}  // namespace vodozarezuv::ipc
