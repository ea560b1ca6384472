#pragma once
// SHA-256 of a downloaded update file, compared with the digest that the
// signed release metadata announces.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::update_hash {

struct Sha256Match {};
struct Sha256Mismatch {
  std::string expected;  // normalised: trimmed, lower case
  std::string actual;    // 64 lower-case hexadecimal digits
};
struct Sha256Malformed {};

using Sha256Outcome = std::variant<Sha256Match, Sha256Mismatch, Sha256Malformed, zvk_common::IoError>;

// The expected text without surrounding whitespace, ASCII letters in lower
// case; nullopt unless it is then exactly 64 hexadecimal digits.
std::optional<std::string> normalize_expected_sha256(std::string_view expected);

// Hashes the whole file behind fd from offset 0 and leaves the offset at 0
// again, so the caller can go on using the descriptor. A malformed
// expectation is reported before the file is touched.
Sha256Outcome file_sha256_hex(int fd, std::string_view expected);

}  // namespace vodozarezuv::update_hash
