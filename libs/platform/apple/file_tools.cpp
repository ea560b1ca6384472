/*
 * Carries out chown and xattr -d as functions that take the arguments without a program name and
 * return an exit status. Both read their options first and then hand each operand to walk, which
 * calls back for a path and, if asked, for everything below it. A failing path is reported on
 * stderr and makes the status 1, but the remaining paths are still handled.
 */
#include "libs/platform/apple/file_tools.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include "libs/platform/posix/number.h"
#include "libs/platform/posix/os_error.h"

namespace platform::apple {

namespace {

// The number is tried first, so "501" means uid 501 even if the user database has no such entry.
std::optional<uid_t> user_id(const std::string& name) {
  if (auto n = platform::parse_unsigned<uid_t>(name)) return *n;
  if (passwd* pw = ::getpwnam(name.c_str())) return pw->pw_uid;
  return std::nullopt;
}

// "wheel" is answered before the group database is asked, so it is 0 whatever that database holds.
std::optional<gid_t> group_id(const std::string& name) {
  if (auto n = platform::parse_unsigned<gid_t>(name)) return *n;
  if (name == "wheel") return 0;
  if (group* gr = ::getgrnam(name.c_str())) return gr->gr_gid;
  return std::nullopt;
}

// Visits the path and, when recursive, everything below it without following
// links.
bool walk(const std::string& path, bool recursive, const std::function<bool(const std::string&)>& visit) {
  bool ok = visit(path);
  struct stat st{};
  if (!recursive || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ok;
  std::error_code ec;
  // The recursive call stands left of the && so that it runs even after an earlier failure; the
  // other way round, the first failure would skip the remaining entries.
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    ok = walk(entry.path().string(), true, visit) && ok;
  return ok;
}

}  // namespace

int chown_main(const std::vector<std::string>& args) {
  bool recursive = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i)
    if (args[i] == "-R") recursive = true;
  if (args.size() < i + 2) {
    std::fprintf(stderr, "usage: chown [-R] owner[:group] file ...\n");
    return 1;
  }
  std::string spec = args[i++];
  auto colon = spec.find(':');
  std::string owner = spec.substr(0, colon);
  // An id of -1 tells chown to leave that half alone: "root" keeps the group, ":wheel" keeps the
  // owner.
  std::optional<uid_t> uid = owner.empty() ? std::optional<uid_t>(static_cast<uid_t>(-1)) : user_id(owner);
  std::optional<gid_t> gid = colon == std::string::npos ? std::optional<gid_t>(static_cast<gid_t>(-1))
                                                        : group_id(spec.substr(colon + 1));
  if (!uid || !gid) {
    std::fprintf(stderr, "chown: %s: illegal user or group name\n", spec.c_str());
    return 1;
  }
  int rc = 0;
  for (; i < args.size(); ++i) {
    // walk visits the operand before anything below it, so top holds for the first call only. With
    // -R even the operand goes through lchown, so a link named there is changed itself.
    bool top = true;
    bool ok = walk(args[i], recursive, [&](const std::string& p) {
      // The named operand itself is followed, as chown does; links below it are not.
      int r = top && !recursive ? ::chown(p.c_str(), *uid, *gid) : ::lchown(p.c_str(), *uid, *gid);
      top = false;
      if (r != 0) std::fprintf(stderr, "chown: %s: %s\n", p.c_str(), os_error_message(errno).c_str());
      return r == 0;
    });
    if (!ok) rc = 1;
  }
  return rc;
}

int xattr_main(const std::vector<std::string>& args) {
  bool recursive = false, remove = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a == "-r") recursive = true;
    else if (a == "-d") remove = true;
    else rest.push_back(a);
  }
  if (!remove || rest.size() < 2) {
    std::fprintf(stderr, "usage: xattr [-r] -d attr_name file [file ...]\n");
    return 2;
  }
  // "note" becomes "user.note" for the system call, while messages print the name as given.
  std::string name = "user." + rest[0];
  int rc = 0;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    bool ok = walk(rest[i], recursive, [&](const std::string& p) {
      if (::lremovexattr(p.c_str(), name.c_str()) == 0) return true;
      // In a recursive run a file without the attribute is nothing unusual and counts as done; for
      // a directly named file it is an error.
      if (errno == ENODATA || errno == ENOTSUP) {
        if (recursive) return true;
        std::fprintf(stderr, "xattr: %s: No such xattr: %s\n", p.c_str(), rest[0].c_str());
        return false;
      }
      std::fprintf(stderr, "xattr: %s: %s\n", p.c_str(), os_error_message(errno).c_str());
      return false;
    });
    if (!ok) rc = 1;
  }
  return rc;
}

}  // namespace platform::apple
