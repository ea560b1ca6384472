#pragma once
// Child processes: run by absolute path with an argument list, never through a
// shell; standard input from /dev/null, output captured, a time limit that
// bounds the whole run.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace platform {

struct ProcessOutput {
  int exit_status = -1;     // exit code, or -1 when the child did not exit normally
  int term_signal = 0;      // the signal that ended it, 0 when it exited
  bool timed_out = false;   // killed at the time limit
  std::string out;
  std::string err;
};

// argv[0] is the path itself; a path without "/" is looked up on the search
// path. The child leads its own process group; at the time limit the whole
// group is killed and the child reaped. Once the child has exited, what its
// pipes hold is read and the run ends, even when a process it started keeps
// them open. The error is the cause ("<strerror> (os error N)") when the child
// cannot be started or waited for.
[[nodiscard]] std::expected<ProcessOutput, std::string> run_process(const std::string& path,
                                                                    const std::vector<std::string>& args,
                                                                    std::chrono::milliseconds timeout);

}  // namespace platform
