/*
 * Carries out the installer's image, copy and property-list commands inside the process, with tar
 * doing the packing. Each command function parses its argument list and answers with an exit
 * status and output text; a refused request gives status 1, while a failure to run tar at all is
 * passed on as the error of the result. Attach and detach share a mutex-guarded set of mount
 * points, so a detach succeeds only after an attach of the same path. The copy command goes
 * through copy_tree, which settles the destination and then recurses with copy_node, where an
 * empty string means success.
 */
#include "libs/platform/apple/disk_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "libs/platform/apple/plist_xml.h"
#include "libs/platform/posix/number.h"
#include "libs/platform/posix/os_error.h"

namespace platform::apple {

namespace {

// Returns an empty string on success, otherwise the path at fault and the system's message. Data
// already written stays in dst after a failure.
std::string copy_regular(const std::string& src, const std::string& dst, const struct stat& st) {
  // O_NOFOLLOW makes the open fail if the last path component has become a link since the caller's
  // lstat.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return src + ": " + os_error_message(errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    // close may overwrite errno, so it is saved before the source is closed.
    int e = errno;
    ::close(in);
    return dst + ": " + os_error_message(e);
  }
  char buf[65536];
  std::string err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = src + ": " + os_error_message(errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered. If 65536 bytes are read and 40000 written, the next
    // round offers the remaining 25536 from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, and retrying it could loop forever, so it is reported
      // as EIO.
      if (w <= 0) {
        err = dst + ": " + os_error_message(w < 0 ? errno : EIO);
        break;
      }
      done += w;
    }
    if (!err.empty()) break;
  }
  // The mode given to open is cut by the umask, so the full permission bits are set again here.
  if (err.empty() && ::fchmod(out, st.st_mode & 07777) != 0) err = dst + ": " + os_error_message(errno);
  ::close(in);
  ::close(out);
  return err;
}

// Copies one entry of whatever type and recurses into directories. lstat describes a link itself,
// so a link to a directory is copied as a link and not descended into. The first error stops the
// walk, leaving what was copied so far.
std::string copy_node(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return src + ": " + os_error_message(errno);
  std::string err;
  if (S_ISDIR(st.st_mode)) {
    struct stat existing{};
    if (::lstat(dst.c_str(), &existing) != 0) {
      // Owner-only access while the directory is being filled; the source's mode follows once the
      // children are in.
      if (::mkdir(dst.c_str(), 0700) != 0) return dst + ": " + os_error_message(errno);
    } else if (!S_ISDIR(existing.st_mode)) {
      return dst + ": Not a directory";
    }
    DIR* dir = ::opendir(src.c_str());
    if (!dir) return src + ": " + os_error_message(errno);
    while (dirent* ent = ::readdir(dir)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      err = copy_node(src + "/" + name, dst + "/" + name);
      if (!err.empty()) break;
    }
    ::closedir(dir);
    // Set after the children, because a source mode without write permission, such as 0555, would
    // otherwise stop a normal user from creating them.
    if (err.empty() && ::chmod(dst.c_str(), st.st_mode & 07777) != 0) err = dst + ": " + os_error_message(errno);
  } else {
    ::unlink(dst.c_str());
    if (S_ISREG(st.st_mode)) {
      err = copy_regular(src, dst, st);
    } else if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminator and returns the length, so the buffer is cut to that length
      // below.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
      if (n < 0) return src + ": " + os_error_message(errno);
      target.resize(static_cast<std::size_t>(n));
      if (::symlink(target.c_str(), dst.c_str()) != 0) err = dst + ": " + os_error_message(errno);
    } else if (::mknod(dst.c_str(), st.st_mode, st.st_rdev) != 0) {
      err = dst + ": " + os_error_message(errno);
    }
  }
  // lchown acts on a link itself, not on its target. Other users skip this step, as giving files
  // away needs privilege.
  if (err.empty() && ::geteuid() == 0 && ::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0)
    err = dst + ": " + os_error_message(errno);
  return err;
}

std::mutex& attached_mutex() {
  static std::mutex& m = *new std::mutex();
  return m;
}
// Mount points now attached, spelled as the caller gave them. Hold attached_mutex for each access.
std::set<std::string>& attached_mounts() {
  static std::set<std::string>& s = *new std::set<std::string>();
  return s;
}

// Removes the contents but keeps the directory, so the mount point itself survives a detach.
void empty_directory(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
}

ToolResult hdiutil_create(const std::vector<std::string>& args) {
  std::string src, image;
  bool overwrite = false;
  // Starts at 1 because args[0] is the verb. Options with a value skip that value, so it is not
  // taken for the image; of several bare words the last one wins.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-srcfolder" && i + 1 < args.size()) src = args[++i];
    else if (args[i] == "-ov") overwrite = true;
    else if ((args[i] == "-volname" || args[i] == "-format" || args[i] == "-fs") && i + 1 < args.size()) ++i;
    else image = args[i];
  }
  if (src.empty() || image.empty()) return tool_exit(1, "", "Usage: hdiutil create -srcfolder <dir> <image>\n");
  if (!overwrite && ::access(image.c_str(), F_OK) == 0) return tool_exit(1, "", "hdiutil: create failed - File exists\n");
  // Packing "." from inside src stores relative names, so an attach puts the contents directly
  // under the mount point.
  auto tar = run_process("/usr/bin/tar", {"-c", "-f", image, "-C", src, "."}, std::chrono::seconds(60));
  if (!tar) return std::unexpected(tar.error());
  if (tar->exit_status != 0) return tool_exit(1, "", "hdiutil: create failed - " + tar->err);
  return tool_ok("created: " + image + "\n");
}

ToolResult hdiutil_attach(const std::vector<std::string>& args) {
  std::string image, mount;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-mountpoint" && i + 1 < args.size()) mount = args[++i];
    else if (args[i] == "-readonly" || args[i] == "-nobrowse" || args[i] == "-noverify" || args[i] == "-quiet") continue;
    else image = args[i];
  }
  if (image.empty() || mount.empty()) return tool_exit(1, "", "hdiutil: attach: no image or mount point given\n");
  struct stat st{};
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return tool_exit(1, "", "hdiutil: attach failed - No such file or directory\n");
  // An existing path is accepted, so a mount point can be used again after a detach.
  if (::mkdir(mount.c_str(), 0755) != 0 && errno != EEXIST)
    return tool_exit(1, "", "hdiutil: attach failed - " + os_error_message(errno) + "\n");
  // Held through the unpacking, so two attaches to one path cannot both pass the busy check.
  std::lock_guard lock(attached_mutex());
  if (attached_mounts().contains(mount)) return tool_exit(1, "", "hdiutil: attach failed - Resource busy\n");
  auto tar = run_process("/usr/bin/tar", {"-x", "-f", image, "-C", mount}, std::chrono::seconds(60));
  if (!tar) return std::unexpected(tar.error());
  if (tar->exit_status != 0) {
    // tar may have unpacked part of the archive before it failed. The path is not recorded yet, so
    // a later attach can retry.
    empty_directory(mount);
    return tool_exit(1, "", "hdiutil: attach failed - image not recognized\n");
  }
  attached_mounts().insert(mount);
  return tool_ok("/dev/disk4          \tGUID_partition_scheme          \t\n/dev/disk4s1        \tApple_HFS                      \t" +
                 mount + "\n");
}

ToolResult hdiutil_detach(const std::vector<std::string>& args) {
  std::string mount;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] != "-force" && args[i] != "-quiet") mount = args[i];
  std::lock_guard lock(attached_mutex());
  // Compares text, not resolved paths: an attach at "/tmp/m" is not found as "/tmp/m/". This check
  // also keeps a directory that was never attached from being emptied.
  if (!attached_mounts().contains(mount)) return tool_exit(1, "", "hdiutil: detach failed - No such file or directory\n");
  empty_directory(mount);
  attached_mounts().erase(mount);
  return tool_ok("\"disk4\" ejected.\n");
}

}  // namespace

std::string copy_tree(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return src + ": " + os_error_message(errno);
  std::error_code ec;
  auto parent = std::filesystem::path(dst).parent_path();
  // The error code is not examined here; if a parent is still missing, copy_node fails and reports
  // it.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  struct stat dst_st{};
  // A non-directory goes inside an existing directory: "a/b.txt" copied to "out" becomes
  // "out/b.txt". stat follows links, so a link to a directory counts as one.
  if (!S_ISDIR(st.st_mode) && ::stat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode))
    return copy_node(src, dst + "/" + std::filesystem::path(src).filename().string());
  return copy_node(src, dst);
}

ToolResult hdiutil_standin(const std::vector<std::string>& args) {
  if (args.empty()) return tool_exit(1, "", "Usage: hdiutil <verb> <options>\n");
  if (args[0] == "create") return hdiutil_create(args);
  if (args[0] == "attach") return hdiutil_attach(args);
  if (args[0] == "detach" || args[0] == "eject") return hdiutil_detach(args);
  return tool_exit(1, "", "hdiutil: unknown verb " + args[0] + "\n");
}

ToolResult ditto_standin(const std::vector<std::string>& args) {
  if (args.size() != 2) return tool_exit(1, "", "usage: ditto src dst\n");
  std::string err = copy_tree(args[0], args[1]);
  if (!err.empty()) return tool_exit(1, "", "ditto: " + err + "\n");
  return tool_ok("");
}

ToolResult plistbuddy_standin(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "-c") return tool_exit(1, "", "Usage: PlistBuddy [-c \"<command>\"] <file.plist>\n");
  const std::string& command = args[1];
  if (!command.starts_with("Print")) return tool_exit(1, "", "Unrecognized Command\n");
  // Skips "Print" and the space after it: "Print :A:0" leaves ":A:0". A bare "Print" leaves
  // nothing, and the whole root is printed.
  std::string entry = command.size() > 6 ? command.substr(6) : "";
  auto root = read_plist_file(args[2]);
  if (!root) {
    if (::access(args[2].c_str(), F_OK) != 0)
      return tool_exit(1, "File Doesn't Exist, Will Create: " + args[2] + "\n",
                       "Print: Entry, \"" + entry + "\", Does Not Exist\n");
    return tool_exit(1, "", "Error Reading File: " + args[2] + "\n");
  }
  const PlistValue* value = &*root;
  std::size_t pos = 0;
  while (pos < entry.size()) {
    if (entry[pos] != ':') break;
    // Takes one key per round and leaves pos on the next colon. ":Items:0:Name" yields "Items"
    // with pos 6, "0" with pos 8, then "Name" with pos at the end.
    std::size_t next = entry.find(':', pos + 1);
    std::string key = entry.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next == std::string::npos ? entry.size() : next;
    const PlistValue* child = nullptr;
    if (value->kind == PlistValue::Kind::Dict) {
      child = value->member(key);
    } else if (value->kind == PlistValue::Kind::Array) {
      // Array steps need a number below the array's size; anything else leaves child null and ends
      // in the "Does Not Exist" reply.
      auto index = platform::parse_unsigned<std::size_t>(key);
      if (index && *index < value->array->size()) child = &(*value->array)[*index];
    }
    if (!child) return tool_exit(1, "", "Print: Entry, \"" + entry + "\", Does Not Exist\n");
    value = child;
  }
  return tool_ok(plist_print_text(*value) + "\n");
}

}  // namespace platform::apple
