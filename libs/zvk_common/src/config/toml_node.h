#pragma once
// The toml++ side of TomlValue. Kept apart from toml_io.h so that only the
// readers pay for the toml++ headers.

#include <toml++/toml.h>

#include <memory>

#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

// A node as the file held it: dates and times keep their TOML text.
TomlValue toml_value_from_node(const toml::node& node);

// The toml++ node of a value (a date or time whose text does not parse
// becomes a string of that text).
std::unique_ptr<toml::node> toml_node_from_value(const TomlValue& value);

}  // namespace zvk_common::config
