/*
 * Checks the cutting of thread names as a pure function, then sets a name on a live thread and
 * reads it back both from /proc and through pthread.
 */
#include "libs/platform/posix/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

TEST(FittingThreadName, KeepsTheLongestWholePrefix) {
  struct Case {
    // A std::string rather than a C string, so that the row with a NUL inside keeps all five of
    // its bytes.
    std::string name;
    std::string fitted;
  } const cases[] = {
      {"", ""},
      {"webrtc-io", "webrtc-io"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"norvanta-auto-update", "norvanta-auto-u"},
      // "é" is two bytes; one that would straddle byte 15 is left out whole.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
      {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},
      // A three-byte character at bytes 14 to 16.
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(fitting_thread_name(c.name), c.fitted) << c.name;
}

TEST(SetCurrentThreadName, TheProcessTableShowsThePrefix) {
  // Starts as a failure value, so only a call that returned 0 can pass.
  int result = -1;
  std::string comm, own;
  std::thread t([&] {
    result = set_current_thread_name("norvanta-auto-update");
    // The directory is named by the kernel's thread id, which is not the pthread_t.
    std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::getline(in, comm);
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    own = buf;
  });
  // The join makes the values written by the thread visible here before they are compared.
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(comm, "norvanta-auto-u");
  EXPECT_EQ(own, "norvanta-auto-u");
}

}  // namespace
}  // namespace platform
