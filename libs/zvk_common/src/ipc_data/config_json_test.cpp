// Data::SyncConfig and the configuration records in JSON: what is written,
// the tolerant and the strict members, and both reading paths ("t" first:
// straight from the text; "c" first: through the value tree).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/ipc_data/test_print.h"

namespace zvk_common::ipc_data {
namespace {

using config::Config;
using config::Config2;
using config::Socks5Server;
using config::TomlValue;
using json::ErrorKind;

using Pair = std::pair<Config, Config2>;

// Reads a SyncConfig payload in both member orders; both must agree.
json::Result<Pair> read_pair(const std::string& payload) {
  // The tag comes first here, so the payload's type is known when it is reached; in the second
  // message the payload comes before its tag.
  auto first = read_data_message(R"({"t":"SyncConfig","c":)" + payload + "}");
  auto second = read_data_message(R"({"c":)" + payload + R"(,"t":"SyncConfig"})");
  EXPECT_EQ(first.has_value(), second.has_value()) << payload;
  if (first && second) {
    EXPECT_EQ(*first, *second) << payload;
  }
  // Both orders must agree on success, but only the error of the tag-first message is handed on,
  // so the kinds checked by the tests are those of that order.
  if (!first) return std::unexpected(first.error());
  const auto* s = first->get<data::SyncConfig>();
  EXPECT_NE(s, nullptr);
  // EXPECT_NE does not stop the function, so this guards the dereference below. It also turns a
  // null payload into an error.
  if (!s || !s->value) return std::unexpected(json::Error{ErrorKind::Syntax, "no pair", 0, 0});
  return *s->value;
}

TEST(SyncConfigRead, TolerantMembers) {
  struct Case {
    std::string payload;
    std::function<void(Pair&)> expect;  // adjusts a default pair to the expected one
  };
  // Many cases put a valid member after a misfit, as in {"id":[5],"enc_id":"e"}: if the bad value
  // were not consumed to its exact end, enc_id would be lost or the read would fail. Others repeat
  // a key inside a map, where the last value wins, in contrast to a repeated record member.
  std::vector<Case> cases = {
      {R"([{},{}])", [](Pair&) {}},
      {R"([[],[]])", [](Pair&) {}},
      {R"([{"id":5,"enc_id":"e"},{}])", [](Pair& p) { p.first.enc_id = "e"; }},
      {R"([{"id":[5],"enc_id":"e"},{}])", [](Pair& p) { p.first.enc_id = "e"; }},
      {R"([{"id":{"a":[[[{}]]]},"enc_id":"e"},{}])", [](Pair& p) { p.first.enc_id = "e"; }},
      {R"([{"id":null,"salt":"s"},{}])", [](Pair& p) { p.first.salt = "s"; }},
      {R"([{"key_pair":[[1,2]]},{}])", [](Pair&) {}},
      {R"([{"key_pair":[]},{}])", [](Pair&) {}},
      {R"([{"key_pair":"x"},{}])", [](Pair&) {}},
      {R"([{"key_pair":[[1],[2],[3]]},{}])", [](Pair&) {}},
      {R"([{"key_pair":[[1,256],[2]]},{}])", [](Pair&) {}},
      {R"([{"key_pair":{"a":1}},{}])", [](Pair&) {}},
      {R"([{"key_pair":[[1,2],[3]]},{}])",
       [](Pair& p) {
         // The only key_pair payload in the list with the right shape; the variants with a missing
         // or extra array, or with 256 as a byte, leave both keys empty.
         p.first.key_pair.secret_key = {1, 2};
         p.first.key_pair.public_key = {3};
       }},
      {R"([{"key_confirmed":1},{}])", [](Pair&) {}},
      {R"([{"key_confirmed":true},{}])", [](Pair& p) { p.first.key_confirmed = true; }},
      {R"([{"keys_confirmed":{"a":true,"b":"x"}},{}])", [](Pair&) {}},
      {R"([{"keys_confirmed":[]},{}])", [](Pair&) {}},
      {R"([{"keys_confirmed":{"a":true,"a":false}},{}])",
       [](Pair& p) { p.first.keys_confirmed = {{"a", false}}; }},
      {R"([{},{"nat_type":4294967296}])", [](Pair&) {}},
      {R"([{},{"nat_type":1.5}])", [](Pair&) {}},
      {R"([{},{"nat_type":"3"}])", [](Pair&) {}},
      {R"([{},{"nat_type":null}])", [](Pair&) {}},
      {R"([{},{"nat_type":[1]}])", [](Pair&) {}},
      {R"([{},{"nat_type":-2147483648}])", [](Pair& p) { p.second.nat_type = INT32_MIN; }},
      {R"([{},{"options":{"a":1,"serial":"x"},"serial":3}])", [](Pair& p) { p.second.serial = 3; }},
      {R"([{},{"options":"x"}])", [](Pair&) {}},
      {R"([{},{"options":{"a":null}}])", [](Pair&) {}},
      {R"([{},{"options":{"k":"v","k":"w"}}])", [](Pair& p) { p.second.options = {{"k", "w"}}; }},
      {R"([{},{"unknown":[1,{"x":[]}],"rendezvous_server":"r"}])",
       [](Pair& p) { p.second.rendezvous_server = "r"; }},
      {R"([{},{"socks":null}])", [](Pair&) {}},
      {R"([{},{"socks":{}}])", [](Pair& p) { p.second.socks = Socks5Server{}; }},
      {R"([{},{"socks":["a"]}])", [](Pair& p) { p.second.socks = Socks5Server{"a", "", ""}; }},
      {R"([{},{"socks":{"proxy":5,"username":[1],"password":"p","x":1}}])",
       [](Pair& p) { p.second.socks = Socks5Server{"", "", "p"}; }},
      {R"([{},{"trusted_devices_v2":null}])", [](Pair&) {}},
      {R"([{},{"trusted_devices_v2":"abc"}])",
       [](Pair& p) { p.second.trusted_devices_v2 = TomlValue{std::string("abc")}; }},
      {R"([{},{"trusted_devices_v2":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}}])",
       [](Pair& p) {
         p.second.trusted_devices_v2 = TomlValue{TomlValue::DateTime{"1979-05-27T07:32:00Z"}};
       }},
      {R"([{},{"trusted_devices_v2":[1,-2,1.5,true,{"b":{}},{"$__toml_private_datetime":"07:32:00"}]}])",
       [](Pair& p) {
         TomlValue::Table inner;
         // The payload's {"b":{}} has an empty table as its value, which must come back as a table
         // and not as absent.
         inner.emplace("b", TomlValue{TomlValue::Table{}});
         // The integers are spelled std::int64_t so that each literal picks the integer
         // alternative; the list has one element for each kind, in payload order.
         p.second.trusted_devices_v2 = TomlValue{TomlValue::Array{
             TomlValue{std::int64_t{1}}, TomlValue{std::int64_t{-2}}, TomlValue{1.5},
             TomlValue{true}, TomlValue{std::move(inner)},
             TomlValue{TomlValue::DateTime{"07:32:00"}}}};
       }},
      // Array form: members in declaration order; a short array leaves defaults.
      {R"([["i","e"],["r",4,5]])",
       [](Pair& p) {
         // Two of Config's seven members and three of Config2's eight are given; the comparison of
         // whole pairs shows that the rest keep their defaults.
         p.first.id = "i";
         p.first.enc_id = "e";
         p.second.rendezvous_server = "r";
         p.second.nat_type = 4;
         p.second.serial = 5;
       }},
      {R"([[1,"e"],["r","x",5,"u","t",null,null,{"a":"b"}]])",
       [](Pair& p) {
         // Misfits still take up their position: 1 is passed over as `id` and "x" as `nat_type`,
         // and the members after them stay aligned. The two nulls stand for trusted_devices_v2 and
         // socks, so the object lands at index 7, options.
         p.first.enc_id = "e";
         p.second.rendezvous_server = "r";
         p.second.serial = 5;
         p.second.unlock_pin = "u";
         p.second.trusted_devices = "t";
         p.second.options = {{"a", "b"}};
       }},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh default pair, and `expect` sets only what should differ, so a
    // change to any other member also fails the comparison.
    Pair expected;
    c.expect(expected);
    auto got = read_pair(c.payload);
    // An assertion, not an expectation, because `*got` is dereferenced next.
    ASSERT_TRUE(got) << c.payload << ": " << got.error().text();
    EXPECT_EQ(*got, expected) << c.payload;
  }
}

TEST(SyncConfigRead, StrictCasesMakeTheMessageUnreadable) {
  struct Case {
    std::string payload;
    // Empty when only the failure matters; the cases with too many elements use this and do not
    // pin the kind.
    std::optional<ErrorKind> kind;
  };
  // The outer pair must have exactly two elements, and a repeated member is refused even if its
  // first value was passed over. Inside trusted_devices_v2 nothing is tolerated, so a null
  // element, an integer above INT64_MAX or a date-time with a second member each fail the message.
  std::vector<Case> cases = {
      {R"([])", ErrorKind::InvalidLength},
      {R"([{}])", ErrorKind::InvalidLength},
      {R"([{},{},{}])", std::nullopt},
      {R"([null,{}])", ErrorKind::InvalidType},
      {R"([{},null])", ErrorKind::InvalidType},
      {R"({})", ErrorKind::InvalidType},
      {R"("x")", ErrorKind::InvalidType},
      {R"([{"enc_id":"a","enc_id":"b"},{}])", ErrorKind::DuplicateField},
      {R"([{},{"serial":3,"serial":4}])", ErrorKind::DuplicateField},
      {R"([{"id":[1],"id":2},{}])", ErrorKind::DuplicateField},
      {R"([[1,2,3,4,5,6,7,8],{}])", std::nullopt},
      {R"([{},[1,2,3,4,5,6,7,8,9]])", std::nullopt},
      {R"([{},{"socks":"x"}])", ErrorKind::InvalidType},
      {R"([{},{"socks":[1,2,3,4]}])", std::nullopt},
      {R"([{},{"socks":{"proxy":"a","proxy":"b"}}])", ErrorKind::DuplicateField},
      {R"([{},{"trusted_devices_v2":[1,null]}])", ErrorKind::InvalidType},
      {R"([{},{"trusted_devices_v2":[null]}])", ErrorKind::InvalidType},
      {R"([{},{"trusted_devices_v2":9223372036854775808}])", ErrorKind::InvalidValue},
      {R"([{},{"trusted_devices_v2":{"a":1,"a":2}}])", ErrorKind::DuplicateField},
      {R"([{},{"trusted_devices_v2":{"$__toml_private_datetime":"yesterday"}}])",
       ErrorKind::InvalidValue},
      {R"([{},{"trusted_devices_v2":{"$__toml_private_datetime":"1979-05-27\nx = 1"}}])",
       ErrorKind::InvalidValue},
      {R"([{},{"trusted_devices_v2":{"$__toml_private_datetime":"1979-05-27","x":1}}])",
       ErrorKind::InvalidValue},
      {R"([{},{"trusted_devices_v2":{"$__toml_private_datetime":5}}])", ErrorKind::InvalidType},
      // Well-formed JSON is required even where a value is passed over.
      {R"([{"id":[1,},{}])", ErrorKind::Syntax},
      {R"([{"id":"\x"},{}])", ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto got = read_pair(c.payload);
    EXPECT_FALSE(got) << c.payload;
    // The kind is compared only after a failure, since a successful result has no error to look
    // at.
    if (!got && c.kind) {
      EXPECT_EQ(got.error().kind, *c.kind) << c.payload << ": " << got.error().text();
    }
  }
}

TEST(SyncConfigRead, DateTimeTexts) {
  // Covers the four TOML forms: offset date-time, local date-time, local date and local time, with
  // lower-case letters, a space as delimiter, fractions, and the leap day of a year divisible by
  // 400.
  for (const char* ok : {"1979-05-27T07:32:00Z", "1979-05-27t07:32:00z", "1979-05-27 07:32:00",
                         "1979-05-27T00:32:00.999999-07:00", "1979-05-27T07:32:00+05:30",
                         "1979-05-27", "07:32:00", "00:32:00.5", "2000-02-29"}) {
    // The raw string ends just after the opening quote of the date-time text, and the piece added
    // after `ok` closes that quote, both objects and the array.
    auto got = read_pair(std::string(R"([{},{"trusted_devices_v2":{"$__toml_private_datetime":")") +
                         ok + "\"}}]");
    ASSERT_TRUE(got) << ok;
    // The text is kept exactly as it came: a lower-case "t" or "z" is not normalised.
    EXPECT_EQ(got->second.trusted_devices_v2, TomlValue{TomlValue::DateTime{ok}});
  }
  // Each text breaks one rule. "1979-5-27" has nine characters and is then tried as a time;
  // "1979-05-27T" leaves an empty time; the trailing space makes the offset "Z ", which is neither
  // Z nor six characters long; and second 60 is out of range.
  for (const char* bad : {"", "1979-05-27T", "1979-5-27", "1979-02-30", "1900-02-29", "1979-05-27T24:00:00",
                          "1979-05-27T07:32", "07:32:00Z", "1979-05-27T07:32:00+5:30", "07:32:00.",
                          "1979-05-27T07:32:00Z ", "1979-05-27x07:32:00",
                          "1990-12-31T23:59:60Z"}) {
    auto got = read_pair(std::string(R"([{},{"trusted_devices_v2":{"$__toml_private_datetime":")") +
                         bad + "\"}}]");
    // The surrounding JSON is the same as in the accepted cases, so a failure comes from the
    // date-time text alone.
    EXPECT_FALSE(got) << bad;
  }
}

// Compares whole messages as text, so member order, punctuation and omissions are all pinned. A
// deliberate change of layout has to be made here as well.
TEST(SyncConfigWrite, MembersOrderAndOmissions) {
  Config c;
  c.enc_id = "e";
  Config2 c2;
  Data m{data::SyncConfig{Pair{c, c2}}};
  // With defaults, `id` and both trust fields are missing, `socks` is null, and the remaining
  // members are present even though they are empty.
  EXPECT_EQ(write_data_message(m),
            R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","socks":null,"options":{}}]})");

  c.id = "123";
  // A single entry keeps the expected text independent of the map's iteration order.
  c.keys_confirmed = {{"k", true}};
  c2.trusted_devices = "legacy";
  c2.socks = Socks5Server{"p:1", "u", "pw"};
  c2.trusted_devices_v2 = TomlValue{std::string("sealed")};
  // The message holds its own copies of the records, so it is rebuilt after they were changed.
  m = Data{data::SyncConfig{Pair{c, c2}}};
  EXPECT_EQ(write_data_message(m),
            R"({"t":"SyncConfig","c":[{"id":"123","enc_id":"e","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{"k":true}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"legacy","trusted_devices_v2":"sealed","socks":{"proxy":"p:1","username":"u","password":"pw"},"options":{}}]})");
}

// Key order and group order are set against each other: "z" sorts last by name but is a plain
// value, so it has to come out before "a_tables" and "b_table".
TEST(SyncConfigWrite, TomlTreeGroupsAndDateTimes) {
  TomlValue::Table table;
  table.emplace("z", TomlValue{std::int64_t{1}});
  table.emplace("a_tables", TomlValue{TomlValue::Array{TomlValue{TomlValue::Table{}}}});
  table.emplace("b_table", TomlValue{TomlValue::Table{{"x", TomlValue{true}}}});
  // An array without tables belongs with the plain values, so it sorts among them by name; its 2.0
  // must not shrink to 2.
  table.emplace("c_plain_array", TomlValue{TomlValue::Array{TomlValue{2.0}}});
  table.emplace("d_when", TomlValue{TomlValue::DateTime{"1979-05-27"}});
  // JSON has no NaN, so null is expected in its place.
  table.emplace("e_nan", TomlValue{std::numeric_limits<double>::quiet_NaN()});
  Config2 c2;
  c2.trusted_devices_v2 = TomlValue{std::move(table)};
  std::string text = write_data_message(Data{data::SyncConfig{Pair{Config{}, c2}}});
  // Only this fragment is searched for, so the test does not depend on the members around it.
  EXPECT_NE(text.find(R"("trusted_devices_v2":{"c_plain_array":[2.0],"d_when":{"$__toml_private_datetime":"1979-05-27"},"e_nan":null,"z":1,"a_tables":[{}],"b_table":{"x":true}})"),
            std::string::npos)
      << text;
}

// Uses values at the edges of their types and texts that need escaping, then checks that reading
// undoes writing.
TEST(SyncConfigRoundTrip, RecordsComeBackUnchanged) {
  Config c;
  c.id = "1234567";
  c.enc_id = "00abc";
  c.password = "01xyz";
  // The quote and the line break have to be escaped on writing and restored on reading.
  c.salt = "s\"alt\n";
  c.key_pair.secret_key = Bytes(64, 7);
  // 255 is the largest byte value; 256 is refused by the reader.
  c.key_pair.public_key = Bytes(32, 255);
  c.key_confirmed = true;
  c.keys_confirmed = {{"a", true}, {"b", false}};
  Config2 c2;
  c2.rendezvous_server = "rs.example:21116";
  c2.nat_type = -1;
  c2.serial = INT32_MAX;
  c2.unlock_pin = "pin";
  c2.trusted_devices = "old";
  TomlValue::Table t;
  // The lowest 64-bit integer reaches the reader as a signed number, a different path from the
  // unsigned one with its range check.
  t.emplace("n", TomlValue{INT64_MIN});
  t.emplace("f", TomlValue{0.1});
  t.emplace("big", TomlValue{1e300});
  // Must be written with its fraction: as a bare 3 it would come back as an integer, and the
  // records would differ.
  t.emplace("whole", TomlValue{3.0});
  t.emplace("dt", TomlValue{TomlValue::DateTime{"1979-05-27T07:32:00.5+01:00"}});
  t.emplace("arr", TomlValue{TomlValue::Array{TomlValue{TomlValue::Table{{"k", TomlValue{std::string("v")}}}}}});
  c2.trusted_devices_v2 = TomlValue{std::move(t)};
  c2.socks = Socks5Server{"127.0.0.1:1080", "user", "p\u00e4ss"};
  // Value lengths run from 0 to 19, so an empty option value is covered too.
  for (int i = 0; i < 20; ++i) c2.options["option-" + std::to_string(i)] = std::string(i, 'x');
  Data m{data::SyncConfig{Pair{c, c2}}};
  EXPECT_EQ(read_data_message(write_data_message(m)), m);

  // Gives the result as a string, since the function under test appends to its last argument.
  auto config2_json = [](const Config2& config2, const std::string& trusted_devices,
                         const std::optional<TomlValue>& trusted_devices_v2) {
    std::string out;
    write_config2_json(config2, trusted_devices, trusted_devices_v2, out);
    return out;
  };
  // A read's reply written in two steps is the same message, byte for byte.
  for (const auto& [config, config2] : {Pair{c, c2}, Pair{Config{}, Config2{}}}) {
    std::string two_steps;
    // The Config2 part is passed in as finished JSON text, and the reply is built around it.
    write_sync_config_reply(config, config2_json(config2, config2.trusted_devices, config2.trusted_devices_v2),
                            two_steps);
    EXPECT_EQ(two_steps, write_data_message(Data{data::SyncConfig{Pair{config, config2}}}));
  }
  // Trust fields given apart replace the record's own.
  Config2 other = c2;
  // Both trust fields now differ from those of `c2`, so the texts below can match only if the
  // arguments win over the record's own fields.
  other.trusted_devices = "";
  other.trusted_devices_v2 = TomlValue{std::string("other")};
  EXPECT_EQ(config2_json(other, c2.trusted_devices, c2.trusted_devices_v2),
            config2_json(c2, c2.trusted_devices, c2.trusted_devices_v2));
}

}  // namespace
}  // namespace zvk_common::ipc_data
