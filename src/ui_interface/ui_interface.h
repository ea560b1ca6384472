#pragma once
// UI_OPTION_CACHE: the effective options as they were at first use. Later
// option changes do not reach it; the privacy-mode backend is chosen from it
// once per process.

#include <string>

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"

namespace vodozarezuv::ui_interface {

zvk_common::Guarded<zvk_common::config::StringMap>& UI_OPTION_CACHE();

// The cached value, or the empty text when the cache has no such key.
std::string cached_ui_option(std::string key);

}  // namespace vodozarezuv::ui_interface
