#pragma once
// File-system steps on the IPC socket directory. Everything works through the
// directory's descriptor or refuses to follow links, so an entry swapped for a
// symbolic link between two steps is never followed.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::ipc::ipc_fs {

using zvk_common::Result;

// Wanted directory mode: 0711 for protected postfixes, 0700 for the others.
mode_t wanted_dir_mode(std::string_view postfix);

// Makes the socket directory a real directory owned by the effective user
// (root takes over a protected one) with the wanted mode. Gives whether the
// owner or the mode had to be repaired.
Result<bool> secure_ipc_parent_dir(const std::string& dir, std::string_view postfix);

// The pid recorded beside the socket; none for anything but a regular file
// holding a non-zero decimal number within its first 64 bytes.
std::optional<std::uint32_t> read_ipc_pid_file(const std::string& socket_path);

// Removes one entry of the open directory without following it; an entry
// that is not there counts as removed.
Result<void> remove_ipc_parent_entry(int dir_fd, const std::string& dir, std::string_view name);

// Writes this process's pid beside the socket, mode 0600.
Result<void> write_ipc_pid_file(const std::string& socket_path);

// The pid path of a socket path.
inline std::string pid_file_path(const std::string& socket_path) { return socket_path + ".pid"; }

// Opens a directory without following a link at its last component,
// close-on-exec; -1 with errno set on failure.
int open_dir_no_follow(const std::string& dir);

}  // namespace vodozarezuv::ipc::ipc_fs
