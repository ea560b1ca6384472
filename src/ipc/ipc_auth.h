#pragma once
// Who may talk on a protected channel: root or the console owner, running
// this executable (or, on "_service", a sibling of the same installation).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::ipc::ipc_auth {

// Decides for one accepted connection; writes its own warnings.
bool authorize_ipc_peer(int socket_fd, std::string_view postfix);

// The canonical path of a process's executable, or the reason it is unknown.
zvk_common::Result<std::string> peer_executable_path(pid_t pid);

// True when both paths name the same file: equal components, or the same
// device and inode when both can be looked up.
bool same_executable_path(const std::string& a, const std::string& b);

}  // namespace vodozarezuv::ipc::ipc_auth
