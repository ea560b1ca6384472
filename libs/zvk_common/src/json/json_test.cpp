// The pull reader and the compact writer on their own: number classes,
// strings and escapes, positions in errors, the nesting budget and its
// options, and the writer's escape set and float forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libs/zvk_common/src/json/reader.h"
#include "libs/zvk_common/src/json/writer.h"

namespace zvk_common::json {
namespace {

// Returns depth opening brackets followed by as many closing ones, so nested(2) is "[[]]". The
// innermost array is empty, so depth counts containers alone. A depth of 0 gives an empty text,
// which is not a value.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Reader, NumberClasses) {
  struct Case {
    const char* text;
    Number::Class cls;
    double value;  // compared as the class's value
  };
  // The class depends on the spelling and the range. An integer that fits 64 bits stays an
  // integer, and one step past either end becomes Float. 18446744073709551615 and
  // 18446744073709551616 round to the same double, so only cls tells these two rows apart. A
  // fraction or an exponent makes a Float even for whole values such as 1e3. Too large an exponent
  // gives infinity and too small a one gives 0, and neither is an error.
  std::vector<Case> cases = {
      {"0", Number::Class::Unsigned, 0},
      {"18446744073709551615", Number::Class::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Number::Class::Float, 18446744073709551616.0},
      {"-0", Number::Class::Signed, 0},
      {"-9223372036854775808", Number::Class::Signed, -9223372036854775808.0},
      {"-9223372036854775809", Number::Class::Float, -9223372036854775809.0},
      {"1.0", Number::Class::Float, 1.0},
      {"1e3", Number::Class::Float, 1000},
      {"-2.5E-1", Number::Class::Float, -0.25},
      {"1e400", Number::Class::Float, HUGE_VAL},
      {"-1e400", Number::Class::Float, -HUGE_VAL},
      {"1e-400", Number::Class::Float, 0},
      {"0.0000000000000000000000000000000000000000000000000000000000000001e-400", Number::Class::Float, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n) << c.text << ": " << n.error().text();
    EXPECT_EQ(n->cls, c.cls) << c.text;
    // Reads the member that belongs to the class and widens it to double, so that one column of
    // expected values serves all three classes.
    double got = n->cls == Number::Class::Unsigned ? static_cast<double>(n->u)
                 : n->cls == Number::Class::Signed ? static_cast<double>(n->i)
                                                   : n->f;
    EXPECT_EQ(got, c.value) << c.text;
    EXPECT_TRUE(r.finish()) << c.text;
  }
  // The table compares doubles, and near this limit neighbouring integers round to the same
  // double. Comparing the integer itself shows that no digit was lost.
  Reader min("-9223372036854775808");
  EXPECT_EQ(min.read_number()->i, INT64_MIN);
  for (const char* bad : {"01", "-", "1.", ".5", "1e", "1e+", "+1", "-a", "0x10"}) {
    Reader r(bad);
    auto n = r.read_number();
    // A bad number may fail in read_number, or a valid prefix may be read and the rest left for
    // finish, as could happen with the 0 of "01". Either counts as a refusal, and finish runs only
    // after a successful read.
    bool ok = n && r.finish();
    EXPECT_FALSE(ok) << bad;
  }
}

TEST(Reader, IntegerWidths) {
  // Comparing a std::expected with a plain value is true only if it holds a value, so the success
  // cases need no separate check for an error.
  EXPECT_EQ(Reader("255").read_integer<std::uint8_t>("u8"), 255);
  EXPECT_EQ(Reader("256").read_integer<std::uint8_t>("u8").error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(Reader("-1").read_integer<std::uint64_t>("u64").error().kind, ErrorKind::InvalidValue);
  // "-0" has the Signed class, yet an unsigned read must accept it because its value is 0; "-1"
  // above is out of range.
  EXPECT_EQ(Reader("-0").read_integer<std::uint64_t>("u64"), 0u);
  // The spelling decides here as well: 1.0 is a Float, so it is the wrong kind for an integer even
  // though its value is whole.
  EXPECT_EQ(Reader("1.0").read_integer<std::int64_t>("i64").error().kind, ErrorKind::InvalidType);
  EXPECT_EQ(Reader("\"1\"").read_integer<std::int64_t>("i64").error().kind, ErrorKind::InvalidType);
  EXPECT_EQ(Reader("-2147483649").read_integer<std::int32_t>("i32").error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(Reader("-2147483648").read_integer<std::int32_t>("i32"), INT32_MIN);
}

TEST(Reader, Strings) {
  struct Case {
    const char* text;
    std::string value;
  };
  std::vector<Case> ok = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9 raw\"", "\xc3\xa9 raw"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : ok) {
    Reader r(c.text);
    auto s = r.read_string();
    ASSERT_TRUE(s) << c.text << ": " << s.error().text();
    EXPECT_EQ(*s, c.value) << c.text;
  }
  for (const char* bad : {R"("\x")", R"("\u12")", R"("\u12g4")", R"("\udc00")", R"("\ud800")",
                          R"("\ud800\u0041")", "\"a\nb\"", "\"a\x1f\"", R"("abc)", R"("\)",
                          // a raw control character after an escape, on the slow path
                          "\"\\n\x01\"", "\"\\u0041\x1f\""}) {
    Reader r(bad);
    EXPECT_FALSE(r.read_string()) << bad;
  }
  Reader bad_utf8("\"\xed\xa0\x80\"");  // an encoded surrogate
  EXPECT_EQ(bad_utf8.read_string().error().kind, ErrorKind::InvalidUtf8);
}

TEST(Reader, ErrorPositions) {
  Reader r("{\n  \"a\": [1,\n   2,,3]\n}");
  auto v = r.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::Syntax);
  // The third line is three spaces, then 2 at column 4, a comma at 5 and the second comma at 6.
  // The error points at the byte that cannot start a value.
  EXPECT_EQ(v.error().line, 3u);
  EXPECT_EQ(v.error().column, 6u);
  EXPECT_EQ(v.error().text(), v.error().message + " at line 3 column 6");

  Reader eof("[1, 2");
  auto e = eof.read_value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::EndOfText);
  EXPECT_EQ(e.error().line, 1u);
  // The text has five bytes, so column 6 is the place just past the last one.
  EXPECT_EQ(e.error().column, 6u);
}

TEST(Reader, SyntaxErrors) {
  struct Case {
    const char* text;
    ErrorKind kind;
  };
  // A literal cut short, "tru", runs out of text, while "nul!" meets a wrong byte and is a syntax
  // error. For "[1]]" and "1 2" the value itself reads well and only finish reports the rest.
  std::vector<Case> cases = {
      {"", ErrorKind::EndOfText},
      {"[1,]", ErrorKind::Syntax},
      {"{\"a\":1,}", ErrorKind::Syntax},
      {"[1 2]", ErrorKind::Syntax},
      {"{\"a\" 1}", ErrorKind::Syntax},
      {"{1:1}", ErrorKind::Syntax},
      {"{\"a\":1 \"b\":2}", ErrorKind::Syntax},
      {"[,1]", ErrorKind::Syntax},
      {"tru", ErrorKind::EndOfText},
      {"nul!", ErrorKind::Syntax},
      {"[1]]", ErrorKind::TrailingCharacters},
      {"1 2", ErrorKind::TrailingCharacters},
      {"{", ErrorKind::EndOfText},
      {"\xff", ErrorKind::InvalidUtf8},
      {"[\"\\n\x01\"]", ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_value();
    // Folds both stages into one result: the error of the read if it failed, otherwise whatever
    // finish says about the text after the value.
    Result<void> end = v ? r.finish() : Result<void>(std::unexpected(v.error()));
    ASSERT_FALSE(end) << c.text;
    EXPECT_EQ(end.error().kind, c.kind) << c.text << ": " << end.error().text();
    // Skipping sees the same faults.
    Reader s(c.text);
    auto k = s.skip_value();
    // skip_value yields no value, so its result already has the type of finish and a failure
    // passes through unchanged.
    Result<void> send = k ? s.finish() : k;
    ASSERT_FALSE(send) << c.text;
    EXPECT_EQ(send.error().kind, c.kind) << c.text << ": " << send.error().text();
  }
}

TEST(Reader, DepthBudget) {
  // Budget 128: 127 levels, not 128.
  EXPECT_TRUE(Reader(nested(127)).read_value());
  auto r = Reader(nested(128)).read_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Depth);
  // Units come back at the end of each container.
  std::string siblings = std::string("[").append(nested(126)).append(",").append(nested(126)).append("]");
  // Each inner text reaches level 127 together with the outer array, just within the budget. If
  // the first sibling kept its units, the second would need 1 + 126 + 126 = 253 and fail.
  EXPECT_TRUE(Reader(siblings).read_value());
  // A budget of 129 allows 128 levels.
  ReaderOptions wide;
  wide.depth_budget = 129;
  EXPECT_TRUE(Reader(nested(128), wide).read_value());
  EXPECT_FALSE(Reader(nested(129), wide).read_value());
  // Skipping has no budget and no recursion.
  std::string deep_text = nested(200000);
  // The reader keeps a view of its text, so the string needs a name that outlives both calls
  // below. The one-line cases above can use temporaries because these live until the end of the
  // full expression.
  Reader deep(deep_text);
  EXPECT_TRUE(deep.skip_value());
  EXPECT_TRUE(deep.finish());
  std::string objects;
  // Nests objects through their member values, so skipping must also get through a name and a
  // colon at every level. The 1 is the innermost value, and the closing braces match the opening
  // ones.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(100000, '}');
  Reader deep_obj(objects);
  EXPECT_TRUE(deep_obj.skip_value());
}

TEST(Reader, RepeatedMembers) {
  const char* text = R"({"a":1,"b":2,"a":3})";
  auto kept = Reader(text).read_value();
  ASSERT_TRUE(kept);
  const auto* obj = kept->object();
  ASSERT_NE(obj, nullptr);
  // By default nothing is merged or overwritten: both members named "a" stay, in text order, so
  // the later one is at index 2.
  ASSERT_EQ(obj->size(), 3u);
  EXPECT_EQ((*obj)[2].name, "a");
  EXPECT_EQ((*obj)[2].value.v, BufferedValue{std::uint64_t{3}}.v);

  ReaderOptions refuse;
  refuse.repeated_members = RepeatedMembers::Refuse;
  auto refused = Reader(text, refuse).read_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::DuplicateField);
  // Names compare after unescaping.
  EXPECT_FALSE(Reader(R"({"a":1,"\u0061":2})", refuse).read_value());
  // Names must be unique only within their own object. The inner "a" clashes neither with the
  // outer "a" around it nor with the one inside "b".
  EXPECT_TRUE(Reader(R"({"a":{"a":1},"b":{"a":2}})", refuse).read_value());
}

TEST(Reader, ValueTree) {
  auto v = Reader(R"( [null, true, 5, -5, 2.5, "s", {"k": []}] )").read_value();
  ASSERT_TRUE(v);
  // Refers into the tree held by v, so v must stay alive while a is used.
  const auto& a = *v->array();
  ASSERT_EQ(a.size(), 7u);
  std::vector<ValueKind> kinds;
  for (const auto& e : a) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<ValueKind>{ValueKind::Null, ValueKind::Bool, ValueKind::Unsigned,
                                           ValueKind::Signed, ValueKind::Float, ValueKind::String,
                                           ValueKind::Object}));
  // Writing the tree back gives the compact form: the spaces of the input are gone, while order
  // and number forms stay.
  std::string out;
  append_value(out, *v);
  EXPECT_EQ(out, R"([null,true,5,-5,2.5,"s",{"k":[]}])");
}

TEST(Reader, PullInterface) {
  Reader r(R"({"a": [1, 2], "b": {"x": null}, "c": "t"})");
  ASSERT_TRUE(r.begin_object());
  // The flag is set once before the loop and handed to every next_key call, since a comma is due
  // before each member but the first. The inner array needs a flag of its own.
  bool first = true;
  std::vector<std::string> names;
  std::uint64_t sum = 0;
  while (true) {
    auto key = r.next_key(first);
    ASSERT_TRUE(key);
    // Two layers are checked: the result tells whether reading failed, and an empty optional
    // inside it marks the end of the object.
    if (!*key) break;
    names.emplace_back(**key);
    if (**key == "a") {
      ASSERT_TRUE(r.begin_array());
      bool f = true;
      while (*r.next_element(f)) sum += r.read_number()->u;
    } else {
      // A member's value must be consumed before the next call to next_key, either by reading it
      // or by skipping it whole.
      ASSERT_TRUE(r.skip_value());
    }
  }
  // Succeeds only if the closing brace is already consumed, which the last next_key did when it
  // reported the end.
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sum, 3u);
}

TEST(Writer, EscapesAndNumbers) {
  std::string s;
  append_string(s, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16) + std::string(1, '\0'));
  EXPECT_EQ(s, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");

  struct FloatCase {
    float f;
    const char* text;
  };
  // Whole floats keep ".0", so they read back as Float and not as an integer. 0.1f must give
  // "0.1", not the longer digits seen after widening it to double. JSON has no infinity or NaN, so
  // both become null.
  for (const auto& c : std::vector<FloatCase>{{10.5f, "10.5"}, {3.0f, "3.0"}, {0.1f, "0.1"},
                                              {-0.0f, "-0.0"}, {2.25f, "2.25"},
                                              {std::numeric_limits<float>::infinity(), "null"},
                                              {std::numeric_limits<float>::quiet_NaN(), "null"}}) {
    std::string out;
    append_f32(out, c.f);
    EXPECT_EQ(out, c.text);
  }
  // The three numbers run together because the append functions add no separator; placing commas
  // is the job of Writer.
  std::string d;
  append_f64(d, 1.0);
  append_u64(d, UINT64_MAX);
  append_i64(d, INT64_MIN);
  EXPECT_EQ(d, "1.018446744073709551615-9223372036854775808");
}

// Strings are escaped and scanned a run at a time, eight bytes per step:
// every byte that must be escaped (and its nearest neighbours that must not)
// at every offset of such a step, runs that mix plain bytes with escapes,
// and bytes that are not UTF-8.
TEST(Strings, RunsAndEscapesAtEveryOffset) {
  struct Byte {
    char c;
    std::string escaped;  // as the writer writes it
  };
  // Neighbours sit on both sides of the quote (0x22) and the backslash (0x5c), and a space follows
  // 0x1f. The bytes 0x80, 0x9f, 0xa2 and 0xdc equal 0x00, 0x1f, 0x22 and 0x5c with the top bit
  // set, so a scan that ignored that bit would wrongly escape them.
  const std::vector<Byte> bytes = {
      {'\0', "\\u0000"}, {'\x01', "\\u0001"}, {'\b', "\\b"},  {'\t', "\\t"},     {'\n', "\\n"},
      {'\x0b', "\\u000b"}, {'\f', "\\f"},     {'\r', "\\r"},  {'\x1f', "\\u001f"}, {'"', "\\\""},
      {'\\', "\\\\"},    {' ', " "},          {'!', "!"},     {'#', "#"},          {'[', "["},
      {']', "]"},        {'/', "/"},          {'\x7f', "\x7f"}, {'\x80', "\x80"},  {'\xa2', "\xa2"},
      {'\xdc', "\xdc"},  {'\x9f', "\x9f"},    {'\xff', "\xff"},
  };
  const std::string plain = "abcdefghijklmnopqrs";  // more than two steps
  for (const auto& b : bytes) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + b.c + plain.substr(at);
      // With a string argument, append(plain, at) starts at position at and takes the rest; the
      // number is not a count.
      const std::string want = std::string("\"").append(plain, 0, at).append(b.escaped).append(plain, at).append("\"");
      std::string out = "[";  // appended to what is there
      append_string(out, text);
      EXPECT_EQ(out, "[" + want) << int(static_cast<unsigned char>(b.c)) << " at " << at;

      // What was written reads back; raw bytes that are not UTF-8 only
      // without the up-front check.
      Reader r(want, ReaderOptions{.check_utf8 = false});
      auto back = r.read_string();
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, text) << int(static_cast<unsigned char>(b.c)) << " at " << at;
      EXPECT_TRUE(r.finish());

      // Raw in a string, a control byte is refused where it stands, also in
      // the run after an escape.
      if (static_cast<unsigned char>(b.c) < 0x20) {
        for (const std::string& lead : {std::string(), std::string("\\n"), std::string("\\u00e9xy")}) {
          const std::string raw = "\"" + lead + text + "\"";
          Reader c(raw);
          auto refused = c.read_string();
          ASSERT_FALSE(refused) << raw;
          EXPECT_EQ(refused.error().kind, ErrorKind::Syntax);
          // One column is for the opening quote and one because columns start at 1. With the lead
          // \n (two bytes) and at = 3, the control byte is at column 2 + 2 + 3 = 7. This holds for
          // a raw line feed too, so it must be located before it counts as a new line.
          EXPECT_EQ(refused.error().column, 2 + lead.size() + at) << raw;
        }
      }
    }
  }

  // Runs mixing plain bytes and escapes of every form, both ways.
  struct Mixed {
    std::string json;  // inside the quotes
    std::string value;
  };
  // Each json text must be spelled exactly as the writer would spell it, since it is compared with
  // the output before being read back.
  const std::vector<Mixed> mixed = {
      {"plain run of text\\nnext line\\tand a tab, then \\\"quoted\\\" \\\\ end",
       "plain run of text\nnext line\tand a tab, then \"quoted\" \\ end"},
      {"\\\"\\\"\\\"\\\\\\\\\\n\\n", "\"\"\"\\\\\n\n"},
      {"{\\\"name\\\":\\\"h\\\",\\\"priority\\\":-1}", "{\"name\":\"h\",\"priority\":-1}"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\u0001 \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x01 \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& m : mixed) {
    std::string out;
    append_string(out, m.value);
    EXPECT_EQ(out, "\"" + m.json + "\"");
    const std::string quoted = "\"" + m.json + "\"";  // the reader keeps a view
    Reader r(quoted);
    auto back = r.read_string();
    ASSERT_TRUE(back) << m.json << ": " << back.error().text();
    EXPECT_EQ(*back, m.value);
  }

  // \u escapes inside long runs: the forms the writer never writes, and
  // surrogates, paired or not.
  const std::string run = "0123456789abcdef";
  const std::vector<Mixed> unicode = {
      {run + "\\u00E9" + run + "\\u20ac" + run, run + "\xc3\xa9" + run + "\xe2\x82\xac" + run},
      {run + "\\/" + run, run + "/" + run},
      {run + "\\uD83D\\uDE00" + run, run + "\xf0\x9f\x98\x80" + run},
      {run + "\\udbff\\udfff" + run, run + "\xf4\x8f\xbf\xbf" + run},
      {run + "\\u0000" + run, run + std::string(1, '\0') + run},
  };
  for (const auto& u : unicode) {
    const std::string quoted = "\"" + u.json + "\"";
    Reader r(quoted);
    auto back = r.read_string();
    ASSERT_TRUE(back) << u.json << ": " << back.error().text();
    EXPECT_EQ(*back, u.value);
  }
  for (const std::string& bad : {run + "\\ud83d" + run, run + "\\ude00" + run, run + "\\ud83d\\u0041" + run,
                                 run + "\\ud83d\\n" + run, run + "\\u12g4" + run, run + "\\x" + run}) {
    const std::string quoted = "\"" + bad + "\"";
    Reader r(quoted);
    auto refused = r.read_string();
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::Syntax) << bad;
  }
  // The text ends inside a long string, on the plain path and after an escape.
  for (const std::string& cut : {"\"" + run + run, "\"" + run + "\\n" + run, "\"" + run + "\\",
                                 "\"" + run + "\\u12\"", "\"" + run + "\\ud83d"}) {
    Reader r(cut);
    auto refused = r.read_string();
    ASSERT_FALSE(refused) << cut;
    EXPECT_EQ(refused.error().kind, ErrorKind::EndOfText) << cut;
  }

  // Bytes that are not UTF-8 go out as they are; the reader refuses them up
  // front unless told not to check.
  const std::string invalid = run + "\xff\xfe" + run + "\xc3" + run + "\xed\xa0\x80";
  std::string out;
  append_string(out, invalid);
  EXPECT_EQ(out, "\"" + invalid + "\"");
  Reader checked(out);
  EXPECT_EQ(checked.read_string().error().kind, ErrorKind::InvalidUtf8);
  Reader unchecked(out, ReaderOptions{.check_utf8 = false});
  // value_or turns a failed read into an empty string, so it shows up as a mismatch instead of an
  // access to a missing value.
  EXPECT_EQ(unchecked.read_string().value_or(""), invalid);
}

TEST(Writer, PlacesCommas) {
  std::string out;
  // The writer appends to out, which must outlive it. The calls never mention commas or colons;
  // the writer derives them from the order of keys, values, begins and ends.
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.u64(1);
  w.key("b");
  w.begin_array();
  w.boolean(true);
  w.null();
  // An empty object as an element needs a comma before it and after it but none inside.
  w.begin_object();
  w.end_object();
  w.f32(1.5f);
  w.end_array();
  w.key("c");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[true,null,{},1.5],"c":"x"})");
  // What the writer writes, the reader reads back.
  auto back = Reader(out).read_value();
  ASSERT_TRUE(back);
  std::string again;
  append_value(again, *back);
  // Reading and writing again must reproduce the text byte for byte, which also shows that the
  // tree keeps the member order.
  EXPECT_EQ(again, out);
}

}  // namespace
}  // namespace zvk_common::json
