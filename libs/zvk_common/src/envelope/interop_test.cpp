// Holds the codec against a second, independent implementation: the Python
// Protocol Buffers runtime reading a .proto written from the message tables
// (tests/tools/envelope_codec_peer.py). Both speak the line protocol of the
// envelope_codec tool. Where plain Protocol Buffers and this system's rules
// agree, the two give the same bytes and values; where they differ, the tool
// must show this system's rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "libs/testing/needs.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/envelope/tables.h"

extern char** environ;

namespace zvk_common::envelope {
namespace {

using namespace detail;
using Json = nlohmann::ordered_json;

const char* kPython = "/usr/bin/python3";
const char* kProtoc = "/usr/bin/protoc";

// Runs a program with the lines on its standard input; its output lines, or
// nothing when it could not run or did not exit with 0.
std::optional<std::vector<std::string>> run_lines(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& lines, bool report_failure = true) {
  zvk_testing::TempDir dir;
  std::string in = dir / "in", out = dir / "out", err = dir / "err";
  {
    std::ofstream f(in);
    for (const auto& l : lines) f << l << '\n';
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (report_failure) ADD_FAILURE() << argv[0] << " failed: " << zvk_testing::read_file(err);
    return std::nullopt;
  }
  std::vector<std::string> result;
  std::istringstream s(zvk_testing::read_file(out));
  for (std::string l; std::getline(s, l);) result.push_back(l);
  return result;
}

// A value that is not the default for every field, empty elements in every
// repeated field, unknown fields in every message; `member` picks the one-of
// member that is set.
Json sample(const MessageInfo& info, int member, int& n) {
  Json out = Json::object();
  auto value = [&](const FieldInfo& f, bool empty) -> Json {
    ++n;
    switch (f.kind) {
      case Kind::Int32: return n % 2 ? -n : n * 100000;
      case Kind::Uint32: return 0xFFFFFFF0u + static_cast<std::uint32_t>(n % 16);
      case Kind::Int64: return -(std::int64_t{1} << 40) - n;
      case Kind::Bool: return true;
      case Kind::Text: return empty ? std::string() : "t\xC3\xA9xt\n\"" + std::to_string(n);
      case Kind::Bytes: return empty ? std::string() : "00ff" + std::to_string(10 + n % 90);
      case Kind::Message: return empty ? Json::object() : sample(*f.nested, member, n);
    }
    return nullptr;
  };
  int one_of_seen = 0;
  for (const FieldInfo& f : info.fields) {
    if (f.card == Card::Repeated) {
      out[f.name] = Json::array({value(f, true), value(f, false)});
    } else if (f.card == Card::Present && f.kind != Kind::Message) {
      if (one_of_seen++ == member) out[f.name] = value(f, false);
    } else {
      out[f.name] = value(f, false);
    }
  }
  out["unknown"] =
      Json::array({Json{{"field", 30}, {"wire", 0}, {"value", 18446744073709551615ull}},
                   Json{{"field", 31}, {"wire", 2}, {"data", "c328"}}, Json{{"field", 29}, {"wire", 5}, {"value", 7}},
                   Json{{"field", 28}, {"wire", 1}, {"value", 1}}});
  return out;
}

std::string normalised(const std::string& line) { return line.rfind("error:", 0) == 0 ? "error" : line; }

class EnvelopeInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = zvk_testing::binary_dir() + "/tests/envelope_codec";
    ASSERT_EQ(::access(tool_.c_str(), X_OK), 0) << "the envelope_codec tool is not built: " << tool_;
    std::string why;
    if (::access(kPython, X_OK) != 0)
      why = std::string(kPython) + " is missing";
    else if (::access(kProtoc, X_OK) != 0)
      why = std::string(kProtoc) + " is missing (protobuf-compiler)";
    else if (!run_lines({kPython, "-c", "import google.protobuf"}, {}, false))
      why = "python3-protobuf is missing";
    ZVK_REQUIRE(why.empty(), "the interop peer cannot run: " + why);
  }

  std::vector<std::string> tool(const std::vector<std::string>& lines) {
    auto r = run_lines({tool_}, lines);
    EXPECT_TRUE(r) << "the tool did not run";
    EXPECT_EQ(r ? r->size() : 0, lines.size());
    return r.value_or(std::vector<std::string>(lines.size()));
  }

  std::vector<std::string> peer(const std::vector<std::string>& lines) {
    std::string source = zvk_testing::source_dir() + "/tests/tools/";
    auto r = run_lines({kPython, source + "envelope_codec_peer.py", kProtoc, source + "envelope_codec.proto"}, lines);
    EXPECT_TRUE(r) << "the peer did not run";
    EXPECT_EQ(r ? r->size() : 0, lines.size());
    return r.value_or(std::vector<std::string>(lines.size()));
  }

  std::string tool_;
};

std::vector<std::string> prefixed(const char* command, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(std::string(command) + " " + a);
  return out;
}

TEST_F(EnvelopeInteropTest, EveryVariantFullySetGivesTheSameBytesAndValues) {
  std::vector<std::string> samples;
  std::vector<bool> one_of_last;  // messages whose one-of goes after higher-numbered fields
  for (const FieldInfo& v : message_info<ServerEnvelope>.fields) {
    for (int member = 0; member < 2; ++member) {
      int n = 0;
      Json envelope = {{v.name, sample(*v.nested, member, n)}};
      envelope["unknown"] = Json::array({Json{{"field", 3}, {"wire", 0}, {"value", 1}}});
      samples.push_back(envelope.dump());
      one_of_last.push_back(std::string(v.name) == "EnvelopeItem11" || std::string(v.name) == "EnvelopeItem19");
    }
  }
  auto ours = tool(prefixed("encode", samples));
  auto theirs = peer(prefixed("encode", samples));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    ASSERT_EQ(ours[i].rfind("error", 0), std::string::npos) << ours[i];
    ASSERT_EQ(theirs[i].rfind("error", 0), std::string::npos) << theirs[i];
    // Plain Protocol Buffers writes a one-of member in field-number order;
    // this system writes it after all other fields.
    if (one_of_last[i])
      EXPECT_NE(ours[i], theirs[i]);
    else
      EXPECT_EQ(ours[i], theirs[i]);
  }
  // Each reads back what either wrote.
  auto ours_of_ours = tool(prefixed("decode", ours));
  auto theirs_of_ours = peer(prefixed("decode", ours));
  auto ours_of_theirs = tool(prefixed("decode", theirs));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    EXPECT_EQ(ours_of_ours[i], samples[i]);
    EXPECT_EQ(theirs_of_ours[i], samples[i]);
    EXPECT_EQ(ours_of_theirs[i], samples[i]);
  }
}

TEST_F(EnvelopeInteropTest, FramesWhereBothReadersAgree) {
  std::vector<std::string> frames = {
      "",                                   // empty envelope
      "a2010208 03",                        // serial 3
      "a20100",                             // serial 0
      "a2010b08ffffffffffffffffff01",       // serial -1
      "aa010608c0b8021200",                 // port 40000, empty text_list
      "aa010408c0b802",                     // port 40000
      "da0100",                             // empty request
      "aa01020805ca01030a0141",             // field 21 then 25
      "3005",                               // field 6 as a varint
      "0801",                               // field 1 only
      "f2010178",                           // field 30 only
      "1101020304050607081d01020304",       // fixed-width unknowns
      "da01042202c328",                     // C3 28 in bytes
      "da0104 0a02c328",                    // C3 28 in text: both reject
      "ca01050a000a0101",                   // an empty key
      "ca0105 20070a0141",                  // unknown before a known field
      "5a0428073001",                       // item 11, 5 then 6
      "3a0408051001",                       // item 7 with a field 1
      "4a024200",                           // item 9, field 8 with 0
      "62050d22 0b08ffffffffffffffffff01",  // a cut nested message: both reject
      "620d220b08ffffffffffffffffff01",     // wrapped int64 -1
      "a2010508 03",                        // variant past the frame's end: both reject
      "08ffffffffffffffffffff01",           // 11-byte varint: both reject
      "0a050102",                           // unknown value past the frame: both reject
      "9a01024001",                         // item 19, field 8 unknown
      "ba0104120012 00",                    // item 23, empty texts
      "a201020000",                         // field 0 inside a variant: both reject
  };
  for (auto& f : frames) std::erase(f, ' ');
  auto ours = tool(prefixed("decode", frames));
  auto theirs = peer(prefixed("decode", frames));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    EXPECT_EQ(normalised(ours[i]), normalised(theirs[i]));
  }
}

TEST_F(EnvelopeInteropTest, FramesWhereThisSystemsRulesDiffer) {
  struct Case {
    const char* what;
    const char* frame;
    const char* ours;
  };
  Case cases[] = {
      {"a repeated variant replaces", "ca01030a0141ca01021007", R"({"LinkKeyBundle":{"version":7}})"},
      {"a repeated nested message replaces", "aa01081202080112021200",
       R"({"NatCheckReply":{"text_list":{"texts":[""]}}})"},
      {"a repeated wrapper replaces", "4a06420208054200", R"({"EnvelopeItem9":{"f8":{}}})"},
      {"an int32 above its range", "aa0106088080808008", "error: int32 value out of range"},
      {"an int32 below its range", "aa010b08ffffffffefffffffff01", "error: int32 value out of range"},
      {"a uint32 above 32 bits", "ca0106108080808010", "error: uint32 value out of range"},
      {"a varint beyond 64 bits", "08ffffffffffffffffff02", "error: varint longer than 10 bytes or beyond 64 bits"},
      {"field 0", "00", "error: incorrect tag"},
      {"a stray end of group", "0c", "error: unexpected wire type"},
      {"a group is dropped", "0b0b0c0c", "{}"},
      {"a group inside a variant is dropped", "a201040b0c0803", R"({"NatCheckQuery":{"serial":3}})"},
      // A group still open at its message's end is not among the failures.
      {"an unterminated group ends with its message", "a20103080313", R"({"NatCheckQuery":{"serial":3}})"},
  };
  std::vector<std::string> frames;
  for (const auto& c : cases) frames.push_back(c.frame);
  auto ours = tool(prefixed("decode", frames));
  auto theirs = peer(prefixed("decode", frames));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(ours[i], cases[i].ours);
    EXPECT_NE(normalised(theirs[i]), normalised(ours[i])) << "plain Protocol Buffers agrees: " << theirs[i];
  }
}

}  // namespace
}  // namespace zvk_common::envelope
