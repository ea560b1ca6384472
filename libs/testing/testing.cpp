/*
 * Backs the test helpers with POSIX calls and std::filesystem. The two scoped classes act in the
 * constructor and undo it in the destructor; ScopedEnv changes the environment of the whole
 * process, so nested ones must end in reverse order to restore the first value.
 */
#include "libs/testing/testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zvk_testing {

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvk-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has filled in the XXXXXX in place; canonical() then resolves symbolic links in the
  // base.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below; old_ stays empty for an unset variable, which is not the same
  // as an empty value.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The block flushes and closes the stream before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

bool file_exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t file_mode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string binary_dir() {
  const char* d = ::getenv("ZVK_BINARY_DIR");
  return d && *d ? d : ZVK_BINARY_DIR_BUILT;
}

std::string source_dir() {
  const char* d = ::getenv("ZVK_SOURCE_DIR");
  return d && *d ? d : ZVK_SOURCE_DIR_BUILT;
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace zvk_testing
