#pragma once
// Set-up of the file logger with every choice explicit, for start_file_logger
// and for tests that need their own clock, base name or rotation limits.

#include <functional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/log/file_sink.h"
#include "libs/zvk_common/src/log/filter.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::log {

struct FileLoggerSetup {
  std::string directory;
  std::string base_name;
  bool asynchronous = false;
  FilterSpec spec;
  RotationPolicy policy;
  std::function<WallClock::time_point()> clock;  // the wall clock when empty
};

// Installs the process-wide logger unless one was installed before; false
// when it was, or when its file cannot be opened (the holder stays empty).
bool install_file_logger(FileLoggerSetup setup, LoggerHolder& holder);

// log_directory() with the logger's name joined: a name beginning with "/"
// replaces it. Empty when there is no log directory.
std::string log_files_directory(std::string_view name);

}  // namespace zvk_common::log
