#include "libs/platform/posix/utf8.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Utf8, WellFormedAndIllFormedSequences) {
  struct Case {
    std::string text;
    std::optional<std::size_t> first_invalid;
    std::string lossy;
    std::string fault;  // empty when valid
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii text, longer than eight bytes", std::nullopt, "plain ascii text, longer than eight bytes", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      // overlong "/"
      {"a\xC0\xAF", 1, "a" + fffd + fffd, "invalid utf-8 sequence of 1 bytes from index 1"},
      // a surrogate
      {"\xED\xA0\x80", 0, fffd + fffd + fffd, "invalid utf-8 sequence of 1 bytes from index 0"},
      // past U+10FFFF
      {"\xF4\x90\x80\x80", 0, fffd + fffd + fffd + fffd, "invalid utf-8 sequence of 1 bytes from index 0"},
      // truncated at the end
      {"ab\xE2\x82", 2, "ab" + fffd, "incomplete utf-8 byte sequence from index 2"},
      // truncated before ASCII
      {"\xE2\x82x", 0, fffd + "x", "invalid utf-8 sequence of 2 bytes from index 0"},
      // one mark for the whole prefix
      {"\xF0\x9F\x98 ok", 0, fffd + " ok", "invalid utf-8 sequence of 3 bytes from index 0"},
      // after an ASCII run
      {"12345678\xFF", 8, "12345678" + fffd, "invalid utf-8 sequence of 1 bytes from index 8"},
      // a byte that starts nothing, at the end
      {"\x80", 0, fffd, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), !c.first_invalid) << c.text;
    EXPECT_EQ(utf8_lossy(c.text), c.lossy) << c.text;
    auto fault = first_utf8_fault(c.text);
    EXPECT_EQ(fault ? utf8_fault_text(*fault) : "", c.fault) << c.text;
    // Decoding one code point at a time and encoding again gives the lossy text.
    std::string again;
    for (std::size_t i = 0; i < c.text.size();) append_utf8(again, decode_utf8(c.text, i));
    EXPECT_EQ(again, c.lossy) << c.text;
  }
}

TEST(Utf8, DecodesCodePoints) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::size_t i = 0;
  EXPECT_EQ(decode_utf8(text, i), U'A');
  EXPECT_EQ(decode_utf8(text, i), U'\u00E9');
  EXPECT_EQ(decode_utf8(text, i), U'\u20AC');
  EXPECT_EQ(decode_utf8(text, i), U'\U0001F600');
  EXPECT_EQ(i, text.size());
}

}  // namespace
}  // namespace platform
