/*
 * Replaces a file through a temporary that is opened, given its mode, written, synced, closed and
 * renamed in that order, so the rename publishes only complete, flushed bytes. The open, fchmod,
 * write, fsync and rename calls go through the ops table, which lets a caller substitute any of
 * them. An error that is not retried ends the run with its step, errno and temporary path. Until
 * the open succeeds a failure simply returns; from then on it goes through one helper that closes
 * and unlinks the temporary.
 */
#include "libs/platform/posix/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libs/platform/posix/fd.h"
#include "libs/platform/posix/os_error.h"

namespace platform {

namespace {

// ::open is variadic and does not match the table's three-argument pointer, hence this wrapper.
int system_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

}  // namespace

std::string AtomicWriteError::text() const {
  return err == 0 ? std::string("failed to write whole buffer") : os_error_text(err);
}

const AtomicWriteOps& system_atomic_write_ops() {
  static const AtomicWriteOps ops{system_open, ::fchmod, system_write, ::fsync, ::rename};
  return ops;
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& path, std::string_view bytes,
                                                            mode_t mode, const AtomicWriteOptions& options) {
  const AtomicWriteOps& ops = options.ops ? *options.ops : system_atomic_write_ops();
  auto name = [&](std::uint64_t attempt) {
    if (options.temp_path) return options.temp_path(attempt);
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
  };

  ScopedFd fd;
  std::string tmp;
  for (std::uint64_t attempt = 1;; ++attempt) {
    tmp = name(attempt);
    // O_EXCL makes the name ours alone: an existing file or link, even a dangling one, gives
    // EEXIST instead of being opened.
    fd.reset(ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (fd) break;
    int err = errno;
    // With max_attempts 2, EEXIST on attempt 1 moves on to attempt 2, and EEXIST there is
    // returned. EINTR also takes the next name but is not bounded by the limit.
    if (err == EINTR || (err == EEXIST && attempt < options.max_attempts)) continue;
    // Nothing of ours exists yet, so there is nothing to remove.
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Open, err, tmp});
  }
  auto fail = [&](AtomicWriteStep step, int err) -> std::expected<void, AtomicWriteError> {
    // The caller's errno arrives by value, since the close and the unlink may overwrite it.
    fd.reset();
    ::unlink(tmp.c_str());  // a failed removal changes nothing for the caller
    return std::unexpected(AtomicWriteError{step, err, tmp});
  };

  // The creation mode passed the umask; the final mode does not.
  while (ops.fchmod(fd.get(), mode & 07777) != 0) {
    if (errno != EINTR) return fail(AtomicWriteStep::SetMode, errno);
  }
  while (!bytes.empty()) {
    ssize_t n = ops.write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AtomicWriteStep::Write, errno);
    if (n == 0) return fail(AtomicWriteStep::Write, 0);
    // A short write is normal: the rest goes out on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  while (ops.fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(AtomicWriteStep::Sync, errno);
  }
  // Closing before the rename lets a late write error still spare the target. EINTR passes because
  // the descriptor is gone on Linux and the data is already synced.
  if (int err = fd.close(); err != 0 && err != EINTR) return fail(AtomicWriteStep::Write, err);
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) return fail(AtomicWriteStep::Rename, errno);
  return {};
}

}  // namespace platform
