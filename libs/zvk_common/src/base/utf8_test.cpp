/*
 * Runs one table of well-formed and ill-formed strings through the UTF-8 validator, the fault
 * locator and the lossy converter, so that the three have to agree on each input.
 */
#include "libs/zvk_common/src/base/utf8.h"

#include <gtest/gtest.h>

namespace zvk_common {
namespace {

TEST(Utf8, WellFormedAndIllFormedSequences) {
  struct Case {
    std::string text;
    // Byte offset where the first ill-formed sequence starts, or nullopt for well-formed text.
    std::optional<std::size_t> first_invalid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A cut-off but so far valid prefix becomes one mark, as E2 82 does; a byte that cannot continue
  // its lead is marked separately, so ED A0 80 gives three.
  const Case cases[] = {
      {"plain ascii text, longer than eight bytes", std::nullopt, "plain ascii text, longer than eight bytes"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xC0\xAF", 1, "a" + fffd + fffd},                         // overlong "/"
      {"\xED\xA0\x80", 0, fffd + fffd + fffd},                     // a surrogate
      {"\xF4\x90\x80\x80", 0, fffd + fffd + fffd + fffd},          // past U+10FFFF
      {"ab\xE2\x82", 2, "ab" + fffd},                              // truncated at the end
      {"\xE2\x82x", 0, fffd + "x"},                                // truncated before ASCII
      {"\xF0\x9F\x98 ok", 0, fffd + " ok"},                        // one mark for the whole prefix
      {"12345678\xFF", 8, "12345678" + fffd},                      // after an ASCII run
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), !c.first_invalid) << c.text;
    EXPECT_EQ(utf8_lossy(c.text), c.lossy) << c.text;
  }
}

}  // namespace
}  // namespace zvk_common
