#include "libs/platform/apple/plist_xml.h"

#include <gtest/gtest.h>

#include "libs/platform/apple/disk_image.h"
#include "libs/testing/testing.h"

namespace platform::apple {
namespace {

TEST(PlistXml, ReadsNestedValuesAndEntities) {
  auto root = parse_plist(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\"><dict>\n"
      "<!-- a comment -->\n<key>A</key><string>x &lt;&amp;&gt; &#65;&#xe9;</string>\n"
      "<key>B</key><array><string>1</string><integer>2</integer><true/></array>\n"
      "<key>C</key><dict><key>D</key><false/></dict><key>E</key><string/>\n"
      "</dict></plist>\n");
  ASSERT_TRUE(root) << root.error();
  // The named entities give <&>, &#65; gives A, and &#xe9; becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(root->member("A")->text, "x <&> A\xc3\xa9");
  ASSERT_EQ(root->member("B")->array->size(), 3u);
  // An integer keeps its digits as text and is not converted.
  EXPECT_EQ((*root->member("B")->array)[1].text, "2");
  EXPECT_TRUE((*root->member("B")->array)[2].flag);
  EXPECT_FALSE(root->member("C")->member("D")->flag);
  EXPECT_EQ(root->member("E")->text, "");
  EXPECT_EQ(root->member("Z"), nullptr);
}

TEST(PlistXml, RefusesMalformedDocuments) {
  // Covers a missing plist element, a dict entry without a key, a string that is never closed, an
  // unknown entity and bad numeric entities. In &#x; no digits remain after the x.
  for (const char* bad : {"", "<dict></dict>", "<plist><dict><string>x</string></dict></plist>",
                          "<plist><string>x</plist>", "<plist><string>&bogus;</string></plist>",
                          "<plist><string>&#xffffffffffff;</string></plist>",
                          // Numbers that are not numbers, or too large to read, are refused, not thrown.
                          "<plist><string>&#xZZ;</string></plist>", "<plist><string>&#x;</string></plist>",
                          "<plist><string>&#-5;</string></plist>", "<plist><string>&#x+41;</string></plist>",
                          "<plist><string>&#99999999999999999999999;</string></plist>"})
    EXPECT_FALSE(parse_plist(bad)) << bad;
}

TEST(PlistBuddyStandin, PrintsEntriesAsTheToolDoes) {
  zvk_testing::TempDir dir;
  zvk_testing::write_file(dir / "Info.plist",
                          "<plist><dict><key>K</key><string>v</string><key>L</key><array><string>a</string>"
                          "</array></dict></plist>");
  auto print = [&](const std::string& entry) { return plistbuddy_standin({"-c", "Print " + entry, dir / "Info.plist"}); };
  EXPECT_EQ(print(":K")->out, "v\n");
  // A number in the path picks an array element, counted from 0.
  EXPECT_EQ(print(":L:0")->out, "a\n");
  EXPECT_EQ(print(":M")->exit_status, 1);
  // An index too large to read as a number must be reported like any other absent entry.
  EXPECT_EQ(print(":L:99999999999999999999999")->err, "Print: Entry, \":L:99999999999999999999999\", Does Not Exist\n");
  EXPECT_EQ(print(":M")->err, "Print: Entry, \":M\", Does Not Exist\n");
  EXPECT_EQ(plistbuddy_standin({"-c", "Print :K", dir / "none.plist"})->exit_status, 1);
}

}  // namespace
}  // namespace platform::apple
