/*
 * Reads process facts from /proc and resolves paths. The snapshot walks the numeric directories
 * and, for each, combines small parsers over the stat, status and cmdline files with the exe link.
 * The stat file decides whether a process is listed at all; the other three sources only fill in
 * fields. Nothing is cached, so each call shows the state at that moment, and a process may exit
 * between two reads.
 */
#include "libs/platform/posix/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace platform {

namespace {

std::expected<std::string, std::error_code> read_link(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // readlink cuts a long target silently and adds no terminator, so a completely full buffer may
    // be truncated. It is doubled and read again until at least one byte is left over.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Reads until end of file without asking for the size first, since /proc files commonly report a
// size of 0. A read error discards what was gathered, so callers never parse a partial text.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// comm sits between the first "(" and the last ")" of the stat line, since
// it may itself hold parentheses and spaces.
std::optional<std::string> comm_from_stat(const std::string& stat) {
  // For "42 (a) b) S 1" the outer parentheses give "a) b"; stopping at the first ")" would give
  // "a".
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return stat.substr(open + 1, close - open - 1);
}

std::optional<uid_t> real_uid_from_status(const std::string& status) {
  // The leading newline ties the match to the start of a line, and 5 is the length of that search
  // text. The first number after it is the real uid; the others on the line are ignored.
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = status.data() + at + 5;
  const char* end = status.data() + status.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  uid_t uid = 0;
  auto [ptr, ec] = std::from_chars(p, end, uid);
  if (ec != std::errc() || ptr == p) return std::nullopt;
  return uid;
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept
  // and the final NUL adds none. A last piece without a NUL is still taken.
  while (start < raw.size()) {
    auto nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

}  // namespace

std::expected<std::string, std::error_code> process_exe_path(pid_t pid) {
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

std::expected<std::string, std::error_code> current_executable_path() {
  return read_link("/proc/self/exe");
}

std::expected<std::string, std::error_code> canonical_path(const std::string& path) {
  struct Free {
    void operator()(char* p) const { ::free(p); }
  };
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, Free> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::string(resolved.get());
}

std::optional<uid_t> console_owner_uid() {
  struct stat st{};
  if (::stat("/dev/console", &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::vector<ProcessInfo> process_snapshot() {
  std::vector<ProcessInfo> out;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc"));
  // An empty result can therefore also mean that /proc could not be opened.
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps only names that are a positive number throughout, which drops entries such as "self".
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    std::string base = "/proc/" + std::string(name);
    auto stat = read_small_file(base + "/stat");
    if (!stat) continue;
    auto comm = comm_from_stat(*stat);
    if (!comm) continue;
    ProcessInfo info;
    info.pid = pid;
    info.name = std::move(*comm);
    // Each of these reads may fail on its own, for instance for lack of permission on another
    // user's exe link; the field then stays empty and the process is still listed.
    if (auto status = read_small_file(base + "/status")) info.uid = real_uid_from_status(*status);
    if (auto cmdline = read_small_file(base + "/cmdline")) info.args = split_cmdline(*cmdline);
    if (auto exe = read_link(base + "/exe")) info.exe = std::move(*exe);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace platform
