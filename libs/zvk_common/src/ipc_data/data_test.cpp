// Reading and writing whole Data frames: the envelope, the payload kinds,
// records and nested enumerations, as tables of accepted and refused texts.

#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/ipc_data/test_print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zvk_common::ipc_data {
namespace {

using json::ErrorKind;

// One row of an accepted-text table. The expected message is compared whole through the defaulted
// equality of Data, so both the alternative and its payload must match: an absent NatType and
// NatType 0 are different results.
struct Accept {
  std::string text;
  Data expected;
};

// One row of a refused-text table. A kind is pinned where the test relies on that exact error;
// nullopt is for texts where being refused is enough and the kind may change without breaking the
// test.
struct Refuse {
  std::string text;
  std::optional<ErrorKind> kind;  // nullopt: any error
};

// Builds the text shown when a check fails. A message that was read is written back through
// write_data_message, so the output shows what the reader made of the input, which may differ from
// the input in member order, spacing or skipped members.
std::string show(const json::Result<Data>& r) {
  return r ? "read as " + write_data_message(*r) : "error " + r.error().text();
}

// Reads each text with read_data_message and compares the result with the expected message. A
// refused text ends the helper at once, leaving the later rows of that table unchecked, while a
// wrong value is reported and the loop goes on. The test that called the helper still continues
// with its next statement.
void expect_accepts(const std::vector<Accept>& cases) {
  for (const auto& c : cases) {
    auto r = read_data_message(c.text);
    // This has to be an ASSERT because the next check dereferences r, which is only valid when it
    // holds a message. ASSERT macros return from the enclosing function, so a helper using them
    // must return void.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << show(r);
    EXPECT_EQ(*r, c.expected) << c.text << ": " << show(r);
  }
}

// Checks that each text is refused by both reading functions and, where the row names one, that
// the error has that kind. Only EXPECT macros are used, so one wrongly accepted text does not hide
// the rows after it.
void expect_refuses(const std::vector<Refuse>& cases) {
  for (const auto& c : cases) {
    auto r = read_data_message(c.text);
    EXPECT_FALSE(r.has_value()) << c.text << ": " << show(r);
    // EXPECT_FALSE does not stop on failure, so r may hold a message here. Testing !r first keeps
    // error() from being called on a result that has no error.
    if (!r && c.kind) {
      EXPECT_EQ(r.error().kind, *c.kind) << c.text << ": " << r.error().text();
    }
    // The optional-returning function is run on the same text, so the two ways of reading cannot
    // drift apart on what they refuse.
    EXPECT_FALSE(parse_data_message(c.text).has_value()) << c.text;
  }
}

// Repeats open, puts inner in the middle and repeats close as often, so nested(2, "[", "]", "1")
// gives [[1]]. An opener may add more than one level per repetition, which makes depth a count of
// repetitions, not of JSON levels. With an object opener inner must be a value, while plain arrays
// may have it empty. An empty close leaves the text unfinished.
std::string nested(int depth, const char* open, const char* close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(DataEnvelope, AcceptedForms) {
  expect_accepts({
      {R"({"t":"Close"})", Data{data::Close{}}},
      {R"({"t":"Close","c":null})", Data{data::Close{}}},
      {R"({"c":null,"t":"Close"})", Data{data::Close{}}},
      {R"(["Close",null])", Data{data::Close{}}},
      {R"({"t":{"Close":null}})", Data{data::Close{}}},
      {R"({"t":{"Close":null},"x":1})", Data{data::Close{}}},
      {" \t\r\n{ \"t\" : \"Close\" } \n", Data{data::Close{}}},
      {R"({"t":"C\u006cose"})", Data{data::Close{}}},
      {R"({"\u0074":"Close"})", Data{data::Close{}}},
      {R"({"x":[1,{"y":null}],"t":"Test","z":"w"})", Data{data::Test{}}},
      {R"({"t":"Close","z":[1,{"a":null}]})", Data{data::Close{}}},
      {R"({"t":"NatType"})", Data{data::NatType{}}},
      {R"({"t":"NatType","c":null})", Data{data::NatType{}}},
      {R"({"t":"NatType","c":2})", Data{data::NatType{2}}},
      {R"({"c":5,"t":"NatType"})", Data{data::NatType{5}}},
      {R"(["NatType",2])", Data{data::NatType{2}}},
      {R"({"t":"SyncConfig"})", Data{data::SyncConfig{}}},
      {R"({"t":"SyncConfig","c":null})", Data{data::SyncConfig{}}},
      {R"({"t":"SecurityConfigError","c":"bad"})", Data{data::SecurityConfigError{"bad"}}},
  });
}

// Pins which error wins for a malformed envelope. A missing payload is MissingField for ClickTime,
// whose value is required, though NatType accepts the same shape. A repeated "t" or "c" is refused
// even with equal values. A tag that is neither text nor an object counts as Syntax, not as
// InvalidType. Skipped members must still be valid JSON: a leading zero, an unknown escape, a raw
// control byte, a lone surrogate or bad UTF-8 refuses the frame although the value would be
// dropped.
TEST(DataEnvelope, RefusedForms) {
  expect_refuses({
      {"", ErrorKind::EndOfText},
      {" \n ", ErrorKind::EndOfText},
      {R"("Close")", ErrorKind::InvalidType},
      {"null", ErrorKind::InvalidType},
      {"7", ErrorKind::InvalidType},
      {R"(["Close"])", ErrorKind::InvalidLength},
      {R"([])", ErrorKind::InvalidLength},
      {R"(["Close",null,null])", std::nullopt},
      {R"([{"Close":null},null])", ErrorKind::InvalidType},
      {R"([7,null])", ErrorKind::InvalidType},
      {R"(["Close",])", ErrorKind::Syntax},
      {R"(["Close" null])", ErrorKind::Syntax},
      {R"({"t":"Close","c":0})", ErrorKind::InvalidType},
      {R"({"t":"Close","c":{}})", ErrorKind::InvalidType},
      {R"({"t":"Close","c":[]})", ErrorKind::InvalidType},
      {R"({"t":{"Close":{}}})", std::nullopt},
      {R"({"t":{"Close":null,"x":null}})", std::nullopt},
      {R"({"t":{}})", std::nullopt},
      {R"({"t":null})", ErrorKind::Syntax},
      {R"({"t":5})", ErrorKind::Syntax},
      {R"({"t":["Close"]})", ErrorKind::Syntax},
      {R"({"t":"close"})", ErrorKind::UnknownVariant},
      {R"({"t":"Close "})", ErrorKind::UnknownVariant},
      {R"({})", ErrorKind::MissingField},
      {R"({"c":1})", ErrorKind::MissingField},
      {R"({"t":"ClickTime"})", ErrorKind::MissingField},
      {R"({"t":"Test","t":"Test"})", ErrorKind::DuplicateField},
      {R"({"t":"NatType","c":1,"c":1})", ErrorKind::DuplicateField},
      {R"({"c":1,"t":"NatType","c":1})", ErrorKind::DuplicateField},
      {R"({"c":null,"c":null,"t":"Close"})", ErrorKind::DuplicateField},
      {R"({"t" "Close"})", ErrorKind::Syntax},
      {R"({"t":"Close",})", ErrorKind::Syntax},
      {R"({t:"Close"})", ErrorKind::Syntax},
      {R"({"t":"Close"})"
       R"({"t":"Close"})",
       ErrorKind::TrailingCharacters},
      {R"({"t":"Close"} x)", ErrorKind::TrailingCharacters},
      {R"({"t":"Close")", ErrorKind::EndOfText},
      {R"({"t":"Clo)", ErrorKind::EndOfText},
      {R"({"x":[1,2,"t":"Close"})", ErrorKind::Syntax},
      {R"({"x":01,"t":"Close"})", ErrorKind::Syntax},
      {R"({"x":"a\qb","t":"Close"})", ErrorKind::Syntax},
      {"{\"x\":\"a\x01\",\"t\":\"Close\"}", ErrorKind::Syntax},
      {R"({"x":"\ud800","t":"Close"})", ErrorKind::Syntax},
      {"{\"t\":\"Close\",\"x\":\"\xff\"}", ErrorKind::InvalidUtf8},
      {"{\"t\":\"Close\",\"x\":\"\xc0\xaf\"}", ErrorKind::InvalidUtf8},
  });
}

// Uses a text spread over three lines with a wrongly cased tag on the second, so that a line
// counter stuck at 1 or a column counted from the start of the frame would show.
TEST(DataEnvelope, ErrorsCarryLineAndColumn) {
  auto r = read_data_message("{\n  \"t\": \"close\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
  // The column is the one just past the closing quote: two spaces, three characters for the member
  // name, a colon, a space and seven characters for the quoted tag make 14, so the error stands at
  // 15.
  EXPECT_EQ(r.error().column, 15u);
  EXPECT_NE(r.error().message.find("`close`"), std::string::npos);
  // The no-such-variant error lists all names in order.
  EXPECT_NE(r.error().message.find("`Login`, `ChatMessage`"), std::string::npos);
  // This is the last name, at index 62. Together with the first two it shows that the list is not
  // cut short.
  EXPECT_NE(r.error().message.find("`ControlPermissionsRemoteModify`"), std::string::npos);
}

// Nesting is limited differently on three paths: members that are skipped, payloads buffered
// because they precede their tag, and payloads read straight into their type. Each limited path is
// tested on both sides of its limit, so a change by one level in how depth is counted fails here.
TEST(DataEnvelope, NestingBudget) {
  // Skipped members are scanned without the budget.
  std::string skipped = R"({"x":)" + nested(200, "[", "]", "") + R"(,"t":"Test"})";
  // Comparing a result with a message is true only if the result holds an equal message, so a
  // refusal fails this check without a separate has_value test.
  EXPECT_EQ(read_data_message(skipped), Data{data::Test{}});
  // The same for objects, at 500 levels: skipping has to track both kinds of bracket without
  // spending the budget on either.
  std::string skipped_obj = R"({"x":)" + nested(500, "{\"a\":", "}", "1") + R"(,"t":"Test"})";
  EXPECT_EQ(read_data_message(skipped_obj), Data{data::Test{}});

  // A payload read before its tag is buffered under the budget: the object
  // is level 1, so 126 more levels give 127 and read, 127 more do not.
  std::string ok = R"({"c":)" + nested(126, "[", "]", "") + R"(,"t":"Test"})";
  auto r = read_data_message(ok);
  ASSERT_FALSE(r);  // read, but an array is not a unit payload
  // InvalidType is the proof that the depth was accepted: the whole value was buffered first, and
  // the refusal came only when the tag turned out to be the unit variant Test.
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidType);
  // One array more gives 1 + 127 = 128 levels. The limit is hit while buffering, before the tag
  // has been seen, so the error is Depth and not the type error of the case above.
  std::string deep = R"({"c":)" + nested(127, "[", "]", "") + R"(,"t":"Test"})";
  r = read_data_message(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Depth);

  // The same through mixed arrays and objects in a tag-first payload of a
  // TOML tree (read, not skipped): 127 levels read, the 128th does not.
  // Levels: envelope 1, pair 2, Config2 3, tree from 4.
  auto sync = [](int tree_levels) {
    // Each repetition opens an array and an object, two levels, so the count is halved and an odd
    // level is made up by one more array around the result. The number in the middle adds no
    // level. For 124 this gives 62 repetitions, for 125 the same 62 plus the outer array.
    std::string tree = nested(tree_levels / 2, "[{\"k\":", "}]", "1");
    if (tree_levels % 2) tree = "[" + tree + "]";
    // The first element is an empty object, which reads as a Config with its defaults, so depth is
    // the only thing that can go wrong in this text.
    return R"({"t":"SyncConfig","c":[{},{"trusted_devices_v2":)" + tree + "}]}";
  };
  // 3 + 124 = 127 levels, the deepest that reads. The streamed text is evaluated only when the
  // check fails, so error() is not called on a successful result.
  EXPECT_TRUE(read_data_message(sync(124))) << read_data_message(sync(124)).error().text();
  // 3 + 125 = 128 levels, one beyond the budget.
  r = read_data_message(sync(125));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Depth);

  // Far deeper than the budget never reaches the stack.
  EXPECT_FALSE(parse_data_message(nested(100000, "[", "]", "")));
  // Here the deep value is a payload ahead of its tag, so buffering has to give up at the budget
  // and not recurse through 100000 arrays.
  EXPECT_FALSE(parse_data_message(R"({"c":)" + nested(100000, "[", "]", "") + R"(,"t":"Test"})"));
  // The arrays are never closed. Skipping has no budget, so the scan runs through all the openers
  // and the frame is refused because the text ends inside them. A skipper that recursed once per
  // level would risk the stack here.
  EXPECT_FALSE(parse_data_message(R"({"x":)" + nested(100000, "[", "", "")));
}

// Integers are tried at the ends of their ranges, which catches a value passed through a narrower
// or differently signed type. A repeated key in Options takes the last value, unlike a repeated
// record member, and an empty object gives a present but empty map, not an absent one. Socks is
// lenient: a proxy of the wrong type falls back to the empty default, and its array form may leave
// out the password.
TEST(DataPayloads, SimpleKinds) {
  expect_accepts({
      {R"({"t":"UserSid","c":4294967295})", Data{data::UserSid{4294967295u}}},
      {R"({"t":"UserSid"})", Data{data::UserSid{}}},
      {R"({"t":"ClickTime","c":-9223372036854775808})",
       Data{data::ClickTime{INT64_MIN}}},
      {R"({"t":"MouseMoveTime","c":9223372036854775807})", Data{data::MouseMoveTime{INT64_MAX}}},
      {R"({"t":"ControlledSessionCount","c":18446744073709551615})",
       Data{data::ControlledSessionCount{UINT64_MAX}}},
      {R"({"t":"NatType","c":-2147483648})", Data{data::NatType{INT32_MIN}}},
      {R"({"t":"NatType","c":-0})", Data{data::NatType{0}}},
      {R"({"t":"RawMessage","c":[0,255]})", Data{data::RawMessage{{0x00, 0xFF}}}},
      {R"({"t":"RawMessage","c":[]})", Data{data::RawMessage{}}},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", Data{data::Options{StringMap{{"a", "2"}}}}},
      {R"({"t":"Options","c":{}})", Data{data::Options{StringMap{}}}},
      {R"({"t":"Config","c":["id",null]})", Data{data::Config{"id", std::nullopt}}},
      {R"({"t":"Config","c":["salt","x"]})", Data{data::Config{"salt", "x"}}},
      {R"({"t":"OnlineStatus","c":[35,true]})",
       Data{data::OnlineStatus{std::pair<std::int64_t, bool>{35, true}}}},
      {R"({"t":"ConfirmedKey","c":[[1],[2,3]]})",
       Data{data::ConfirmedKey{std::pair<Bytes, Bytes>{{1}, {2, 3}}}}},
      {R"({"t":"Theme","c":"dark \"x\" \u00e9 \ud83d\ude00"})",
       Data{data::Theme{"dark \"x\" \xc3\xa9 \xf0\x9f\x98\x80"}}},
      {R"({"t":"ClipboardFileEnabled","c":false})", Data{data::ClipboardFileEnabled{false}}},
      {R"({"t":"HasNoActiveConns","c":true})", Data{data::HasNoActiveConns{true}}},
      {R"({"t":"FileTransferLog","c":["a","b"]})", Data{data::FileTransferLog{{"a", "b"}}}},
      {R"({"t":"InstallOption"})", Data{data::InstallOption{}}},
      {R"({"t":"InstallOption","c":["k","v"]})",
       Data{data::InstallOption{std::pair<std::string, std::string>{"k", "v"}}}},
      {R"({"t":"SocksWs","c":[null,"Y"]})",
       Data{data::SocksWs{std::pair<std::optional<config::Socks5Server>, std::string>{
           std::nullopt, "Y"}}}},
      {R"({"t":"Socks","c":{"proxy":5}})", Data{data::Socks{config::Socks5Server{}}}},
      {R"({"t":"Socks","c":["p","u"]})", Data{data::Socks{config::Socks5Server{"p", "u", ""}}}},
      {R"({"t":"Socks","c":null})", Data{data::Socks{}}},
      {R"({"c":[0,255],"t":"RawMessage"})", Data{data::RawMessage{{0x00, 0xFF}}}},
      {R"({"c":["id",null],"t":"Config"})", Data{data::Config{"id", std::nullopt}}},
  });
  // A whole number outside the target range is InvalidValue, while 1.0 and 1e3 are InvalidType
  // although they are whole in value. One past the unsigned 64-bit maximum is InvalidType too,
  // whereas one past the signed maximum is still InvalidValue. A tuple that is too long gives
  // InvalidLength when it was buffered ahead of the tag; read directly, its kind is left open.
  // Null is refused wherever the payload is not optional.
  expect_refuses({
      {R"({"t":"UserSid","c":4294967296})", ErrorKind::InvalidValue},
      {R"({"t":"UserSid","c":-1})", ErrorKind::InvalidValue},
      {R"({"t":"NatType","c":2147483648})", ErrorKind::InvalidValue},
      {R"({"t":"ClickTime","c":1.0})", ErrorKind::InvalidType},
      {R"({"t":"ClickTime","c":1e3})", ErrorKind::InvalidType},
      {R"({"t":"ClickTime","c":"1"})", ErrorKind::InvalidType},
      {R"({"t":"ClickTime","c":null})", ErrorKind::InvalidType},
      {R"({"t":"ClickTime","c":9223372036854775808})", ErrorKind::InvalidValue},
      {R"({"t":"ControlledSessionCount","c":18446744073709551616})", ErrorKind::InvalidType},
      {R"({"t":"ControlledSessionCount","c":-1})", ErrorKind::InvalidValue},
      {R"({"t":"RawMessage","c":[0,256]})", ErrorKind::InvalidValue},
      {R"({"c":[0,256],"t":"RawMessage"})", ErrorKind::InvalidValue},
      {R"({"t":"RawMessage","c":[-1]})", ErrorKind::InvalidValue},
      {R"({"t":"RawMessage","c":[1.5]})", ErrorKind::InvalidType},
      {R"({"t":"RawMessage","c":"ab"})", ErrorKind::InvalidType},
      {R"({"t":"Options","c":{"a":null}})", ErrorKind::InvalidType},
      {R"({"t":"Options","c":{"a":1}})", ErrorKind::InvalidType},
      {R"({"t":"Options","c":[]})", ErrorKind::InvalidType},
      {R"({"t":"Config","c":["id"]})", ErrorKind::InvalidLength},
      {R"({"t":"Config","c":["id",null,null]})", std::nullopt},
      {R"({"c":["id",null,null],"t":"Config"})", ErrorKind::InvalidLength},
      {R"({"t":"Config","c":[null,null]})", ErrorKind::InvalidType},
      {R"({"t":"Config","c":{"0":"id"}})", ErrorKind::InvalidType},
      {R"({"t":"OnlineStatus","c":[1]})", ErrorKind::InvalidLength},
      {R"({"t":"OnlineStatus","c":[9223372036854775808,true]})", ErrorKind::InvalidValue},
      {R"({"t":"Theme","c":null})", ErrorKind::InvalidType},
      {R"({"t":"Theme"})", ErrorKind::MissingField},
      {R"({"t":"VoiceCallResponse","c":1})", ErrorKind::InvalidType},
      {R"({"t":"SocksWs","c":[null]})", ErrorKind::InvalidLength},
      {R"({"t":"SocksWs","c":[null,1]})", ErrorKind::InvalidType},
      {R"({"t":"Socks","c":"x"})", ErrorKind::InvalidType},
      {R"({"t":"Socks","c":[1,2,3,4]})", std::nullopt},
      {R"({"t":"Socks","c":{"proxy":"a","proxy":"b"}})", ErrorKind::DuplicateField},
  });
}

// Records are objects whose members may come in any order, with unknown ones skipped and declared
// ones required. The table mixes fixed texts with one produced by the writer, and the refused
// Login texts are made by editing that one.
TEST(DataPayloads, Records) {
  // The values are positional and follow the declaration order of Login, so adding or moving a
  // member there means changing this list too. The flags alternate within each run of booleans, so
  // two neighbours swapped on reading or writing give a different record. The id is the smallest
  // 32-bit value.
  data::Login login{-2147483648, true, false, true, "peer", "name", "avatar", true, "pf",
                    true, false, true, false, true, false, true, false, true, false};
  // Reading this text back is a round trip, which proves that reader and writer agree but not what
  // the text looks like. The edits further down also depend on its compact form and its member
  // order.
  std::string login_text = write_data_message(Data{login});
  // The bytes are empty here although the accepted text carries "data":[9,9]. The reader treats
  // that member as unknown and skips it, so the contents must not show up in the result.
  data::FileBlockFromCM block{1, 2, false, 3, {}};
  // An Ok with no bytes. With the Err that has empty text below, it checks that the outcome is
  // taken from the member name and not from whether the content is empty.
  data::ReadJobInitResult job{1, 2, true, 3, BytesResult{Bytes{}}};
  data::AllFilesResult all{1, 3, "/p", BytesResult{std::unexpected(std::string())}};
  expect_accepts({
      {R"({"t":"ChatMessage","c":{"text":"hi","x":[1,{}]}})", Data{data::ChatMessage{"hi"}}},
      {R"({"t":"SwitchPermission","c":{"enabled":true,"name":"a"}})",
       Data{data::SwitchPermission{"a", true}}},
      {login_text, Data{login}},
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"data":[9,9],"compressed":false,"conn_id":3}})",
       Data{block}},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":true,"conn_id":3}})",
       Data{data::FileDigestFromCM{1, 2, 0, UINT64_MAX, true, 3}}},
      {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[]}}})",
       Data{job}},
      {R"({"c":{"id":1,"conn_id":3,"path":"/p","result":{"Err":""}},"t":"AllFilesResult"})",
       Data{all}},
  });
  // Puts raw JSON in place of the result member of a record that is otherwise valid, so a refusal
  // can only come from that value. The two closing braces end the record and the envelope.
  auto job_with = [](const std::string& result) {
    return R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" +
           result + "}}";
  };
  // Two required members are cut from this copy, one from the middle and one from the end. The
  // first takes its following comma along and the last its preceding one, so the text stays valid
  // JSON and the refusal is about the members, not about syntax.
  std::string login_no_avatar = login_text;
  // The search must succeed: if the writer changed spacing or order, find would return npos and
  // replace would throw std::out_of_range, ending the test with an exception and not a plain
  // mismatch.
  login_no_avatar.replace(login_no_avatar.find(R"("avatar":"avatar",)"),
                          std::string(R"("avatar":"avatar",)").size(), "");
  login_no_avatar.replace(login_no_avatar.find(R"(,"from_switch":false)"),
                          std::string(R"(,"from_switch":false)").size(), "");
  auto refused_login_no_avatar = read_data_message(login_no_avatar);
  ASSERT_FALSE(refused_login_no_avatar);
  EXPECT_EQ(refused_login_no_avatar.error().kind, ErrorKind::MissingField);
  // With both avatar and from_switch gone, the message has to name avatar, the earlier of the two
  // in declaration order.
  EXPECT_NE(refused_login_no_avatar.error().message.find("`avatar`"), std::string::npos);
  std::string login_big_id = login_text;
  // 11 is the length of the old number with its sign. The new value is 2^31, one more than a
  // signed 32-bit id can hold, so the record stays well formed and fails on range alone.
  login_big_id.replace(login_big_id.find("-2147483648"), 11, "2147483648");
  // A record does not take the array form, even with the right number of values, and a repeated
  // member is refused even if both values are equal. The result member must be an object with
  // exactly one of Ok or Err: the bare name lacks its payload, an empty object names no outcome,
  // and two members name too many.
  expect_refuses({
      {R"({"t":"ChatMessage","c":{}})", ErrorKind::MissingField},
      {R"({"t":"ChatMessage","c":["hi"]})", ErrorKind::InvalidType},
      {R"({"c":["hi"],"t":"ChatMessage"})", ErrorKind::InvalidType},
      {R"({"t":"ChatMessage","c":"hi"})", ErrorKind::InvalidType},
      {R"({"t":"ChatMessage","c":{"text":"a","text":"b"}})", ErrorKind::DuplicateField},
      {R"({"t":"SwitchPermission","c":{"name":"a","enabled":1}})", ErrorKind::InvalidType},
      {login_big_id, ErrorKind::InvalidValue},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":-1,"is_resume":true,"conn_id":3}})",
       ErrorKind::InvalidValue},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":1.5,"is_resume":true,"conn_id":3}})",
       ErrorKind::InvalidType},
      {R"({"t":"FileReadDone","c":{"id":1,"file_num":0,"conn_id":7,"conn_id":7}})",
       ErrorKind::DuplicateField},
      {job_with(R"("Ok")"), ErrorKind::InvalidType},
      {job_with(R"({})"), std::nullopt},
      {job_with(R"({"Ok":[1],"Err":"x"})"), std::nullopt},
      {job_with(R"({"Ok":"x"})"), ErrorKind::InvalidType},
      {job_with(R"({"Done":[]})"), ErrorKind::UnknownVariant},
      {job_with(R"({"Err":null})"), ErrorKind::InvalidType},
  });
}

// FS is a tagged value inside a tagged value, so each of the two levels can have its payload
// before or after its tag. What is accepted depends on whether a level is read from the text or
// from a buffer.
TEST(DataPayloads, FileSystemRequests) {
  // Wraps a request in the outer message. The unqualified FS is the payload type of namespace
  // ipc_data; data::FS is the alternative of Data that holds it.
  auto fs_msg = [](FS f) { return Data{data::FS{std::move(f)}}; };
  // Block data may be an array of byte values or a string, which stands for its UTF-8 bytes: "hi"
  // gives 104, 105, and the letter U+00E9 gives the two bytes C3 A9. Files are [name, size] pairs,
  // kept in order with duplicates. The last three rows buffer a value because a payload comes
  // first, and there a request may also be named by index, such as 6 for CancelWrite.
  expect_accepts({
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"include_hidden":true,"x":[1,{}],"dir":"/"}}})",
       fs_msg(FS{fs::ReadDir{"/", true}})},
      {R"({"t":"FS","c":["ReadDir",{"dir":"/","include_hidden":true}]})",
       fs_msg(FS{fs::ReadDir{"/", true}})},
      {R"({"c":{"t":"ReadDir","c":{"dir":"/","include_hidden":true}},"t":"FS"})",
       fs_msg(FS{fs::ReadDir{"/", true}})},
      {R"({"t":"FS","c":{"c":{"dir":"/","include_hidden":true},"t":"ReadEmptyDirs"}})",
       fs_msg(FS{fs::ReadEmptyDirs{"/", true}})},
      {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":[104,105],"compressed":false}}})",
       fs_msg(FS{fs::WriteBlock{7, 0, {104, 105}, false}})},
      {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":"hi","compressed":false}}})",
       fs_msg(FS{fs::WriteBlock{7, 0, {104, 105}, false}})},
      {R"({"c":{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":"h\u00e9","compressed":false}},"t":"FS"})",
       fs_msg(FS{fs::WriteBlock{7, 0, {'h', 0xC3, 0xA9}, false}})},
      {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":[],"compressed":true}}})",
       fs_msg(FS{fs::WriteBlock{7, 0, {}, true}})},
      {R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})", fs_msg(FS{fs::SendConfirm{}})},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[["a",1],["a",1]],"overwrite_detection":false,"total_size":2,"conn_id":0}}})",
       fs_msg(FS{fs::NewWrite{"p", 1, 0, {{"a", 1}, {"a", 1}}, false, 2, 0}})},
      {R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":2147483647}}})",
       fs_msg(FS{fs::CancelWrite{2147483647}})},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967295}}})",
       fs_msg(FS{fs::WriteOffset{1, 0, 4294967295u}})},
      // Only where the whole FS value is buffered: index tags and {} tag values.
      {R"({"c":[6,{"id":1}],"t":"FS"})", fs_msg(FS{fs::CancelWrite{1}})},
      {R"({"c":{"t":{"CancelWrite":{}},"c":{"id":1}},"t":"FS"})", fs_msg(FS{fs::CancelWrite{1}})},
      {R"({"t":"FS","c":{"c":{"id":1},"t":{"CancelWrite":null}}})", fs_msg(FS{fs::CancelWrite{1}})},
  });
  // Inserts raw JSON as the files member of an otherwise valid NewWrite, so that the list alone
  // decides the outcome.
  auto new_write_files = [](const std::string& files) {
    return R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":)" +
           files + R"(,"overwrite_detection":false,"total_size":2,"conn_id":0}}})";
  };
  // Inserts raw JSON as the data member of an otherwise valid WriteBlock. The refused values show
  // that neither null nor an object stands for an empty block.
  auto block_data = [](const std::string& d) {
    return R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":)" + d +
           R"(,"compressed":false}}})";
  };
  // Read outside the table because the table compares only kinds, and here the message has to tell
  // which member is missing.
  auto refused_remove_file = read_data_message(R"({"t":"FS","c":{"t":"RemoveFile","c":{"path":"/"}}})");
  ASSERT_FALSE(refused_remove_file);
  EXPECT_NE(refused_remove_file.error().message.find("`id`"), std::string::npos);
  // Forms accepted from a buffer are refused when the inner value is read directly: index 6 after
  // the outer tag is InvalidType, and a tag object with {} in place of null fails. Having the
  // inner payload first does not help, since the inner tag itself is still read from the text.
  // Even in a buffer the index must exist, so 18 is InvalidValue. Request names match exactly,
  // including case and trailing spaces.
  expect_refuses({
      {R"({"t":"FS","c":{"t":"ReadDir","c":["/",true]}})", ErrorKind::InvalidType},
      {R"({"t":"FS","c":{"t":"RemoveDir","c":["/x",1,true]}})", ErrorKind::InvalidType},
      {R"({"c":{"dir":"/","include_hidden":true},"t":"FS"})", ErrorKind::MissingField},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/"}}})", ErrorKind::MissingField},
      {R"({"t":"FS","c":{"t":"CancelWrite"}})", ErrorKind::MissingField},
      {R"({"t":"FS","c":{"t":"CancelWrite","c":{}}})", ErrorKind::MissingField},
      {R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":1,"id":2}}})", ErrorKind::DuplicateField},
      {R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":2147483648}}})", ErrorKind::InvalidValue},
      {R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":1.0}}})", ErrorKind::InvalidType},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967296}}})",
       ErrorKind::InvalidValue},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}}})",
       ErrorKind::InvalidValue},
      {block_data("[256]"), ErrorKind::InvalidValue},
      {block_data("null"), ErrorKind::InvalidType},
      {block_data("{}"), ErrorKind::InvalidType},
      {R"({"t":"FS","c":{"t":"SendConfirm","c":"hi"}})", ErrorKind::InvalidType},
      {R"({"t":"FS","c":{"t":"SendConfirm","c":[256]}})", ErrorKind::InvalidValue},
      {new_write_files(R"([["a"]])"), ErrorKind::InvalidLength},
      {new_write_files(R"([["a",1,2]])"), std::nullopt},
      {R"({"c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[["a",1,2]],"overwrite_detection":false,"total_size":2,"conn_id":0}},"t":"FS"})",
       ErrorKind::InvalidLength},
      {new_write_files(R"([{"name":"a","size":1}])"), ErrorKind::InvalidType},
      {new_write_files(R"([["a",-1]])"), ErrorKind::InvalidValue},
      {new_write_files("null"), ErrorKind::InvalidType},
      {R"({"t":"FS","c":{"t":"readDir","c":{"dir":"/","include_hidden":true}}})",
       ErrorKind::UnknownVariant},
      {R"({"t":"FS","c":{"t":"ReadDir ","c":{"dir":"/","include_hidden":true}}})",
       ErrorKind::UnknownVariant},
      {R"({"t":"FS","c":[6,{"id":1}]})", ErrorKind::InvalidType},
      {R"({"t":"FS","c":{"t":{"CancelWrite":{}},"c":{"id":1}}})", std::nullopt},
      {R"({"t":"FS","c":{"c":{"id":1},"t":{"CancelWrite":{}}}})", std::nullopt},
      {R"({"c":[18,{"id":1}],"t":"FS"})", ErrorKind::InvalidValue},
  });
}

// Covers keyboard, mouse and screen-size requests, whose payloads are themselves tagged values
// with enumerations inside, so one row can pass through three levels of naming.
TEST(DataPayloads, InputRequests) {
  auto kb = [](DataKeyboard k) { return Data{data::Keyboard{std::move(k)}}; };
  auto ms = [](DataMouse m) { return Data{data::Mouse{std::move(m)}}; };
  // Makes a key that is known by name alone. Keys with content have their own makers,
  // InputKey::character for Layout and InputKey::raw_code for Raw.
  auto key = [](InputKeyKind k) { return InputKey::named(k); };
  expect_accepts({
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"F10"}})",
       kb({keyboard::KeyDown{key(InputKeyKind::F10)}})},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null}}})",
       kb({keyboard::KeyDown{key(InputKeyKind::Alt)}})},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"é"}}})",
       kb({keyboard::KeyClick{InputKey::character(U'\u00e9')}})},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\u00e9"}}})",
       kb({keyboard::KeyClick{InputKey::character(U'\u00e9')}})},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\ud83d\ude00"}}})",
       kb({keyboard::KeyClick{InputKey::character(U'\U0001F600')}})},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":65535}}})",
       kb({keyboard::KeyUp{InputKey::raw_code(65535)}})},
      {R"({"t":"Keyboard","c":{"c":"Alt","t":"KeyUp"}})", kb({keyboard::KeyUp{key(InputKeyKind::Alt)}})},
      {R"({"t":"Keyboard","c":["KeyUp","Alt"]})", kb({keyboard::KeyUp{key(InputKeyKind::Alt)}})},
      {R"({"c":["KeyUp","Alt"],"t":"Keyboard"})", kb({keyboard::KeyUp{key(InputKeyKind::Alt)}})},
      {R"({"c":[1,"Alt"],"t":"Keyboard"})", kb({keyboard::KeyDown{key(InputKeyKind::Alt)}})},
      {R"({"t":"Keyboard","c":{"t":"Sequence","c":""}})", kb({keyboard::Sequence{""}})},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})",
       Data{data::KeyboardResponse{{keyboard_response::GetKeyState{true}}}}},
      {R"({"t":"Mouse","c":{"t":"Refresh"}})", ms({mouse::Refresh{}})},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":null}})", ms({mouse::Refresh{}})},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[-2147483648,2147483647]}})",
       ms({mouse::MoveTo{INT32_MIN, INT32_MAX}})},
      {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":null}}})", ms({mouse::Down{PointerButton::Left}})},
      {R"({"t":"Mouse","c":{"c":{"Left":{}},"t":"Down"}})", ms({mouse::Down{PointerButton::Left}})},
      {R"({"c":{"t":"Down","c":{"Left":{}}},"t":"Mouse"})", ms({mouse::Down{PointerButton::Left}})},
      {R"({"c":[2,"Left"],"t":"Mouse"})", ms({mouse::Down{PointerButton::Left}})},
      {R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})", ms({mouse::ScrollY{-3}})},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":599,"minx":0,"extra":true,"maxx":799,"miny":0}}})",
       Data{data::Control{{control::Resolution{0, 799, 0, 599}}}}},
  });
  // The path again decides the error: MoveTo with three numbers is TrailingCharacters when read
  // directly and InvalidLength when buffered. Layout refuses both the empty string and two
  // characters as InvalidValue, because the type is right but the count is not. Raw stops at
  // 65535. Keyboard and KeyboardResponse both know GetKeyState, but a boolean fits only the
  // response.
  expect_refuses({
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"f10"}})", ErrorKind::UnknownVariant},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"F13"}})", ErrorKind::UnknownVariant},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null,"Shift":null}}})", std::nullopt},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{}}})", std::nullopt},
      {R"({"c":{"t":"KeyDown","c":{}},"t":"Keyboard"})", ErrorKind::InvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":"Layout"}})", ErrorKind::InvalidType},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":null}}})", ErrorKind::InvalidType},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"ab"}}})", ErrorKind::InvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":""}}})", ErrorKind::InvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":65536}}})", ErrorKind::InvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":-1}}})", ErrorKind::InvalidValue},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":1.0}}})", ErrorKind::InvalidType},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":"5"}}})", ErrorKind::InvalidType},
      {R"({"t":"Keyboard","c":{"t":"KeyDown"}})", ErrorKind::MissingField},
      {R"({"t":"Keyboard","c":{"t":"GetKeyState","c":true}})", ErrorKind::InvalidType},
      {R"({"t":"Keyboard","c":[1,"Alt"]})", ErrorKind::InvalidType},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":1}})", ErrorKind::InvalidType},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":0}})", ErrorKind::InvalidType},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":{}}})", ErrorKind::InvalidType},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1]}})", ErrorKind::InvalidLength},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[]}})", ErrorKind::InvalidLength},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2,3]}})", ErrorKind::TrailingCharacters},
      {R"({"c":{"t":"MoveTo","c":[1,2,3]},"t":"Mouse"})", ErrorKind::InvalidLength},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2,]}})", ErrorKind::Syntax},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1.5,2]}})", ErrorKind::InvalidType},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[2147483648,0]}})", ErrorKind::InvalidValue},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":{"x":1,"y":2}}})", ErrorKind::InvalidType},
      {R"({"t":"Mouse","c":{"t":"Down","c":"left"}})", ErrorKind::UnknownVariant},
      {R"({"t":"Mouse","c":{"t":"Down","c":0}})", ErrorKind::InvalidType},
      {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":{}}}})", ErrorKind::InvalidType},
      {R"({"t":"Mouse","c":[2,"Left"]})", ErrorKind::InvalidType},
      {R"({"c":[8,null],"t":"Mouse"})", ErrorKind::InvalidValue},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"miny":0}}})", ErrorKind::MissingField},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"minx":0}}})", ErrorKind::DuplicateField},
      {R"({"t":"Control","c":{"t":"Resolution","c":[0,799,0,599]}})", ErrorKind::InvalidType},
  });
  // Only minx and miny are given, so maxx and maxy are both missing. The message must name maxx,
  // which comes first in the order minx, maxx, miny, maxy.
  auto r = read_data_message(R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"miny":0}}})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("`maxx`"), std::string::npos) << r.error().message;
}

// Groups the payloads that differ most in form: tagged values, plain tuples, tuples with a tagged
// value inside, and enumerations written as a bare name or a one-member object. The trusted-device
// types use that last form, not the "t" and "c" envelope.
TEST(DataPayloads, ServiceAndSessionPayloads) {
  auto ps = [](DataPortableService p) { return Data{data::DataPortableService{std::move(p)}}; };
  // The parameter type is the enumeration of namespace ipc_data; data::PrivacyModeState is the
  // message that combines it with an id and a text.
  auto pms = [](std::int32_t id, PrivacyModeState s, std::string t) {
    return Data{data::PrivacyModeState{id, s, std::move(t)}};
  };
  auto tdm = [](TrustedDeviceCommand c) { return Data{data::TrustedDeviceManagement{std::move(c)}}; };
  // Takes the whole std::expected, so one helper builds both outcomes: a reply converts to the Ok
  // side and std::unexpected to the Err side.
  auto tdr = [](std::expected<TrustedDeviceReply, std::string> r) {
    return Data{data::TrustedDeviceResponse{std::move(r)}};
  };
  // A record id with the bytes 0 to 31 in rising order. Since no two bytes are equal, a shifted or
  // reversed read cannot go unnoticed.
  RecordId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  std::string id_text = "[0";
  // Starts at 1 because the opening text already holds the 0, which lets each number bring its own
  // comma. The result is [0,1,...,31], the JSON form of the id above.
  for (int i = 1; i < 32; ++i) id_text.append(",").append(std::to_string(i));
  id_text += "]";
  // A whiteboard cursor reads from an array in member order as well as from an object, and its
  // coordinates take integers and exponents: 1e2 is 100. The optional last part of SwitchSidesUuid
  // must still be present as null. PrivacyModeState has its state in tagged form, so a bare name
  // does not do. Remove keeps a list in which the same id may occur twice.
  expect_accepts({
      {R"({"t":"DataPortableService","c":{"t":"Ping"}})", ps({portable::Ping{}})},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount"}})", ps({portable::ConnCount{}})},
      {R"({"t":"DataPortableService","c":{"c":true,"x":1,"t":"AuthResult"}})",
       ps({portable::AuthResult{true}})},
      {R"({"t":"DataPortableService","c":["Pong",null]})", ps({portable::Pong{}})},
      {R"({"t":"DataPortableService","c":{"t":"Key","c":[0,255]}})", ps({portable::Key{{0, 255}}})},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"s",4294967295,true,false]}})",
       ps({portable::Mouse{{{1}, -1, "s", 4294967295u, true, false}}})},
      {R"({"c":[0,null],"t":"DataPortableService"})", ps({portable::Ping{}})},
      {R"({"c":{"t":{"Ping":{}}},"t":"DataPortableService"})", ps({portable::Ping{}})},
      {R"({"t":"SwitchSidesUuid","c":["a","b",{"Check":null},true]})",
       Data{data::SwitchSidesUuid{"a", "b", SwitchUuidAction::Check, true}}},
      {R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})",
       Data{data::SwitchSidesUuid{"a", "b", SwitchUuidAction::Consume, std::nullopt}}},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})",
       pms(1, PrivacyModeState::OffByPeer, "x")},
      {R"({"t":"PrivacyModeState","c":[1,["OffByPeer",null],"x"]})",
       pms(1, PrivacyModeState::OffByPeer, "x")},
      {R"({"c":[1,[2,null],"x"],"t":"PrivacyModeState"})", pms(1, PrivacyModeState::OffUnknown, "x")},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3,4,"s"]}]})",
       Data{data::Whiteboard{"w", {custom_event::Cursor{1.0f, 2.0f, 3, 4, "s"}}}}},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"text":"s","btns":-4,"z":0,"argb":3,"y":-2.5,"x":1e2}}]})",
       Data{data::Whiteboard{"w", {custom_event::Cursor{100.0f, -2.5f, 3, -4, "s"}}}}},
      {R"({"t":"Whiteboard","c":["w",{"t":"Exit"}]})", Data{data::Whiteboard{"w", {custom_event::Exit{}}}}},
      {R"({"t":"TrustedDeviceManagement","c":"List"})", tdm({trusted_device::List{}})},
      {R"({"t":"TrustedDeviceManagement","c":{"List":null}})", tdm({trusted_device::List{}})},
      {R"({"c":{"List":{}},"t":"TrustedDeviceManagement"})", tdm({trusted_device::List{}})},
      {R"({"t":"TrustedDeviceManagement","c":{"Renew":[]}})", tdm({trusted_device::Renew{}})},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":[)" + id_text + "," + id_text + "]}}",
       tdm({trusted_device::Remove{{id, id}}})},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done"}})", tdr(TrustedDeviceReply{trusted_device::Done{}})},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Done":null}}})",
       tdr(TrustedDeviceReply{trusted_device::Done{}})},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Devices":"{\"devices\":[]}"}}})",
       tdr(TrustedDeviceReply{trusted_device::Devices{R"({"devices":[]})"}})},
      {R"({"t":"TrustedDeviceResponse","c":{"Err":"x"}})", tdr(std::unexpected(std::string("x")))},
  });
  // Cuts at the last comma and closes the array again, which drops 31 and leaves 31 numbers, one
  // too few.
  std::string short_id = id_text.substr(0, id_text.rfind(','))  + "]";
  // Drops the closing bracket and adds 32, giving 33 numbers. 32 is itself a valid byte, so the
  // length is the one thing wrong.
  std::string long_id = id_text.substr(0, id_text.size() - 1) + ",32]";
  // A tuple must have its exact length: five or seven parts for the portable Mouse are refused. A
  // cursor without its text is MissingField as an object but InvalidLength as an array. A null
  // coordinate is InvalidType, although the writer prints null for an infinite one, so such a
  // cursor does not read back. Remove needs a list, and neither the bare name nor null stands for
  // an empty one.
  expect_refuses({
      {R"({"t":"DataPortableService","c":{"t":"AuthResult"}})", ErrorKind::MissingField},
      {R"({"t":"DataPortableService","c":["Pong"]})", ErrorKind::InvalidLength},
      {R"({"t":"DataPortableService","c":["Pong",null,null]})", std::nullopt},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"s",4294967295,true]}})",
       ErrorKind::InvalidLength},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"s",4294967295,true,false,1]}})",
       std::nullopt},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"s",-1,true,false]}})",
       ErrorKind::InvalidValue},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"s",4294967296,true,false]}})",
       ErrorKind::InvalidValue},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"s",1,1,false]}})",
       ErrorKind::InvalidType},
      {R"({"t":"DataPortableService","c":{"t":"Key","c":[256]}})", ErrorKind::InvalidValue},
      {R"({"t":"DataPortableService","c":{"t":"Key","c":["00"]}})", ErrorKind::InvalidType},
      {R"({"t":"DataPortableService","c":[0,null]})", ErrorKind::InvalidType},
      {R"({"t":"DataPortableService","c":{"t":{"Ping":{}}}})", std::nullopt},
      {R"({"t":"SwitchSidesUuid","c":["a","b","Consume"]})", ErrorKind::InvalidLength},
      {R"({"t":"SwitchSidesUuid","c":["a","b","check",null]})", ErrorKind::UnknownVariant},
      {R"({"t":"PrivacyModeState","c":[1,"OffByPeer","x"]})", ErrorKind::InvalidType},
      {R"({"t":"PrivacyModeState","c":[2147483648,{"t":"OffUnknown"},""]})", ErrorKind::InvalidValue},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor"}]})", ErrorKind::MissingField},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":4}}]})",
       ErrorKind::MissingField},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":null,"y":2,"argb":3,"btns":4,"text":""}}]})",
       ErrorKind::InvalidType},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":2,"argb":1.5,"btns":4,"text":""}}]})",
       ErrorKind::InvalidType},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3,4]}]})", ErrorKind::InvalidLength},
      {R"({"t":"TrustedDeviceManagement","c":"Remove"})", ErrorKind::InvalidType},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":null}})", ErrorKind::InvalidType},
      {R"({"t":"TrustedDeviceManagement","c":{}})", std::nullopt},
      {R"({"t":"TrustedDeviceManagement","c":{"List":null,"Clear":null}})", std::nullopt},
      {R"({"t":"TrustedDeviceManagement","c":{"List":{}}})", ErrorKind::InvalidType},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":[)" + short_id + "]}}", ErrorKind::InvalidLength},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":[)" + long_id + "]}}", std::nullopt},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Devices"}})", ErrorKind::InvalidType},
      {R"({"t":"TrustedDeviceResponse","c":"Ok"})", ErrorKind::InvalidType},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done","Err":"x"}})", std::nullopt},
  });
  // 1e40 is beyond float: the cursor takes infinity.
  auto inf = read_data_message(
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1e40,"y":-1e400,"argb":3,"btns":4,"text":""}}]})");
  // The statements below dereference the result, so the test has to stop here if the text was
  // refused.
  ASSERT_TRUE(inf) << inf.error().text();
  // get returns a null pointer for another alternative, so the dereference relies on the text
  // naming Whiteboard; std::get throws if the event is not a Cursor. The reference points into inf
  // and is valid only as long as inf is.
  const auto& cursor = std::get<custom_event::Cursor>(inf->get<data::Whiteboard>()->event.value);
  EXPECT_TRUE(std::isinf(cursor.x) && cursor.x > 0);
  // -1e400 is beyond double as well as float, while 1e40 fits a double and overflows only when
  // narrowed. Both routes must end in infinity with the sign kept.
  EXPECT_TRUE(std::isinf(cursor.y) && cursor.y < 0);
}

// Compares the writer's output with fixed texts, so member order, the absence of spaces, number
// format and escaping are all part of the contract. A round trip would miss a change made to
// reader and writer alike.
TEST(DataWriter, ExamplesByteForByte) {
  config::Config c;
  // Parentheses matter: they make 64 bytes of value 1, where braces would make a list of the two
  // bytes 64 and 1. A constant fill lets nums() produce the matching text.
  c.key_pair.secret_key = Bytes(64, 1);
  c.key_pair.public_key = Bytes(32, 2);
  c.key_confirmed = true;
  config::Config2 c2;
  // Three members are set and the others stay at their defaults. The expected text still shows the
  // empty strings and a null socks, but has no trusted_devices_v2, which is unset here.
  c2.nat_type = 1;
  c2.serial = 3;
  // A single entry keeps the expected text independent of the order in which a map with several
  // entries would be written.
  c2.options = {{"allow-auto-update", "Y"}};
  // Writes n copies of v as a JSON array, with a comma before each number but the first: nums(3,
  // 1) gives [1,1,1].
  auto nums = [](int n, int v) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s.append(i ? "," : "").append(std::to_string(v));
    return s + "]";
  };
  RecordId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  std::string id_text = "[0";
  for (int i = 1; i < 32; ++i) id_text.append(",").append(std::to_string(i));
  id_text += "]";
  // The reverse of an accepted-text row: here the message is the input and the text is the
  // expected result.
  struct Example {
    Data message;
    std::string text;
  };
  // Ping is a unit and has no "c", while ConnCount holds an absent optional and writes null.
  // FileBlockFromCM is given three bytes that must not appear. Floats keep a fraction and use the
  // shortest form for their own width, so 3 is 3.0 and 0.1f is 0.1, not the longer digits of its
  // double value; infinity becomes null. Control characters are escaped, but the slash, byte 7F
  // and UTF-8 letters pass unchanged.
  std::vector<Example> examples = {
      {Data{data::Close{}}, R"({"t":"Close"})"},
      {Data{data::NatType{2}}, R"({"t":"NatType","c":2})"},
      {Data{data::NatType{}}, R"({"t":"NatType","c":null})"},
      {Data{data::Config{"id", std::nullopt}}, R"({"t":"Config","c":["id",null]})"},
      {Data{data::Config{"salt", std::nullopt}}, R"({"t":"Config","c":["salt",null]})"},
      {Data{data::SyncConfig{}}, R"({"t":"SyncConfig","c":null})"},
      {Data{data::OnlineStatus{std::pair<std::int64_t, bool>{35, true}}},
       R"({"t":"OnlineStatus","c":[35,true]})"},
      {Data{data::ConfirmedKey{std::pair{Bytes(64, 1), Bytes(32, 2)}}},
       R"({"t":"ConfirmedKey","c":[)" + nums(64, 1) + "," + nums(32, 2) + "]}"},
      {Data{data::FS{{fs::ReadDir{"/", false}}}},
       R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":false}}})"},
      {Data{data::FS{{fs::ReadDir{"/Users", false}}}},
       R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/Users","include_hidden":false}}})"},
      {Data{data::FS{{fs::NewWrite{"/tmp", 7, 0, {{"a", 12}, {"b", 0}}, true, 12, 3}}}},
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/tmp","id":7,"file_num":0,"files":[["a",12],["b",0]],"overwrite_detection":true,"total_size":12,"conn_id":3}}})"},
      {Data{data::FS{{fs::NewWrite{"/tmp/in", 3, 0, {{"a.txt", 12}, {"b/c.bin", 4096}}, true, 4108, 9}}}},
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/tmp/in","id":3,"file_num":0,"files":[["a.txt",12],["b/c.bin",4096]],"overwrite_detection":true,"total_size":4108,"conn_id":9}}})"},
      {Data{data::FS{{fs::WriteBlock{7, 0, {104, 105}, false}}}},
       R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":[104,105],"compressed":false}}})"},
      {Data{data::FS{{fs::SendConfirm{{8, 1}}}}}, R"({"t":"FS","c":{"t":"SendConfirm","c":[8,1]}})"},
      {Data{data::FS{{fs::CheckDigest{3, 1, 4096, 1700000000, false, true}}}},
       R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":3,"file_num":1,"file_size":4096,"last_modified":1700000000,"is_upload":false,"is_resume":true}}})"},
      {Data{data::Keyboard{{keyboard::KeyDown{InputKey::named(InputKeyKind::Shift)}}}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})"},
      {Data{data::Keyboard{{keyboard::Sequence{"abc"}}}}, R"({"t":"Keyboard","c":{"t":"Sequence","c":"abc"}})"},
      {Data{data::Keyboard{{keyboard::KeyClick{InputKey::character(U'a')}}}},
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})"},
      {Data{data::Keyboard{{keyboard::KeyClick{InputKey::character(U'\u00e9')}}}},
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"é"}}})"},
      {Data{data::Keyboard{{keyboard::KeyUp{InputKey::raw_code(53)}}}},
       R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":53}}})"},
      {Data{data::KeyboardResponse{{keyboard_response::GetKeyState{true}}}},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
      {Data{data::Mouse{{mouse::MoveTo{640, -12}}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[640,-12]}})"},
      {Data{data::Mouse{{mouse::MoveTo{100, -20}}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,-20]}})"},
      {Data{data::Mouse{{mouse::Click{PointerButton::Left}}}}, R"({"t":"Mouse","c":{"t":"Click","c":"Left"}})"},
      {Data{data::Mouse{{mouse::Down{PointerButton::Left}}}}, R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {Data{data::Mouse{{mouse::ScrollY{-3}}}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})"},
      {Data{data::Mouse{{mouse::Refresh{}}}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {Data{data::Control{{control::Resolution{0, 799, 0, 599}}}},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":799,"miny":0,"maxy":599}}})"},
      {Data{data::Control{{control::Resolution{0, 1919, 0, 1079}}}},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}})"},
      {Data{data::PrivacyModeState{1, PrivacyModeState::OffSucceeded, ""}},
       R"({"t":"PrivacyModeState","c":[1,{"t":"OffSucceeded"},""]})"},
      {Data{data::PrivacyModeState{7, PrivacyModeState::OffByPeer, "x"}},
       R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"x"]})"},
      {Data{data::SwitchSidesUuid{"a", "b", SwitchUuidAction::Consume, std::nullopt}},
       R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"},
      {Data{data::SwitchSidesUuid{"a", "b", SwitchUuidAction::Check, std::nullopt}},
       R"({"t":"SwitchSidesUuid","c":["a","b","Check",null]})"},
      {Data{data::Whiteboard{"1", {custom_event::Cursor{10.5f, 3.0f, 4278190335u, 1, ""}}}},
       R"({"t":"Whiteboard","c":["1",{"t":"Cursor","c":{"x":10.5,"y":3.0,"argb":4278190335,"btns":1,"text":""}}]})"},
      {Data{data::Whiteboard{"w", {custom_event::Cursor{10.5f, 2.25f, 4278190080u, 1, "a"}}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":10.5,"y":2.25,"argb":4278190080,"btns":1,"text":"a"}}]})"},
      {Data{data::Whiteboard{"w", {custom_event::Clear{}}}}, R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})"},
      {Data{data::Whiteboard{"w", {custom_event::Cursor{std::numeric_limits<float>::infinity(), 0.1f, 0, 0, ""}}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":null,"y":0.1,"argb":0,"btns":0,"text":""}}]})"},
      {Data{data::DataPortableService{{portable::Ping{}}}}, R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
      {Data{data::DataPortableService{{portable::ConnCount{}}}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {Data{data::TrustedDeviceManagement{{trusted_device::List{}}}},
       R"({"t":"TrustedDeviceManagement","c":"List"})"},
      {Data{data::TrustedDeviceManagement{{trusted_device::Remove{{id}}}}},
       R"({"t":"TrustedDeviceManagement","c":{"Remove":[)" + id_text + "]}}"},
      {Data{data::TrustedDeviceResponse{TrustedDeviceReply{trusted_device::Done{}}}},
       R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done"}})"},
      {Data{data::TrustedDeviceResponse{TrustedDeviceReply{trusted_device::Devices{"[]"}}}},
       R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Devices":"[]"}}})"},
      {Data{data::TrustedDeviceResponse{std::unexpected(std::string("no"))}},
       R"({"t":"TrustedDeviceResponse","c":{"Err":"no"}})"},
      {Data{data::ChatMessage{"hi"}}, R"({"t":"ChatMessage","c":{"text":"hi"}})"},
      {Data{data::FileReadDone{1, 0, 7}}, R"({"t":"FileReadDone","c":{"id":1,"file_num":0,"conn_id":7}})"},
      {Data{data::FileBlockFromCM{1, 0, false, 7, {1, 2, 3}}},
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false,"conn_id":7}})"},
      {Data{data::ReadJobInitResult{1, 0, false, 7, BytesResult{Bytes{1, 2, 3}}}},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":0,"include_hidden":false,"conn_id":7,"result":{"Ok":[1,2,3]}}})"},
      {Data{data::AllFilesResult{1, 7, "/", BytesResult{std::unexpected(std::string("text"))}}},
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":7,"path":"/","result":{"Err":"text"}}})"},
      {Data{data::Socks{config::Socks5Server{}}},
       R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
      {Data{data::Socks{}}, R"({"t":"Socks","c":null})"},
      {Data{data::Theme{"a\"b\\c\b\f\n\r\t\x01\x1f/\xc3\xa9\x7f"}},
       "{\"t\":\"Theme\",\"c\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9\x7f\"}"},
      {Data{data::SyncConfig{std::pair{c, c2}}},
       R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[)" + nums(64, 1) +
           "," + nums(32, 2) +
           R"(],"key_confirmed":true,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":1,"serial":3,"unlock_pin":"","socks":null,"options":{"allow-auto-update":"Y"}}]})"},
  };
  // Both writing functions are run on each example, so the one that returns a string and the one
  // that appends must give the same bytes.
  for (const auto& e : examples) {
    EXPECT_EQ(write_data_message(e.message), e.text);
    // Starting from a string that is not empty shows that the appending form keeps what is already
    // in the buffer and adds no separator; a writer that cleared it first would lose the prefix.
    std::string appended = "prefix";
    write_data_message(e.message, appended);
    EXPECT_EQ(appended, "prefix" + e.text);
  }
}

}  // namespace
}  // namespace zvk_common::ipc_data
