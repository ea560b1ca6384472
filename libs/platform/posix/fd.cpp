/*
 * Gives up ownership before closing, so the destructor cannot close the number again.
 */
#include "libs/platform/posix/fd.h"

#include <cerrno>

namespace platform {

int ScopedFd::close() noexcept {
  int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace platform
