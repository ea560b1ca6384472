#pragma once
// Errors of release verification: the fixed text that callers compare and
// log, and the reader's or parser's own error behind it, printed only in a
// full report.

#include <expected>
#include <string>
#include <utility>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::updater::release {

struct ReleaseError {
  std::string message;
  std::string cause;  // empty when there is none

  const std::string& text() const { return message; }
  std::string full_text() const { return cause.empty() ? message : message + ": " + cause; }
  bool operator==(const ReleaseError&) const = default;
};

template <class T>
using ReleaseResult = std::expected<T, ReleaseError>;

inline std::unexpected<ReleaseError> release_fail(std::string message, std::string cause = {}) {
  return std::unexpected(ReleaseError{std::move(message), std::move(cause)});
}
inline std::unexpected<ReleaseError> release_fail(const zvk_common::Error& e) {
  return std::unexpected(ReleaseError{e.message, {}});
}

}  // namespace vodozarezuv::updater::release
