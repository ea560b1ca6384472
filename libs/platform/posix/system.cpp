/*
 * Turns answers from the C library about the environment, users, host name and time into values
 * that the caller owns. A lookup that finds nothing gives nullopt, and a failed host name query
 * gives an empty string. home_dir builds on the others: the environment first, then the passwd
 * entry of the real user id.
 */
#include "libs/platform/posix/system.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
// The fields of pw point into the caller's buffer, so they are copied into strings before that
// buffer goes away.
std::optional<UserEntry> from_passwd(passwd* pw) {
  if (!pw) return std::nullopt;
  return UserEntry{pw->pw_uid, pw->pw_gid, pw->pw_name ? pw->pw_name : "",
                   pw->pw_dir ? pw->pw_dir : ""};
}
}  // namespace

std::optional<UserEntry> user_by_uid(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // A missing user is no error here: the call returns 0 and leaves out null, which from_passwd
  // turns into nullopt.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return from_passwd(out);
}

std::optional<UserEntry> user_by_name(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return from_passwd(out);
}

std::optional<std::string> home_dir() {
  if (auto h = env_var("HOME"); h && !h->empty()) return h;
  auto entry = user_by_uid(real_uid());
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

uid_t real_uid() { return ::getuid(); }
uid_t effective_uid() { return ::geteuid(); }

std::string host_name() {
  // Zero-filled, with the last byte withheld from the call, so the name is terminated even if it
  // was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

LocalTime local_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds toward zero, so a time before the epoch can land on a later second. One
  // microsecond before it casts to 0, steps back to -1 and leaves 999999 microseconds.
  if (secs > t) secs -= seconds(1);
  time_t tt = system_clock::to_time_t(secs);
  tm lt{};
  ::localtime_r(&tt, &lt);
  int micros = static_cast<int>(duration_cast<microseconds>(t - secs).count());
  return LocalTime{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                   lt.tm_sec,         micros,        static_cast<int>(lt.tm_gmtoff), lt.tm_yday};
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace platform
