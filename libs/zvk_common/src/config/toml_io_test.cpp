/*
 * Pins the exact text of the string helpers and of the two config writers, and checks that toml++
 * reads back what was written. The string tests compare one form at a time and then parse it; the
 * config tests compare whole documents, so a change of key order, indent or quoting shows up. The
 * last test sends parsed values through the Config2 writer and reader, and separately through a
 * toml++ node.
 */
#include "libs/zvk_common/src/config/toml_io.h"

#include <gtest/gtest.h>

#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/toml_node.h"

namespace zvk_common::config {
namespace {

// An apostrophe, a control character other than tab, or a line break rules out the one-line
// literal form. A backslash or double quote alone does not, since literals have no escapes.
TEST(TomlStrings, LiteralWhereAllowedElseEscaped) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "''"},
      {"plain \"quoted\" \\ back", "'plain \"quoted\" \\ back'"},
      {"tab\there", "'tab\there'"},
      {"it's", "\"it's\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"cr\r\nlf \"\"\" end", "\"\"\"\ncr\\r\nlf \\\"\\\"\\\" end\"\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_string(c.text), c.want) << c.text;
    // Whatever form is chosen, toml++ reads the same text back.
    auto doc = toml::parse("k = " + toml_string(c.text));
    // The fallback text keeps a failed read apart from the case whose text is empty.
    EXPECT_EQ(doc["k"].value<std::string>().value_or("<missing>"), c.text);
  }
}

// TOML drops a line break right after the opening quotes, so the writer adds one and a text that
// starts with a break gets two. Up to two apostrophes may touch the closing three, hence the run
// of five.
TEST(TomlStrings, MultiLineLiteralUnlessTheTextForbidsIt) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\n  \"a\": 'x''\\\n}", "'''\n{\n  \"a\": 'x''\\\n}'''"},
      {"tab\tand lf\n", "'''\ntab\tand lf\n'''"},
      {"\nleading break", "'''\n\nleading break'''"},
      {"ends in quotes''", "'''\nends in quotes'''''"},
      {"", "'''\n'''"},
      {"three ''' quotes \"", "\"\"\"\nthree ''' quotes \\\"\"\"\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
      {"del\x7f", "\"\"\"\ndel\\u007F\"\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_multiline_string(c.text), c.want) << c.text;
    auto doc = toml::parse("k = " + toml_multiline_string(c.text) + "\n");
    EXPECT_EQ(doc["k"].value<std::string>().value_or("<missing>"), c.text);
  }
}

// Arrays of two elements are spread over lines while [255] stays inline. The keys go in as "b", "a
// key" and come out sorted, with quotes around the one that holds a space.
TEST(TomlWriter, ConfigPrettyFormIsPinned) {
  Config c;
  c.enc_id = "00abc";
  c.salt = "s'alt";
  c.key_pair = {{1, 2}, {255}};
  c.key_confirmed = true;
  c.keys_confirmed = {{"b", false}, {"a key", true}};
  EXPECT_EQ(config_to_toml(c),
            "enc_id = '00abc'\n"
            "password = ''\n"
            "salt = \"s'alt\"\n"
            "key_pair = [\n"
            "    [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "    [255],\n"
            "]\n"
            "key_confirmed = true\n"
            "\n"
            "[keys_confirmed]\n"
            "'a key' = true\n"
            "b = false\n");
}

TEST(TomlWriter, Config2PrettyFormIsPinned) {
  Config2 c;
  c.rendezvous_server = "rs.example:21116";
  c.nat_type = -1;
  c.serial = 7;
  c.trusted_devices = "00legacy";
  c.trusted_devices_v2 = TomlValue{std::string("00grants")};
  c.socks = Socks5Server{"127.0.0.1:1080", "u", "00pw"};
  c.options = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(config2_to_toml(c),
            "rendezvous_server = 'rs.example:21116'\n"
            "nat_type = -1\n"
            "serial = 7\n"
            "unlock_pin = ''\n"
            "trusted_devices = '00legacy'\n"
            "trusted_devices_v2 = '00grants'\n"
            "\n"
            "[socks]\n"
            "proxy = '127.0.0.1:1080'\n"
            "username = 'u'\n"
            "password = '00pw'\n"
            "\n"
            "[options]\n"
            "a = '1'\n"
            "b = '2'\n");
  // Unset socks and trusted_devices_v2 leave no trace, while the [options] header stays even with
  // no entries.
  Config2 empty;
  EXPECT_EQ(config2_to_toml(empty),
            "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n\n[options]\n");
}

// Any value that a file held under trusted_devices_v2 is written so that
// toml++ reads back the same value.
TEST(TomlWriter, RawValuesRoundTrip) {
  const char* docs[] = {
      "v = 42",
      "v = -3.5",
      "v = 1e300",
      "v = inf",
      "v = true",
      "v = 1979-05-27T07:32:00Z",
      "v = 1979-05-27",
      "v = 07:32:00",
      "v = []",
      "v = [1]",
      "v = [[1, 2], ['a', \"b'c\"], [], [[true]]]",
      "v = { a = 1, 'b c' = [1, 2, 3], d = { e = \"x\\ny\" } }",
      "[v]\nx = 1\n[v.y]\nz = [1, 2]",
      "v = [{ a = 1 }, { b = [1, 2] }]",
  };
  for (const char* d : docs) {
    auto doc = toml::parse(d);
    // The node is taken whole, so v may be a scalar, an array or a table.
    TomlValue v = toml_value_from_node(*doc.get("v"));
    Config2 c;
    c.trusted_devices_v2 = v;
    std::string text = config2_to_toml(c);
    auto back = parse_config2_toml(text);
    ASSERT_TRUE(back) << d << "\n" << text << "\n" << back.error().text();
    ASSERT_TRUE(back->trusted_devices_v2) << d;
    EXPECT_EQ(*back->trusted_devices_v2, v) << d << "\n" << text;
    // And through a toml++ node of our own making.
    EXPECT_EQ(toml_value_from_node(*toml_node_from_value(v)), v) << d;
  }
}

}  // namespace
}  // namespace zvk_common::config
