#pragma once
// Errors of the trusted-device operations: the text that callers show, and
// the causes behind it that only a full report (a log line) prints.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::trusted_devices {

struct TrustError {
  std::string message;
  std::vector<std::string> causes;

  // The error's own text, without its causes.
  const std::string& text() const { return message; }
  // The text followed by each cause after ": ".
  std::string full_text() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
  // Handlers that answer with a plain error carry only the own text.
  operator zvk_common::Error() const { return zvk_common::Error{message}; }
  bool operator==(const TrustError&) const = default;
};

template <class T>
using TrustResult = std::expected<T, TrustError>;

inline std::unexpected<TrustError> trust_fail(std::string message, std::vector<std::string> causes = {}) {
  return std::unexpected(TrustError{std::move(message), std::move(causes)});
}
inline std::unexpected<TrustError> trust_fail(const zvk_common::Error& e) {
  return std::unexpected(TrustError{e.message, {}});
}

}  // namespace vodozarezuv::trusted_devices
