#pragma once
// The files of the logger: "<base>_rCURRENT.log" is written; at the first
// record of a new local day, or once it has grown past the size limit, it is
// renamed to "<base>_r<local time>.log" and a new one is started. Only the
// newest rotated files are kept.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::log {

using WallClock = std::chrono::system_clock;

struct RotationPolicy {
  std::uint64_t max_file_size = 16u * 1024 * 1024;
  std::size_t max_rotated_files = 90;
};

class RotatingFile {
 public:
  RotatingFile(std::string directory, std::string base_name, RotationPolicy policy = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Creates the directory when missing and opens the current file for
  // appending. Records of a file left by an earlier run stay in it.
  [[nodiscard]] IoResult<void> open();
  // Appends one formatted line (with its newline), rotating first when due.
  // A failed write loses the record; the file is reopened on the next one.
  void write(WallClock::time_point now, std::string_view line);

  std::string current_path() const;
  // The name a rotation at `now` would take if it is free.
  std::string rotated_name(WallClock::time_point now) const;
  bool is_rotated_name(std::string_view file_name) const;

  // Rotations that could not take their name (link() failed). After one, the
  // file is not tried again before the next day or the next size step, so a
  // directory that refuses links does not cost every record a rotation.
  std::uint64_t failed_rotations() const { return failed_rotations_; }

 private:
  void rotate(WallClock::time_point now, int today);
  void remove_old_rotated();
  IoResult<void> open_current();

  std::string directory_;
  std::string base_;
  RotationPolicy policy_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int day_ = 0;  // local date of the current file as yyyymmdd; 0 before the first record
  // After a failed rotation: its day, and the size the file must pass first.
  int backoff_day_ = 0;
  std::uint64_t backoff_size_ = 0;
  std::uint64_t failed_rotations_ = 0;
};

// "[%Y-%m-%d %H:%M:%S%.6f %:z] LEVEL [file:line] message" and a newline.
std::string format_line(WallClock::time_point t, Level level, std::string_view file, unsigned line,
                        std::string_view message);

// The file of a record as shown: relative to the source tree when it lies in it.
std::string_view shown_source_path(const char* file);

}  // namespace zvk_common::log
