/*
 * Answers option lookups from one guarded, process-wide snapshot that the first access fills.
 */
#include "src/ui_interface/ui_interface.h"

#include "libs/zvk_common/src/config/options.h"

namespace vodozarezuv::ui_interface {

zvk_common::Guarded<zvk_common::config::StringMap>& UI_OPTION_CACHE() {
  // The map is allocated and never freed, so it stays usable during static destruction at exit.
  static auto& cache = *new zvk_common::Guarded<zvk_common::config::StringMap>(
      "UI option cache lock is poisoned", zvk_common::config::effective_options());
  return cache;
}

std::string cached_ui_option(std::string key) {
  return UI_OPTION_CACHE().with([&](const zvk_common::config::StringMap& options) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  });
}

}  // namespace vodozarezuv::ui_interface
