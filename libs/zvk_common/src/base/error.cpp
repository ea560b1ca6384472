/*
 * Turns errno values and caught exceptions into the error values and texts used by the rest of the
 * library. last_os_error passes the current errno to from_errno, which derives the kind and the
 * system's description from the same number.
 */
#include "libs/zvk_common/src/base/error.h"

#include <cerrno>
#include <cstring>

#include "libs/platform/posix/os_error.h"

namespace zvk_common {

// The names are string literals, so the returned view stays valid for the whole run.
std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::WriteZero: return "write zero";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::Other: return "other error";
  }
  // Reached only by a value outside the enumeration, as each enumerator has its case.
  return "other error";
}

// InvalidData, WriteZero and UnexpectedEof never come from here; they exist only where code sets
// the kind itself.
IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // EWOULDBLOCK has the same value on macOS and Linux, so a case for it would be a duplicate
    // label.
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  std::string text = platform::os_error_text(err);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return IoError{io_kind_from_errno(err), std::move(text)};
}

// Call it straight after the failing call: anything in between, even building the context string,
// may change errno.
IoError IoError::last_os_error(std::string_view context) { return from_errno(errno, context); }

std::string exception_text(const std::exception_ptr& ep) {
  // Rethrowing a null pointer is undefined, so it is answered first.
  if (!ep) return "no exception";
  try {
    // An exception_ptr gives no direct access to its object; rethrowing lets the handlers sort it
    // by type.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    // The text is copied into the returned string, so it outlives the exception.
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zvk_common
