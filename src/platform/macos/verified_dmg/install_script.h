#pragma once
// The install script: rendered from the compiled-in template with the values
// of one install. Every value is inserted unescaped and several stand
// unquoted in command lines, so each must be a word that needs no shell
// quoting; rendering refuses any other value.

#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::platform::macos {

// How long the script waits for the jobs. The defaults are what an install
// uses; tests make them small.
struct InstallScriptWaits {
  std::string check_rounds = "30";   // rounds of a stop or readiness check
  std::string settle_seconds = "2";  // how long a state must hold before it counts
  std::string round_seconds = "1";   // between rounds, and the grace after TERM
  std::string writer_rounds = "60";  // rounds the new binary gets to write its lists
};

struct InstallScriptValues {
  std::string agent_plist;
  std::string uids;  // decimal user ids separated by single spaces
  std::string agent_label;
  std::string app_name;
  std::string bundle_name;
  std::string daemon_label;
  std::string daemon_plist;
  std::string staging;  // root + "/tmp/.norvantaupdate-root-" + six letters or digits
  std::string app_path;
  std::string daemon_bak;
  std::string agent_bak;
  std::string staged_app;
  // Prefix of every fixed path of the script (failure marker, readiness
  // sockets); empty except in tests.
  std::string root;
  InstallScriptWaits waits;
};

std::string_view install_script_template();

// The script text, or an error naming the first value that is refused.
zvk_common::Result<std::string> render_install_script(const InstallScriptValues& values);

// The rules the renderer applies, for callers that check values earlier.
bool is_plain_path(std::string_view path);           // absolute, only [A-Za-z0-9/._-]
bool is_plain_uid_list(std::string_view uids);       // "0", "501 502", ...
bool is_staging_dir(std::string_view path, std::string_view root);

}  // namespace vodozarezuv::platform::macos
