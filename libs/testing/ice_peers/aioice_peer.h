#pragma once
// tests/tools/aioice_peer.py as a child process: an independent ICE peer
// (python3-aioice) that the test talks to line by line.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zvk_testing::ice_peers {

inline constexpr const char* kPython = "/usr/bin/python3";

class AioicePeer {
 public:
  // Starts the script with args; stderr goes to log_file.
  AioicePeer(const std::vector<std::string>& args, const std::string& log_file);
  ~AioicePeer();
  AioicePeer(const AioicePeer&) = delete;
  AioicePeer& operator=(const AioicePeer&) = delete;

  // The next line (without its line feed), nothing when none came in time or
  // the peer closed its output.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);
  void write_line(const std::string& line);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // the child's stdin
  int out_ = -1;  // the child's stdout
  std::string buffer_;
  std::string log_file_;
};

// Whether python3-aioice can be imported.
bool aioice_available();
std::string aioice_script();

}  // namespace zvk_testing::ice_peers
