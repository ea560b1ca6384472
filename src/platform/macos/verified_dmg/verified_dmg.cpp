/*
 * Attaches an update image at a directory of its own and provides the checks and copies made
 * around the bundle inside it. mount_update_dmg returns a DmgMount whose destructor detaches the
 * image and removes the directory, so the mounted files can be read only while that object lives.
 * The other functions walk a bundle for forbidden links and file types, read values through
 * PlistBuddy and copy a property list. Failures are returned as text in a Result, except those of
 * the cleanup, which are only logged because a destructor has no way to return them.
 */
#include "src/platform/macos/verified_dmg/verified_dmg.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "libs/platform/apple/tools.h"
#include "libs/platform/posix/utf8.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::platform::macos::verified_dmg {

namespace {

constexpr const char* kLogTarget = "vodozarezuv::platform::macos::verified_dmg";
constexpr const char* kMktemp = "/usr/bin/mktemp";
constexpr const char* kHdiutil = "/usr/bin/hdiutil";
constexpr const char* kPlistBuddy = "/usr/libexec/PlistBuddy";
// Given to attach and detach only; mktemp and PlistBuddy run with the runner's default.
constexpr auto kAttachTimeout = std::chrono::minutes(5);

using zvk_common::fail;

// ASCII ranges are spelled out so that the locale has no say. A hyphen is refused in first place,
// where a command would take the name for an option.
bool is_name_char(char c, bool first) {
  bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || c == '_' || (!first && c == '-');
}

// The components of an absolute canonical path.
std::vector<std::string_view> components(std::string_view p) {
  // The views point into the caller's string, which must outlive them. Empty parts are dropped:
  // "/a//b/" gives a and b, and "/" gives nothing.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    if (next > pos) out.push_back(p.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

Result<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  // Every component has to exist, so a dangling link is an error here and not a path.
  if (!::realpath(path.c_str(), buf)) return fail(os_error_text(errno));
  return std::string(buf);
}

// The three texts are the caller's: the first two are prefixes that get the detail appended, the
// last stands alone. An empty value is judged after trimming, so output of only a newline counts
// as empty.
Result<std::string> plist_value(const std::string& plist_path, const std::string& key, const std::string& read_failed,
                                const std::string& not_utf8, const std::string& empty) {
  auto out = ::platform::apple::tool_runner().run(kPlistBuddy, {"-c", "Print :" + key, plist_path});
  if (!out) return fail(out.error());
  if (out->exit_status != 0) return fail(read_failed + trim(utf8_lossy(out->err)));
  if (std::string bad = utf8_error(out->out); !bad.empty()) return fail(not_utf8 + bad);
  std::string value = trim(out->out);
  if (value.empty()) return fail(empty);
  return value;
}

}  // namespace


std::string exit_status_text(const ::platform::ProcessOutput& out) {
  // Tested first, so a timeout is reported the same way whatever signal or status the result also
  // holds.
  if (out.timed_out) return "signal: 9 (SIGKILL)";
  if (out.term_signal != 0) return "signal: " + std::to_string(out.term_signal);
  return "exit status: " + std::to_string(out.exit_status);
}

std::string trim(std::string_view text) {
  // Only these six ASCII characters count, at the ends only: " 2.0.0\n" becomes "2.0.0", while
  // inner spaces stay.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// An empty result means the bytes are valid, which is why callers test for a non-empty one.
std::string utf8_error(std::string_view bytes) {
  auto fault = ::platform::first_utf8_fault(bytes);
  return fault ? ::platform::utf8_fault_text(*fault) : std::string();
}

DmgMount::~DmgMount() {
  // An empty path marks an object that has no mount to release.
  if (!mount_dir_.empty()) detach_update_image(mount_dir_);
}

Result<void> validate_app_name(const std::string& name) {
  if (name.empty()) return fail("Application name must not be empty.");
  // "My App" fails at its space and "-x" at its first character, while "x-1" passes.
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!is_name_char(name[i], i == 0))
      return fail(
          "Application name must start with a letter, number, or underscore and contain only letters, numbers, "
          "hyphens, and underscores.");
  return {};
}

Result<DmgMount> mount_update_dmg(const std::string& dmg_path, const std::string& root) {
  auto& tools = ::platform::apple::tool_runner();
  // mktemp creates the directory under a new name with access for its owner only, and the attach
  // below needs an existing mount point.
  auto made = tools.run(kMktemp, {"-d", root + "/tmp/.norvantamount-XXXXXX"});
  if (!made) return fail(made.error());
  if (made->exit_status != 0)
    return fail("Failed to create a private DMG mount directory: " + trim(utf8_lossy(made->err)));
  if (std::string bad = utf8_error(made->out); !bad.empty()) return fail("Invalid DMG mount directory: " + bad);
  // Drops the newline mktemp prints, which would otherwise become part of the path.
  std::string mount_dir = trim(made->out);
  if (mount_dir.empty()) return fail("Failed to create a private DMG mount directory");

  auto attached =
      tools.run(kHdiutil, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount_dir, dmg_path}, kAttachTimeout);
  if (!attached) {
    // No DmgMount owns the directory yet, so each failure from here on has to remove it itself.
    remove_mount_dir(mount_dir);
    return fail(attached.error());
  }
  // A timeout is tested as well as the status, so that a run cut short is not taken for a mount.
  if (attached->exit_status != 0 || attached->timed_out) {
    remove_mount_dir(mount_dir);
    return fail("Failed to attach DMG image at " + dmg_path + " to " + mount_dir + ": " + exit_status_text(*attached) +
                ": " + trim(utf8_lossy(attached->err)));
  }
  return DmgMount(mount_dir);
}

void detach_update_image(const std::string& mount_dir) {
  // With -force the image is detached even while files on it are still open.
  auto out = ::platform::apple::tool_runner().run(kHdiutil, {"detach", mount_dir, "-force"}, kAttachTimeout);
  if (!out) {
    LOG_WARN(kLogTarget, "Failed to detach DMG mount {}: {}", mount_dir, out.error());
  } else if (out->exit_status != 0 || out->timed_out) {
    LOG_WARN(kLogTarget, "Failed to detach DMG mount {}: {}", mount_dir, exit_status_text(*out));
  }
  // Runs after a failed detach too; rmdir then fails on the busy mount point and a second warning
  // is logged.
  remove_mount_dir(mount_dir);
}

void remove_mount_dir(const std::string& path) {
  // rmdir removes only an empty directory, so the contents of an image that is still mounted
  // cannot be deleted by this. A directory that is already gone counts as success.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
    LOG_WARN(kLogTarget, "Failed to remove DMG mount directory {}: {}", path, os_error_text(errno));
}

// Walks the tree depth first and stops at the first problem. framework_root is the nearest
// enclosing .framework directory, or empty outside of one; links are allowed only inside one and
// only if they resolve to somewhere within it.
Result<void> check_bundle_tree(const std::string& path, const std::optional<std::string>& framework_root) {
  struct stat st{};
  // lstat looks at a link itself; with stat, links would pass as the files they point to.
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(os_error_text(errno));
    Result<void> result;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared here and again after each child, whose checks may have set it.
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      // A fresh copy for each entry, so a framework does not pass its root on to its siblings.
      std::optional<std::string> root = framework_root;
      if (name.size() >= 10 && name.ends_with(".framework") && utf8_error(name).empty()) {
        struct stat cst{};
        if (::lstat(child.c_str(), &cst) != 0) {
          result = fail(os_error_text(errno));
          break;
        }
        // Only a real directory becomes a root, and a nested framework replaces the outer one. A
        // link named Y.framework would otherwise be compared with its own target and always pass.
        if (S_ISDIR(cst.st_mode)) root = child;
      }
      result = check_bundle_tree(child, root);
      if (!result) break;
      errno = 0;
    }
    if (result && errno != 0) result = fail(os_error_text(errno));
    ::closedir(dir);
    return result;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) return fail("[root-update] symlink outside framework: " + path);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_error_text(errno));
    // readlink reports a length and writes no terminator, so the buffer is cut to that length.
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the directory that holds the link, not from the process's
    // working directory.
    if (target.empty() || target.front() != '/') {
      auto slash = path.rfind('/');
      std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
      target = parent + "/" + target;
    }
    auto resolved = canonical(target);
    if (!resolved) return std::unexpected(resolved.error());
    // Both sides are resolved, so a link in the path above the bundle does not make them differ.
    auto root = canonical(*framework_root);
    if (!root) return std::unexpected(root.error());
    auto inner = components(*resolved);
    auto outer = components(*root);
    // Compared by component, because as plain text /a/X.framework is also a prefix of
    // /a/X.framework-old. The size test comes first, since std::equal would read past the end of a
    // shorter inner path.
    bool within = inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
    if (!within) return fail("[root-update] symlink in update bundle: " + path);
    return {};
  }
  // Reached by sockets, pipes and device nodes.
  return fail("[root-update] unsupported file in update bundle: " + path);
}

Result<std::string> read_bundle_plist_value(const std::string& bundle_path) {
  return plist_value(bundle_path + "/Contents/Info.plist", "CFBundleIdentifier",
                     "[root-update] failed to read bundle plist value CFBundleIdentifier: ",
                     "[root-update] bundle plist value CFBundleIdentifier is not UTF-8: ",
                     "[root-update] bundle plist value CFBundleIdentifier is empty");
}

// Takes the path of the property list itself, whereas read_bundle_plist_value takes the bundle's.
Result<std::string> staged_bundle_version(const std::string& info_plist_path) {
  return plist_value(info_plist_path, "CFBundleShortVersionString", "[root-update] failed to read staged bundle version: ",
                     "[root-update] staged bundle version is not UTF-8: ",
                     "[root-update] staged bundle version is empty");
}

Result<void> copy_plist_file(const std::string& source, const std::string& destination) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("[root-update] required installed plist is missing: " + source);
    return fail(os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("[root-update] plist is not a regular file: " + source);

  // The lstat above and the open here are two looks: a link swapped in between
  // is refused rather than followed.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0 && errno == ELOOP) return fail("the source path is neither a regular file nor a symlink to a regular file");
  if (in < 0) return fail(os_error_text(errno));
  struct stat fst{};
  // Judges the opened descriptor, so the file checked here is the very one that gets copied.
  if (::fstat(in, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(in);
    return fail("the source path is neither a regular file nor a symlink to a regular file");
  }
  mode_t mode = fst.st_mode & 07777;
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    // Kept because the close that follows may overwrite errno.
    int e = errno;
    ::close(in);
    return fail(os_error_text(e));
  }
  Result<void> result;
  // Asks the file system to share the source's blocks, which copies the contents in one step where
  // it is supported.
  if (::ioctl(out, FICLONE, in) != 0) {
    // These five mean that cloning is not possible for this pair of files, and the bytes are
    // copied instead. Other errors end the copy.
    if (errno != EXDEV && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY && errno != EEXIST) {
      result = fail(os_error_text(errno));
    } else {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          result = fail(os_error_text(errno));
          break;
        }
        if (n == 0) break;
        // A write may take only part of the buffer: of 100 bytes it may accept 60, and the next
        // round sends the remaining 40.
        for (ssize_t done = 0; done < n && result;) {
          ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) result = fail(os_error_text(errno));
          else if (w == 0) result = fail("failed to write whole buffer");
          else done += w;
        }
        if (!result) break;
      }
    }
  }
  // The mode given to open is reduced by the umask and ignored for an existing file, so it is set
  // again here.
  if (result && ::fchmod(out, mode) != 0) result = fail(os_error_text(errno));
  ::close(in);
  // Some write errors show up only at close. An earlier error keeps precedence, as it is the
  // cause.
  if (::close(out) != 0 && result) result = fail(os_error_text(errno));
  return result;
}

// Order and duplicates are kept: {0, 501} becomes "0" and "501", and an empty list stays empty.
std::vector<std::string> format_uid_list(const std::vector<std::uint32_t>& uids) {
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (auto uid : uids) out.push_back(std::to_string(uid));
  return out;
}

}  // namespace vodozarezuv::platform::macos::verified_dmg
