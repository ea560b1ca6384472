#pragma once
// The updater's own files: the lock that keeps two updaters apart, the
// marker that a rolled-back update leaves, and the private temporary
// directories that an interrupted update leaves behind in /tmp.

#include <chrono>
#include <optional>
#include <string>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::updater {

using WallTime = std::chrono::system_clock::time_point;

// An exclusive advisory lock on the update lock file, held while the object
// lives. The file itself stays.
class UpdateLock {
 public:
  // Opens (creating it 0666 if missing) without following a link, requires a
  // regular file owned by root, makes it 0600 and locks it without waiting.
  static zvk_common::Result<UpdateLock> acquire(const std::string& path);

  UpdateLock(UpdateLock&& other) noexcept;
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();

 private:
  explicit UpdateLock(int fd) : fd_(fd) {}
  int fd_;
};

// How long the first cycle must wait after a failed update: none when there
// is no marker at `path` (following links), else 1800 s less the marker's age,
// never less than zero; a marker from the future or without a readable time
// holds for the whole 1800 s.
std::optional<std::chrono::nanoseconds> failure_marker_wait(const std::string& path, WallTime now);

// Deletes the marker; logs the outcome (nothing when it is already gone).
void clear_failure_marker(const std::string& path);

// Removes the updater's directories in `tmp_dir` that are at least 1800 s
// old, are directories of mode exactly 0700 and belong to root; anything else
// is left alone. Failures are logged and the scan goes on.
void remove_stale_temp_dirs(const std::string& tmp_dir, WallTime now);

// Removes a directory and everything in it; links are removed, never followed.
zvk_common::Result<void> remove_tree(const std::string& path);

}  // namespace vodozarezuv::updater
