#pragma once
// Paths of the record files under a test home.

#include <string>

namespace zvk_common::config::test {

inline std::string config_dir(const std::string& home) {
  return home + "/Library/Preferences/net.pelmora.app.Pelmora";
}
inline std::string config_path(const std::string& home) { return config_dir(home) + "/Pelmora.toml"; }
inline std::string config2_path(const std::string& home) { return config_dir(home) + "/Pelmora2.toml"; }

}  // namespace zvk_common::config::test
