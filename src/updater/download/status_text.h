#pragma once

#include <string>

namespace vodozarezuv::updater::download {

// "404 Not Found": the code and its standard reason phrase, or
// "<unknown status code>" in place of the phrase for a code without one.
std::string http_status_text(long status);

}  // namespace vodozarezuv::updater::download
