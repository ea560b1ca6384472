#pragma once
// Processes as /proc shows them: executable paths, the process table and the
// owner of the console.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The executable of a process as the kernel records it (not canonicalised);
// the cause when the process is gone or the link cannot be read.
[[nodiscard]] std::expected<std::string, std::error_code> process_exe_path(pid_t pid);

// This process's executable as the kernel records it (not canonicalised).
[[nodiscard]] std::expected<std::string, std::error_code> current_executable_path();

// The path with every link and "." or ".." resolved; the file must exist.
[[nodiscard]] std::expected<std::string, std::error_code> canonical_path(const std::string& path);

// The user id that owns "/dev/console", looked up through links.
std::optional<uid_t> console_owner_uid();

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;                  // the kernel's command name (comm)
  std::optional<uid_t> uid;          // real user id
  std::vector<std::string> args;     // argument list, empty for kernel threads
  std::optional<std::string> exe;    // as process_exe_path
};

// One pass over /proc. Processes that vanish while being read are left out.
std::vector<ProcessInfo> process_snapshot();

}  // namespace platform
