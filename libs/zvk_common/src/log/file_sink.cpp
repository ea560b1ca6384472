/*
 * Appends log lines to one current file and moves that file aside under a time-stamped name when
 * it is too big or its day is over. open() makes the directory; each write() then checks whether a
 * rotation is due, reopens a missing descriptor and appends. Descriptor, byte count and day belong
 * together: open_current() sets them from the file, write() advances the count and rotate() starts
 * them afresh. Nothing here locks, so calls that change one object must not overlap.
 */
#include "libs/zvk_common/src/log/file_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "libs/platform/posix/os_error.h"
#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/log/throttle.h"

namespace zvk_common::log {

namespace {

constexpr std::string_view kCurrentSuffix = "_rCURRENT.log";

int local_day(WallClock::time_point t) {
  // The date becomes one decimal number, 9 March 2024 giving 20240309. A real date is not 0, which
  // leaves 0 free to mean that no day is set.
  auto lt = platform::local_time(t);
  return lt.year * 10000 + lt.month * 100 + lt.day;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD_HH-MM-SS"
bool is_stamp(std::string_view s) {
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Here '0' stands for any digit. Only the shape is checked, so a month of 99 would pass.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? '_' : i == 13 || i == 16 ? '-' : '0';
    if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
  }
  return true;
}

// The log directories are made 0755, never wider whatever the process's
// file-creation mask (std::filesystem would ask for 0777).
std::error_code create_log_directories(const std::filesystem::path& dir) {
  // Walks up from the wanted directory to the first one that exists, then creates the rest from
  // the top down. For /a/b/c with only /a present, the list holds /a/b/c and /a/b, and /a/b is
  // made first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return std::error_code(errno, std::generic_category());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // EEXIST is accepted because another process may create the directory between the check and this
  // call.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

RotatingFile::RotatingFile(std::string directory, std::string base_name, RotationPolicy policy)
    : directory_(std::move(directory)), base_(std::move(base_name)), policy_(policy) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::current_path() const { return directory_ + "/" + base_ + std::string(kCurrentSuffix); }

std::string RotatingFile::rotated_name(WallClock::time_point now) const {
  auto lt = platform::local_time(now);
  return fmt::format("{}_r{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", base_, lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

bool RotatingFile::is_rotated_name(std::string_view name) const {
  std::string prefix = base_ + "_r";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return false;
  // The prefix ends in 'r', which ".log" lacks, so the two cannot overlap and the length cannot
  // wrap. For the current file the middle is "CURRENT", which fits neither length below, so
  // clean-up does not pick it.
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (middle.size() == 19) return is_stamp(middle);
  constexpr std::string_view restart = ".restart-";
  return middle.size() == 19 + restart.size() + 4 && is_stamp(middle.substr(0, 19)) &&
         middle.substr(19, restart.size()) == restart && all_digits(middle.substr(19 + restart.size()));
}

IoResult<void> RotatingFile::open() {
  std::error_code ec = create_log_directories(directory_);
  if (ec) return io_fail(io_kind_from_errno(ec.value()), ec.message());
  return open_current();
}

IoResult<void> RotatingFile::open_current() {
  if (fd_ >= 0) return {};
  std::string path = current_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(IoError::last_os_error(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return io_fail(IoKind::InvalidInput, path + ": not a regular file");
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  // A file that already holds records belongs to the day it was last written.
  day_ = size_ > 0 ? local_day(WallClock::time_point(std::chrono::seconds(st.st_mtime))) : 0;
  return {};
}

void RotatingFile::write(WallClock::time_point now, std::string_view line) {
  int today = local_day(now);
  // The size is compared before the line is added, so a file may pass the limit: with a limit of
  // 100, a file at 100 still takes a line of 30 and rotates at the next record. An empty file is
  // not rotated.
  bool due = fd_ >= 0 && size_ > 0 && (size_ > policy_.max_file_size || (day_ != 0 && day_ != today));
  // After a failure at size 120 with a limit of 100, the same day waits until the size passes 220.
  // A new day tries again at once.
  if (due && backoff_day_ == today && size_ <= backoff_size_) due = false;
  if (due) rotate(now, today);
  if (fd_ < 0 && !open_current()) return;
  if (day_ == 0) day_ = today;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    // An interrupted call is repeated. A short write is no error either: the loop goes on with the
    // bytes that are left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RotatingFile::rotate(WallClock::time_point now, int today) {
  std::string current = current_path();
  std::string name = rotated_name(now);
  std::string stem = name.substr(0, name.size() - 4);
  // link() refuses a taken name, so an older rotated file is never replaced.
  int err = EEXIST;
  // Attempt 0 takes the plain name, later ones .restart-0001 to .restart-9999, the four digits
  // is_rotated_name() expects. An error other than a taken name ends the loop.
  for (int attempt = 0; attempt <= 9999 && err == EEXIST; ++attempt) {
    std::string candidate = attempt == 0 ? name : fmt::format("{}.restart-{:04}.log", stem, attempt);
    std::string target = directory_ + "/" + candidate;
    err = ::link(current.c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  if (err != 0) {
    // The current file stays open and keeps its records; the next try waits.
    ++failed_rotations_;
    backoff_day_ = today;
    backoff_size_ = size_ + policy_.max_file_size;
    static LogThrottle& reports = *new LogThrottle(std::chrono::hours(1));
    if (auto [emit, count] = reports.tick(); emit)
      std::fprintf(stderr, "%s\n",
                   with_count("Failed to rotate the log file " + current + ": " + platform::os_error_text(err), count)
                       .c_str());
    return;
  }
  ::unlink(current.c_str());
  ::close(fd_);
  fd_ = -1;
  backoff_day_ = 0;
  // Runs after the link is made, so the file just rotated counts towards the number kept.
  remove_old_rotated();
  day_ = 0;
  (void)open_current();
}

void RotatingFile::remove_old_rotated() {
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) return;
  std::vector<std::string> rotated;
  while (dirent* e = ::readdir(dir))
    if (is_rotated_name(e->d_name)) rotated.emplace_back(e->d_name);
  ::closedir(dir);
  if (rotated.size() <= policy_.max_rotated_files) return;
  // The names sort by their time stamp, a restart number after the plain name.
  std::sort(rotated.begin(), rotated.end());
  // With 91 files and a limit of 90, only index 0, the oldest, goes. The early return above keeps
  // this subtraction from wrapping.
  std::size_t excess = rotated.size() - policy_.max_rotated_files;
  for (std::size_t i = 0; i < excess; ++i) ::unlink((directory_ + "/" + rotated[i]).c_str());
}

std::string format_line(WallClock::time_point t, Level level, std::string_view file, unsigned line,
                        std::string_view message) {
  auto lt = platform::local_time(t);
  int offset = lt.utc_offset_seconds;
  // The sign is split off first, because division and remainder would each carry the minus: -12600
  // seconds becomes '-', 3 and 30.
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  if (file.empty()) file = "<unnamed>";
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n", lt.year, lt.month,
                     lt.day, lt.hour, lt.minute, lt.second, lt.microsecond, sign, offset / 3600,
                     (offset % 3600) / 60, level_name(level), file, line, message);
}

std::string_view shown_source_path(const char* file) {
  if (!file) return {};
  // This file's own path tells where the source tree lies.
  static constexpr std::string_view self = __FILE__;
  static constexpr std::string_view tail = "libs/zvk_common/src/log/file_sink.cpp";
  std::string_view path(file);
  if (self.ends_with(tail)) {
    // If this file was compiled as /src/libs/..., the root is "/src/" and is cut from the front of
    // the path. A build that passes relative paths leaves the root empty, and nothing is cut. The
    // result points into the caller's string.
    std::string_view root = self.substr(0, self.size() - tail.size());
    if (!root.empty() && path.starts_with(root)) path.remove_prefix(root.size());
  }
  return path;
}

}  // namespace zvk_common::log
