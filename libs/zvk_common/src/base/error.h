#pragma once
// Errors are values. IoError mirrors the kinds of I/O failure that the system
// names in its messages ("Too big packet" is an invalid-data error, and so on).

#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace zvk_common {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  Other,
};

std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;

  // An error from an errno value; the text is the system's description,
  // prefixed by the context when one is given ("context: description").
  static IoError from_errno(int err, std::string_view context = {});
  static IoError last_os_error(std::string_view context = {});

  const std::string& text() const { return message; }
  bool operator==(const IoError&) const = default;
};

IoKind io_kind_from_errno(int err);

template <class T>
using IoResult = std::expected<T, IoError>;

// A failure that carries nothing but its message text.
struct Error {
  std::string message;
  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// What an exception caught at a task or thread boundary says: its what()
// text, or "unknown exception" for one that is not a std::exception.
std::string exception_text(const std::exception_ptr& ep);

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
inline std::unexpected<IoError> io_fail(IoKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

}  // namespace zvk_common
