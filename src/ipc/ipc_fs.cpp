#include "src/ipc/ipc_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "libs/platform/posix/fd.h"
#include "libs/platform/posix/os_error.h"
#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/postfix.h"
#include "src/ipc/text.h"

namespace vodozarezuv::ipc::ipc_fs {

namespace {

constexpr const char* kTarget = "vodozarezuv::ipc::ipc_fs";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

int open_subdir_no_follow(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Takes a directory found inside ours away from its owner before emptying
// it, so that nobody can keep adding entries while we remove them.
void take_over(int fd) {
  (void)::fchown(fd, platform::effective_uid(), static_cast<gid_t>(-1));
  (void)::fchmod(fd, 0700);
}

// Removes every non-directory entry of the open directory and gives the name
// of one subdirectory that remains (empty when none); errno-style result.
int clear_files(int fd, std::string& subdir) {
  subdir.clear();
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno;
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    int err = errno;
    ::close(dup_fd);
    return err;
  }
  ::rewinddir(d);
  int result = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (subdir.empty()) subdir = e->d_name;
      continue;
    }
    if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
      result = errno;
      break;
    }
  }
  ::closedir(d);
  return result;
}

// Removes the directory `name` of `parent_fd` with everything in it, working
// only through descriptors and never following a link. The walk keeps one
// descriptor open at a time and climbs back through "..", which is safe
// because every level it passed has been taken over and cannot be moved.
int remove_tree_at(int parent_fd, const std::string& name) {
  int raw = open_subdir_no_follow(parent_fd, name.c_str());
  if (raw < 0) return errno;
  platform::ScopedFd fd(raw);
  take_over(fd.get());
  std::vector<std::string> path;  // names below `name` down to the current level
  for (;;) {
    std::string subdir;
    if (int err = clear_files(fd.get(), subdir); err != 0) return err;
    if (!subdir.empty()) {
      int child = open_subdir_no_follow(fd.get(), subdir.c_str());
      if (child < 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      fd.reset(child);
      take_over(fd.get());
      path.push_back(std::move(subdir));
      continue;
    }
    if (path.empty()) break;
    int up = ::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (up < 0) return errno;
    fd.reset(up);
    if (::unlinkat(fd.get(), path.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY)
      return errno;
    path.pop_back();  // a level that filled again meanwhile is found by the next pass
  }
  fd.reset();
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Makes room for the directory at `dir` when a link or another non-directory
// took its place: the entry itself goes, never what it points at. Gives
// whether something was removed.
bool remove_non_directory_at(const std::string& dir, std::string_view postfix) {
  const std::filesystem::path p(dir);
  const std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  platform::ScopedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return false;
  struct stat st{};
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0) return false;
  LOG_WARN(kTarget, "Removed {} in place of ipc parent dir: postfix={}, parent={}, owner={}",
           S_ISLNK(st.st_mode) ? "symbolic link" : "non-directory entry", postfix, dir, st.st_uid);
  return true;
}

}  // namespace

mode_t wanted_dir_mode(std::string_view postfix) { return is_protected_postfix(postfix) ? 0711 : 0700; }

int open_dir_no_follow(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Result<bool> secure_ipc_parent_dir(const std::string& dir, std::string_view postfix) {
  const std::string p(postfix);
  if (has_nul(dir))
    return zvk_common::fail("invalid ipc parent dir (contains NUL): postfix=" + p);
  const mode_t wanted = wanted_dir_mode(postfix);
  bool repaired = false;

  int raw = open_dir_no_follow(dir);
  // A link or a file at the path would keep every start from serving; it is
  // removed (never followed) and the directory made. A few rounds, in case
  // someone keeps putting one back.
  for (int round = 0; round < 3 && raw < 0; ++round) {
    if (errno == ELOOP || errno == ENOTDIR) {
      const int open_err = errno;
      if (!remove_non_directory_at(dir, postfix)) {
        errno = open_err;
        break;
      }
      errno = ENOENT;
    }
    if (errno != ENOENT) break;
    if (::mkdir(dir.c_str(), wanted) != 0 && errno != EEXIST)
      return zvk_common::fail("failed to mkdir ipc parent dir: postfix=" + p + ", parent=" + dir +
                              ", err=" + platform::os_error_text(errno));
    raw = open_dir_no_follow(dir);
  }
  if (raw < 0)
    return zvk_common::fail("failed to open ipc parent dir (no-follow): postfix=" + p +
                            ", parent=" + dir + ", err=" + platform::os_error_text(errno));
  platform::ScopedFd fd(raw);

  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return zvk_common::fail("failed to stat ipc parent dir: postfix=" + p + ", parent=" + dir +
                            ", err=" + platform::os_error_text(errno));
  if (!S_ISDIR(st.st_mode))
    return zvk_common::fail("ipc parent is not directory: postfix=" + p + ", parent=" + dir);

  const uid_t euid = platform::effective_uid();
  if (euid == 0 && st.st_uid != 0 && is_protected_postfix(postfix)) {
    int rc = ::fchown(fd.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      LOG_WARN(kTarget,
               "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
               dir, p, euid, rc, platform::os_error_text(errno));
    } else {
      struct stat again{};
      if (::fstat(fd.get(), &again) == 0) {
        st = again;
        repaired = true;
      }
    }
  }
  if (st.st_uid != euid)
    return zvk_common::fail(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                                        p, euid, st.st_uid, dir));

  if ((st.st_mode & 07777) != wanted) {
    if (::fchmod(fd.get(), wanted) != 0)
      return zvk_common::fail("failed to chmod ipc parent dir: postfix=" + p + ", parent=" + dir +
                              ", err=" + platform::os_error_text(errno));
    repaired = true;
  }
  fd.reset();
  return repaired;
}

std::optional<std::uint32_t> read_ipc_pid_file(const std::string& socket_path) {
  const std::string pid_path = pid_file_path(socket_path);
  if (has_nul(pid_path)) return std::nullopt;
  platform::ScopedFd fd(::open(pid_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // Only the first 64 bytes count: a longer file leaves its digits cut off,
  // and the number that remains is what is read.
  auto pid = parse_u32(trim_whitespace(lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)))));
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

Result<void> remove_ipc_parent_entry(int dir_fd, const std::string& dir, std::string_view name) {
  const std::string n(name);
  if (name.find('/') != std::string_view::npos)
    return zvk_common::fail("invalid ipc parent entry name (contains '/'): parent=" + dir + ", entry=" + n);
  if (has_nul(name))
    return zvk_common::fail("invalid ipc parent entry name: parent=" + dir + ", entry=" + n +
                            ", err=file name contains an interior NUL byte");
  struct stat st{};
  if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return zvk_common::fail("failed to stat preexisting ipc parent dir entry by fd: parent=" + dir +
                            ", entry=" + n + ", err=" + platform::os_error_text(errno));
  }
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_fd, n.c_str(), flags) != 0) {
    if (errno == ENOENT) return {};
    // A directory that is not empty (another user's, say) would block every
    // start; it goes with all it holds.
    if (S_ISDIR(st.st_mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
      const int err = remove_tree_at(dir_fd, n);
      if (err == 0 || err == ENOENT) return {};
      return zvk_common::fail("failed to remove preexisting ipc parent dir entry by fd: parent=" + dir +
                              ", entry=" + n + ", err=" + platform::os_error_text(err));
    }
    return zvk_common::fail("failed to remove preexisting ipc parent dir entry by fd: parent=" + dir +
                            ", entry=" + n + ", err=" + platform::os_error_text(errno));
  }
  return {};
}

Result<void> write_ipc_pid_file(const std::string& socket_path) {
  const std::string pid_path = pid_file_path(socket_path);
  if (has_nul(pid_path))
    return zvk_common::fail("invalid pid file path '" + pid_path + "': file name contains an interior NUL byte");
  platform::ScopedFd fd(::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return zvk_common::fail("failed to open pid file with no-follow '" + pid_path + "': " + platform::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return zvk_common::fail("failed to stat pid file '" + pid_path + "': " + platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return zvk_common::fail("pid file path is not a regular file: '" + pid_path + "'");
  const uid_t euid = platform::effective_uid();
  if (st.st_uid != euid)
    return zvk_common::fail(
        fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid, st.st_uid, pid_path));
  if (::fchmod(fd.get(), 0600) != 0)
    return zvk_common::fail("failed to chmod pid file '" + pid_path + "': " + platform::os_error_text(errno));
  if (::ftruncate(fd.get(), 0) != 0)
    return zvk_common::fail("failed to truncate pid file '" + pid_path + "': " + platform::os_error_text(errno));
  const std::string text = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zvk_common::fail("failed to write pid file '" + pid_path + "': " + platform::os_error_text(errno));
    }
    if (n == 0) return zvk_common::fail("failed to write pid file '" + pid_path + "': write returned 0 bytes");
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  return {};
}

}  // namespace vodozarezuv::ipc::ipc_fs
