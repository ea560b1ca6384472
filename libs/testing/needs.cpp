/*
 * Turns the CI variable's value into skip or fail; a value such as "yes" or "0" skips.
 */
#include "libs/testing/needs.h"

#include <strings.h>

namespace zvk_testing {

MissingNeed missing_need_action(const char* ci_value) {
  if (!ci_value) return MissingNeed::Skip;
  std::string_view v(ci_value);
  return v == "1" || ::strcasecmp(ci_value, "true") == 0 ? MissingNeed::Fail : MissingNeed::Skip;
}

}  // namespace zvk_testing
