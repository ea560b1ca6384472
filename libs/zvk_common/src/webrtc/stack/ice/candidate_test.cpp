/*
 * Tests that the text form of ICE candidates and their priorities agree in both directions. The
 * first test builds candidates field by field, compares priority and text with fixed values, then
 * parses the texts back. The second feeds the parser lines as a remote peer might send them, and
 * compares the exact error message of those that must be refused.
 */
#include "libs/zvk_common/src/webrtc/stack/ice/candidate.h"

#include <gtest/gtest.h>

namespace zvk_common::webrtc::stack::ice {
namespace {

Endpoint ep(const char* a, unsigned short port) { return Endpoint(boost::asio::ip::make_address(a), port); }

TEST(IceCandidate, TextsOfEachType) {
  // Priority worked through: 126 * 2^24 = 2113929216, plus 65535 * 2^8 = 16776960, plus 256 - 1 =
  // 255, gives 2130706431.
  Candidate host{"1", 1, candidate_priority(CandidateType::Host, 65535), ep("127.0.0.2", 5000), CandidateType::Host, {}};
  EXPECT_EQ(host.priority, 2130706431u);
  EXPECT_EQ(host.to_string(), "1 1 udp 2130706431 127.0.0.2 5000 typ host");
  Candidate srflx{"2", 1, candidate_priority(CandidateType::ServerReflexive, 65535), ep("203.0.113.5", 6000),
                  CandidateType::ServerReflexive, ep("127.0.0.2", 5000)};
  EXPECT_EQ(srflx.priority, 1694498815u);
  EXPECT_EQ(srflx.to_string(), "2 1 udp 1694498815 203.0.113.5 6000 typ srflx raddr 127.0.0.2 rport 5000");
  // With type preference 0 only the lower 24 bits remain: 16776960 + 255 = 16777215. The IPv6
  // addresses must be written without brackets, as the port is a field of its own.
  Candidate relay{"3", 1, candidate_priority(CandidateType::Relay, 65535), ep("2001:db8::1", 50000),
                  CandidateType::Relay, ep("2001:db8::1", 5001)};
  EXPECT_EQ(relay.priority, 16777215u);
  EXPECT_EQ(relay.to_string(), "3 1 udp 16777215 2001:db8::1 50000 typ relay raddr 2001:db8::1 rport 5001");
  // Local preference 0 leaves the type part and the 255 of component 1, so a slip in either shift
  // shows up here.
  EXPECT_EQ(candidate_priority(CandidateType::PeerReflexive, 0), (110u << 24) + 255u);
  // Equality is the defaulted comparison of all fields, so a related address lost on the way
  // through the text would fail the round trip.
  for (const auto& c : {host, srflx, relay}) EXPECT_EQ(parse_candidate(c.to_string()).value(), c);
}

TEST(IceCandidate, RemoteTexts) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
    bool mdns = false;
  } cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.5 46154 typ srflx raddr 10.0.0.1 rport 46154 generation 0 "
       "ufrag EsAw network-cost 999", nullptr},
      {"a=candidate:1 1 UDP 2130706431 2001:db8::1 9 typ host", nullptr},
      {"1 1 udp 2130706431 10.0.0.1 9 typ host tcptype passive", nullptr},
      {"1 1 tcp 2130706431 10.0.0.1 9 typ host tcptype passive", "invalid ICE candidate: transport tcp is not supported"},
      {"1 1 udp 2130706431 0f4a8c1e-3f.local 9 typ host", "invalid ICE candidate: mDNS name 0f4a8c1e-3f.local is not resolved", true},
      {"1 1 udp 99999999999 10.0.0.1 9 typ host", "invalid ICE candidate: bad priority 99999999999"},
      {"1 1 udp 4294967296 10.0.0.1 9 typ host", "invalid ICE candidate: bad priority 4294967296"},
      {"1 1 udp -1 10.0.0.1 9 typ host", "invalid ICE candidate: bad priority -1"},
      {"1 1 udp 2130706431 10.0.0.1 9 host", "invalid ICE candidate: no \"typ\""},
      {"1 1 udp 2130706431 10.0.0.1 9 kind host", "invalid ICE candidate: no \"typ\""},
      {"1 2 udp 2130706431 10.0.0.1 9 typ host", "invalid ICE candidate: component 2 is not used"},
      {"1 1 udp 2130706431 example.com 9 typ host", "invalid ICE candidate: address example.com is not an IP address"},
      {"1 1 udp 2130706431 10.0.0.1 70000 typ host", "invalid ICE candidate: bad port 70000"},
      {"1 1 udp 2130706431 fe80::1%50000 9 typ host", "invalid ICE candidate: address fe80::1%50000 is not an IP address"},
      {"1 1 udp 2130706431 10.0.0.1 9 typ nat", "invalid ICE candidate: unknown type nat"},
      {"", "invalid ICE candidate: no \"typ\""},
  };
  for (const auto& c : cases) {
    // The message of an accepted case is streamed only if the expectation fails, so error() is not
    // touched on a good result.
    auto r = parse_candidate(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      continue;
    }
    // ASSERT rather than EXPECT: the lines below read error(), which requires that parsing failed.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().mdns, c.mdns) << c.text;
  }
  // The table only checks that this form reads; here the related address and type are checked too,
  // with a trailing extension present.
  auto r = parse_candidate("candidate:842163049 1 udp 1677729535 203.0.113.5 46154 typ srflx raddr 10.0.0.1 rport 46154 generation 0");
  EXPECT_EQ(r->related, ep("10.0.0.1", 46154));
  EXPECT_EQ(r->type, CandidateType::ServerReflexive);
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice
