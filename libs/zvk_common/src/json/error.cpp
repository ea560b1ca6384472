/*
 * Joins an error's message, line and column into one printable string.
 */
#include "libs/zvk_common/src/json/error.h"

#include <fmt/format.h>

namespace zvk_common::json {

std::string Error::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace zvk_common::json
