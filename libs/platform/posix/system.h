#pragma once
// What the operating system tells us about users, this process and time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The value of an environment variable; absent when unset.
std::optional<std::string> env_var(const char* name);

// HOME when it is set and not empty, else the user database's home directory
// of the real user id, else none.
std::optional<std::string> home_dir();

uid_t real_uid();
uid_t effective_uid();

struct UserEntry {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};
std::optional<UserEntry> user_by_uid(uid_t uid);
std::optional<UserEntry> user_by_name(const std::string& name);

std::string host_name();

// Local wall-clock time broken down, with its offset from UTC in seconds.
struct LocalTime {
  int year, month, day, hour, minute, second;
  int microsecond;
  int utc_offset_seconds;
  int day_of_year;
};
LocalTime local_time(std::chrono::system_clock::time_point t);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace platform
