/*
 * Handles the updater's state on disk for a scheduler that supplies the paths and the current
 * time, so nothing here reads a clock. The lock is a descriptor owned by the returned object and
 * is given up when that object dies. Computing the marker's wait leaves the marker in place;
 * deleting it is a separate call. The cleanup picks entries by name, then by age, then by type,
 * mode and owner, and passes what is left to the recursive removal.
 */
#include "src/updater/scheduler/update_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "libs/platform/posix/os_error.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::updater {

namespace {

using namespace std::chrono_literals;
using zvk_common::IoError;
using zvk_common::fail;

constexpr const char* kTarget = "vodozarezuv::updater";
constexpr auto kMarkerHold = 1800s;
constexpr auto kStaleAge = 1800s;
constexpr std::string_view kStaleInstallPrefix = ".norvantaupdate-root-";
constexpr std::string_view kStaleDownloadPrefix = ".norvantadownload-";


// The modification time as a wall-clock time; none when the clock cannot
// represent it.
std::optional<WallTime> modification_time(const struct stat& st) {
  using Ns = WallTime::duration;
  // One second below the limit, so that adding the nanosecond part cannot overflow.
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Ns::max()).count() - 1;
  if (st.st_mtim.tv_sec > kMaxSeconds || st.st_mtim.tv_sec < -kMaxSeconds) return std::nullopt;
  return WallTime(std::chrono::duration_cast<Ns>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool is_update_temp_name(std::string_view name) {
  return name.starts_with(kStaleInstallPrefix) || name.starts_with(kStaleDownloadPrefix);
}

}  // namespace

zvk_common::Result<UpdateLock> UpdateLock::acquire(const std::string& path) {
  // Asking for write access makes a directory fail right here, and without O_TRUNC an existing
  // file keeps its content.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(platform::os_error_text(errno));
  UpdateLock lock(fd);  // closes the descriptor on every way out

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(platform::os_error_text(errno));
  // Checked on the descriptor, so the file examined is the one that gets locked, and before
  // fchmod, so a file of another owner keeps its mode.
  if (st.st_uid != 0 || !S_ISREG(st.st_mode)) return fail("[root-update] update lock is not a root-owned regular file");
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return fail(platform::os_error_text(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("[root-update] another update is already running");
    return fail(platform::os_error_text(errno));
  }
  return lock;
}

// The source is left with -1, so its destructor closes nothing and the lock passes on intact.
UpdateLock::UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UpdateLock::~UpdateLock() {
  // Closing the descriptor is what releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::chrono::nanoseconds> failure_marker_wait(const std::string& path, WallTime now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto mtime = modification_time(st);
  if (!mtime || *mtime > now) return kMarkerHold;
  auto age = now - *mtime;
  // An age of exactly 1800 s gives zero, which still tells the caller that a marker exists, unlike
  // an empty result.
  if (age >= kMarkerHold) return 0ns;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(kMarkerHold - age);
}

void clear_failure_marker(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    LOG_INFO(kTarget, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    LOG_WARN(kTarget, "[root-update] Failed to clear failure marker: {}", platform::os_error_text(errno));
  }
}

void remove_stale_temp_dirs(const std::string& tmp_dir, WallTime now) {
  DIR* dir = ::opendir(tmp_dir.c_str());
  if (!dir) return;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or a read error: the scan stops either way
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_update_temp_name(name)) continue;

    const std::string path = tmp_dir + "/" + std::string(name);
    struct stat st {};
    // Looks at the entry itself, so a link is judged as a link and fails the directory test below.
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto mtime = modification_time(st);
    if (!mtime || *mtime > now) continue;
    // Whole seconds count: an age of 1799.9 s becomes 1799 and the directory stays.
    if (std::chrono::floor<std::chrono::seconds>(now - *mtime) < kStaleAge) continue;
    // Only what the updater itself makes: root's private directories.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != 0) continue;

    if (auto removed = remove_tree(path); !removed)
      LOG_WARN(kTarget, "[root-update] Failed to remove stale temp dir {}: {}", path, removed.error().text());
  }
  ::closedir(dir);
}

zvk_common::Result<void> remove_tree(const std::string& path) {
  // The overload with an error code reports failures without throwing, and a path that is already
  // gone is no error.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  return {};
}

}  // namespace vodozarezuv::updater
