/*
 * Checks that parse_unsigned accepts values up to the type's maximum and refuses text that is not
 * entirely a number in range.
 */
#include "libs/platform/posix/number.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform {
namespace {

TEST(ParseUnsigned, TheWholeTextIsTheNumberAndItFits) {
  EXPECT_EQ(parse_unsigned<unsigned>("0"), 0u);
  EXPECT_EQ(parse_unsigned<unsigned>("501"), 501u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned<unsigned long>("1F600", 16), 0x1F600ul);
  // 4294967296 is one past the 32-bit maximum, and "1x" shows that a valid leading part is not
  // enough.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1x", "4294967296", "99999999999999999999999", "0x10"})
    EXPECT_EQ(parse_unsigned<std::uint32_t>(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_unsigned<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace platform
