#pragma once
// Small helpers shared by the unit tests: a private temporary directory, a
// scoped environment variable, and file helpers.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace zvk_testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary directory that is HOME while it lives.
class TempHome {
 public:
  TempHome() : env_("HOME", dir_.path()) {}
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
bool file_exists(const std::string& path);
mode_t file_mode(const std::string& path);  // permission bits, 0 when missing

// The build tree (where the service binary lies) and the source tree.
std::string binary_dir();
std::string source_dir();

bool running_as_root();

}  // namespace zvk_testing
