/*
 * Checks that a byte container for secrets zeroes its storage before giving it up, keeps text
 * terminated and compares by content. WatchingAllocator looks at each buffer inside deallocate and
 * tallies into a Returned that the test owns, so growth, copy, move and destruction are all judged
 * by one pair of counters. The later tests use the plain SecretBytes and look through its public
 * interface and a raw pointer.
 */
#include "libs/zvk_common/src/base/secret_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvk_common {
namespace {

// Sees every buffer as it is given back and records whether any byte of it
// was still set.
struct Returned {
  int buffers = 0;
  int dirty = 0;
};

template <class T>
struct WatchingAllocator {
  using value_type = T;
  Returned* log;
  explicit WatchingAllocator(Returned* l) : log(l) {}
  // Containers may rebind or copy their allocator; sharing the log pointer keeps all those copies
  // counting into one tally.
  template <class U>
  WatchingAllocator(const WatchingAllocator<U>& o) : log(o.log) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    ++log->buffers;
    // The bytes are still readable here, before the real release. n is the allocated count, so
    // leftovers beyond the live size count too.
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != 0) {
        ++log->dirty;
        break;
      }
    std::allocator<T>().deallocate(p, n);
  }
};

using Watched = BasicSecretBytes<WatchingAllocator<std::uint8_t>>;

TEST(SecretBytes, EveryBufferIsZeroWhenGivenBack) {
  Returned log;
  WatchingAllocator<std::uint8_t> alloc(&log);
  {
    Watched a(std::string_view("first secret"), alloc);
    a.append(std::string_view(", grown past its first buffer many times over"));  // growth returns the old one
    Watched b(std::string_view("second"), alloc);
    b = a;                   // copy over b's bytes
    Watched c(std::move(a));  // a hands its buffer on
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(c.view(), "first secret, grown past its first buffer many times over");
    Watched d(std::string_view("third"), alloc);
    d = std::move(b);  // d's own buffer goes
    EXPECT_EQ(d.view(), c.view());
    d.resize(5);
    EXPECT_EQ(d.view(), "first");
    EXPECT_GE(log.buffers, 2);
  }
  // The scope has closed, so the destructors have run; log is declared outside it because the
  // allocators still write to it then.
  EXPECT_GE(log.buffers, 5);
  EXPECT_EQ(log.dirty, 0);
}

TEST(SecretBytes, ClearWipesTheBufferItKeeps) {
  SecretBytes s(std::string_view("password"));
  const std::uint8_t* p = s.data();
  s.clear();
  EXPECT_TRUE(s.empty());
  // Eight is the length of "password". Reading through p relies on clear() keeping the buffer,
  // which the pointer comparison below confirms.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0) << i;  // the buffer is still ours
  s.append(std::string_view("next"));
  EXPECT_EQ(s.data(), p);
  EXPECT_EQ(s.view(), "next");
}

TEST(SecretBytes, TakesAVectorAndWipesIt) {
  std::vector<std::uint8_t> raw = {1, 2, 3};
  SecretBytes s(std::move(raw));
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(s, (SecretBytes{1, 2, 3}));
  EXPECT_FALSE(s == (SecretBytes{1, 2, 4}));
  // A strict prefix: the shared bytes match, so the length has to decide.
  EXPECT_FALSE(s == (SecretBytes{1, 2}));
  EXPECT_EQ(SecretBytes(), SecretBytes{});
}

TEST(SecretBytes, ATextSecretIsAlwaysTerminated) {
  SecretBytes s;
  EXPECT_STREQ(s.c_str(), "");
  s = std::string_view("pass");
  EXPECT_STREQ(s.c_str(), "pass");
  s.append(std::string_view("word and more, past the first buffer"));
  EXPECT_STREQ(s.c_str(), "password and more, past the first buffer");
  // Shrinking must put a new terminator where the 'w' of "password" stood.
  s.resize(4);
  EXPECT_STREQ(s.c_str(), "pass");
  EXPECT_TRUE(s == std::string_view("pass"));
}

}  // namespace
}  // namespace zvk_common
