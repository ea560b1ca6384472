#pragma once
// Files that other processes read are replaced whole: a temporary beside the
// target, created exclusively with the final mode and without following links,
// written whole, flushed, then renamed over the target. Whatever fails, the
// target keeps its previous content and the temporary is gone.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class AtomicWriteStep { Open, SetMode, Write, Sync, Rename };

struct AtomicWriteError {
  AtomicWriteStep step = AtomicWriteStep::Open;
  int err = 0;            // errno; 0 when a write took no bytes
  std::string temp_path;  // the temporary the step worked on
  // The cause: "<strerror> (os error N)", or "failed to write whole buffer".
  std::string text() const;
};

// The system calls the writer makes. Tests replace them to fail each step.
struct AtomicWriteOps {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
const AtomicWriteOps& system_atomic_write_ops();

struct AtomicWriteOptions {
  // The temporary's path for the given attempt (1, 2, ...); an attempt whose
  // name exists already is followed by the next. Default:
  // "<path>.tmp.<pid>.<attempt>".
  std::function<std::string(std::uint64_t attempt)> temp_path;
  std::uint64_t max_attempts = 1000;
  const AtomicWriteOps* ops = nullptr;  // the system's when null
};

[[nodiscard]] std::expected<void, AtomicWriteError> write_file_atomically(const std::string& path,
                                                                          std::string_view bytes, mode_t mode,
                                                                          const AtomicWriteOptions& options = {});

}  // namespace platform
