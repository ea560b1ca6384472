#include "libs/platform/posix/os_error.h"

#include <cstring>

namespace platform {

std::string os_error_message(int err) {
  char buf[256];
  // The GNU form: gives either buf or a static text, never fails.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) { return os_error_message(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace platform
