#include "libs/zvk_common/src/webrtc/setup/endpoint.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/setup/ice_servers.h"

namespace zvk_common::webrtc {
namespace {

std::string base64(std::string_view text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string unbase64(std::string_view endpoint) {
  auto d = decode_webrtc_endpoint(endpoint);
  EXPECT_TRUE(d) << d.error().message;
  return d ? *d : std::string();
}

const char* kOffer =
    "v=0\n"
    "o=- 1 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host\n"
    "a=fingerprint:sha-256 AB:CD\n"
    "\n"
    "a=end-of-candidates\n"
    "a=sctp-port:5000";

TEST(WebRtcEndpoint, EncodesWithoutCandidatesWithCrLfAndThePolicyFirst) {
  auto endpoint = encode_webrtc_endpoint({stack::SdpType::Offer, kOffer}, false);
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(endpoint->starts_with("webrtc://"));
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=fingerprint:sha-256 AB:CD\r\n\r\na=sctp-port:5000\r\n";
  EXPECT_EQ(unbase64(*endpoint), R"({"ice_policy":"all","sdp":")" +
                                     std::string("v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
                                                 "a=group:BUNDLE 0\\r\\nm=application 9 UDP/DTLS/SCTP "
                                                 "webrtc-datachannel\\r\\nc=IN IP4 0.0.0.0\\r\\n"
                                                 "a=fingerprint:sha-256 AB:CD\\r\\n\\r\\na=sctp-port:5000\\r\\n") +
                                     R"(","type":"offer"})");
  // Round trip: the reader ignores ice_policy and gives back the rewritten SDP.
  auto read = read_session_description_json(unbase64(*endpoint));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->type, stack::SdpType::Offer);
  EXPECT_EQ(read->sdp, sdp);
  EXPECT_EQ(rewrite_endpoint_sdp(sdp), sdp);

  auto relay = encode_webrtc_endpoint({stack::SdpType::Answer, "v=0\r\n"}, true);
  ASSERT_TRUE(relay);
  EXPECT_EQ(unbase64(*relay), R"({"sdp":"v=0\r\n","type":"answer"})");
}

TEST(WebRtcEndpoint, DecoderCases) {
  struct Case {
    std::string text;
    std::string result;  // the JSON, or the error
    bool ok;
  } cases[] = {
      {"webrtc://", "", true},
      {"webrtc://" + base64("{}"), "{}", true},
      {"WEBRTC://" + base64("{}"), "Invalid WebRTC endpoint format", false},
      {"webrtc:/" + base64("{}"), "Invalid WebRTC endpoint format", false},
      {"webrtc:/", "Invalid WebRTC endpoint format", false},
      {"", "Invalid WebRTC endpoint format", false},
      {"webrtc://e30", "Failed to decode Base64 SDP", false},     // "=" missing
      {"webrtc://e31=", "Failed to decode Base64 SDP", false},    // unused bits set
      {"webrtc://e30= ", "Failed to decode Base64 SDP", false},
      {"webrtc://" + base64("\xff\xfe"), "Failed to convert decoded bytes to UTF-8", false},
  };
  for (const auto& c : cases) {
    auto d = decode_webrtc_endpoint(c.text);
    if (c.ok) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().message;
      EXPECT_EQ(*d, c.result) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().message, c.result) << c.text;
      EXPECT_EQ(d.error().kind, IoKind::InvalidInput);
    }
  }
}

TEST(WebRtcEndpoint, SessionDescriptionJson) {
  auto ok = read_session_description_json(R"( {"x":[1,{"y":2}],"sdp":"v=0","type":"answer"} )");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->type, stack::SdpType::Answer);
  auto array = read_session_description_json(R"(["pranswer","v=0"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->type, stack::SdpType::Pranswer);
  for (const char* bad : {R"({"sdp":"v=0"})", R"({"type":"offer"})", R"({"type":"offer","sdp":"a","sdp":"b"})",
                          R"({"type":"Offer","sdp":"a"})", R"({"type":"offer","sdp":"a"} x)", R"(["offer"])",
                          R"("offer")", ""}) {
    auto r = read_session_description_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().message.empty());
  }
  auto unknown = read_session_description_json(R"({"type":"Offer","sdp":"a"})");
  EXPECT_NE(unknown.error().message.find("unknown variant `Offer`"), std::string::npos) << unknown.error().message;
  auto duplicate = read_session_description_json(R"({"type":"offer","sdp":"a","sdp":"b"})");
  EXPECT_NE(duplicate.error().message.find("duplicate field `sdp`"), std::string::npos);
}

TEST(WebRtcEndpoint, FingerprintAtSessionLevelOrInAnApplicationSection) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\n";
  EXPECT_EQ(*sdp_fingerprint(head + "a=fingerprint:sha-256 AA\r\n" + app + "a=fingerprint:sha-256 BB\r\n"),
            "sha-256 AA");
  EXPECT_EQ(*sdp_fingerprint(head + app + "a=fingerprint:sha-256 BB\r\n"), "sha-256 BB");
  EXPECT_EQ(*sdp_fingerprint(head + audio + "a=fingerprint:sha-256 CC\r\n" + app + "a=fingerprint:sha-256 DD\r\n"),
            "sha-256 DD");
  // A session-level attribute without a value ends the session-level walk.
  EXPECT_EQ(*sdp_fingerprint(head + "a=fingerprint\r\na=fingerprint:sha-256 EE\r\n" + app +
                             "a=fingerprint:sha-256 FF\r\n"),
            "sha-256 FF");
  auto only_audio = sdp_fingerprint(head + audio + "a=fingerprint:sha-256 CC\r\n");
  ASSERT_FALSE(only_audio);
  EXPECT_EQ(only_audio.error().message, "SDP fingerprint attribute not found");
  auto unparsable = sdp_fingerprint("x=1\r\n");
  ASSERT_FALSE(unparsable);
  EXPECT_NE(unparsable.error().message.find("SDP line 1"), std::string::npos) << unparsable.error().message;
}

struct IceCase {
  std::string option;
  std::vector<stack::IceServer> expected;  // without the built-in entry
  bool builtin_first;
  std::string warning;
};

TEST(IceServers, FromTheOption) {
  const auto& b = builtin_stun_servers();
  const stack::IceServer builtin{{b.begin(), b.end()}, {}, {}};
  const IceCase cases[] = {
      {"", {}, true, ""},
      {"turn://u:p@t.example", {{{"turn:t.example:3478"}, "u", "p"}}, true, ""},
      {"turn:t.example:3478", {}, true,
       "Ignoring TURN server without credentials: turn:t.example:3478 (use turn://user:pass@host:port)"},
      {"turns://u:@t.example:5349", {}, true,
       "Ignoring TURN server without credentials: turns:t.example:5349 (use turns://user:pass@host:port)"},
      {"stun:2001:db8::1", {}, true, "Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"},
      {"stun:[2001:db8::1]:5000", {{{"stun:[2001:db8::1]:5000"}, "", ""}}, false, ""},
      {"stun:[2001:db8::1]:99999", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, false, ""},
      {"stun:[2001:db8::1]", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, false, ""},
      {"stun:[2001:db8::1", {}, true, ""},
      {"stun:h.example:abc", {}, true, "Ignoring ICE server h.example:abc: invalid port"},
      {"stun:h.example", {{{"stun:h.example:3478"}, "", ""}}, false, ""},
      {"stun:h.example:+99", {{{"stun:h.example:99"}, "", ""}}, false, ""},
      {" stun:h.example:1?x , http://x", {{{"stun:h.example:1"}, "", ""}}, false, ""},
      {"\xE2\x80\x83stun:h.example:2#f\xC2\xA0", {{{"stun:h.example:2"}, "", ""}}, false, ""},
      {"STUN:h.example:3,,turn://a%20b:c%FF@[2001:db8::2]:9",
       {{{"stun:h.example:3"}, "", ""}, {{"turn:[2001:db8::2]:9"}, "a b", "c\xEF\xBF\xBD"}}, false, ""},
      {"stuns://s.example", {{{"stuns:s.example:3478"}, "", ""}}, false, ""},
      {"stun://", {}, true, ""},
      {"not a url,mailto:x", {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    log::Capture capture;
    auto got = ice_servers_from_config(c.option);
    std::vector<stack::IceServer> expected = c.expected;
    if (c.builtin_first) expected.insert(expected.begin(), builtin);
    EXPECT_EQ(got, expected);
    if (!c.warning.empty()) {
      EXPECT_EQ(capture.count(c.warning), 1u);
    } else {
      for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
    }
  }
  for (const auto& s : b) EXPECT_TRUE(s.starts_with("stun:")) << s;
}

}  // namespace
}  // namespace zvk_common::webrtc
