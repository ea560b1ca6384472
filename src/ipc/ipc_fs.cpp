#include "src/ipc/ipc_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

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
  if (raw < 0 && errno == ENOENT) {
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
