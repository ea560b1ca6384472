/*
 * Checks the SDP writer, reader, grammar and negotiation rules against literal text. Two sample
 * offers, one in the older DTLS/SCTP form and one in the current form, go through read_remote(),
 * and what it returns feeds write_answer(), whose lines are then compared. Text from the writer is
 * also read back, so both sides must agree on the format. Error cases mainly come from changing
 * one spot in the current offer, which fixes the line number expected in the message. The sample
 * strings are shared constants, so edits work on copies.
 */
#include "libs/zvk_common/src/webrtc/stack/sdp/sdp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zvk_common::webrtc::stack::sdp {
namespace {

// Holds the hash name, one space and the digest, just as they follow "a=fingerprint:". It must
// stay above the two offers, because they are built from it when the statics of this file are
// initialised in order.
const std::string kFp =
    "sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

// An offer in the older form, as python3-aiortc writes it, candidates inline.
const std::string kLegacyOffer =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 9 DTLS/SCTP 5000\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=candidate:0d3b8b2a9f 1 udp 2130706431 10.0.0.1 40000 typ host\r\n"
    "a=candidate:1e2f 1 udp 1694498815 192.0.2.1 40000 typ srflx raddr 10.0.0.1 rport 40000\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:Wq3x\r\n"
    "a=ice-pwd:Hkfr2WjXcVqhUxYcFoRt0z\r\n"
    "a=fingerprint:" + kFp + "\r\n"
    "a=setup:actpass\r\n";

// The current form, LF only, with an audio section in front.
const std::string kModernOffer =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
    "c=IN IP4 0.0.0.0\n"
    "a=mid:0\n"
    "a=rtpmap:111 opus/48000/2\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=ice-ufrag:abcdEFGH\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:" + kFp + "\n"
    "a=setup:actpass\n"
    "a=mid:1\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n";

// Splits text into lines without their endings and demands CR LF after every line, the last one
// too. "v=0\r\ns=-\r\n" gives {"v=0", "s=-"}; empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find("\r\n", i);
    EXPECT_NE(j, std::string::npos) << "line without CR LF";
    // EXPECT_NE does not leave the function. Without this break, npos + 2 would wrap to 1 and the
    // loop would scan from there again without end.
    if (j == std::string::npos) break;
    out.push_back(s.substr(i, j - i));
    i = j + 2;
  }
  return out;
}

// Pins the whole offer line by line: two lines checked on their own plus the 13 in the expected
// list make 15. The count also shows that no candidate line slips in.
TEST(SdpWriter, OfferHoldsItsLinesInOrderWithoutCandidates) {
  auto local = new_local_session(kFp, 262144);
  auto lines = lines_of(write_offer(local));
  // Has to be an ASSERT, since the checks below index up to lines[14].
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "v=0");
  // The session id differs from run to run, so the expected line is built from the session itself.
  EXPECT_EQ(lines[1], "o=- " + std::to_string(local.session_id) + " 2 IN IP4 127.0.0.1");
  // Keeps the id within a signed 64-bit integer, so a peer that parses it as one does not
  // overflow.
  EXPECT_LT(local.session_id, (1ull << 63) - 1);
  std::vector<std::string> expected = {"s=-", "t=0 0", "a=group:BUNDLE 0",
                                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0",
                                       "a=ice-ufrag:" + local.ice_ufrag, "a=ice-pwd:" + local.ice_pwd,
                                       "a=ice-options:trickle", "a=fingerprint:" + kFp, "a=setup:actpass",
                                       "a=mid:0", "a=sctp-port:5000", "a=max-message-size:262144"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 2], expected[i]);
}

// The password length of 32 lies inside the 22 to 256 characters that the reader accepts. Two
// sessions made from the same arguments must still differ in password and session id.
TEST(SdpWriter, CredentialsAreIceCharsOfTheirLengthsAndFresh) {
  auto a = new_local_session(kFp, 262144);
  auto b = new_local_session(kFp, 262144);
  EXPECT_EQ(a.ice_ufrag.size(), 16u);
  EXPECT_EQ(a.ice_pwd.size(), 32u);
  // ICE allows letters, digits, "+" and "/" here; npos means that no character falls outside that
  // set.
  EXPECT_EQ(a.ice_pwd.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  EXPECT_NE(a.ice_pwd, b.ice_pwd);
  EXPECT_NE(a.session_id, b.session_id);
}

TEST(SdpWriter, OurOfferReadsBackAsARemoteOffer) {
  // 1048576 is not the 65536 the reader assumes when the attribute is absent, so the check below
  // proves that the value travelled through the text.
  auto local = new_local_session(kFp, 1048576);
  auto r = read_remote(SdpType::Offer, write_offer(local));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ice_ufrag, local.ice_ufrag);
  EXPECT_EQ(r->ice_pwd, local.ice_pwd);
  // The reader splits the attribute at the space into algorithm and digest; joining them again
  // must give the same text, letter case included.
  EXPECT_EQ(r->fingerprint_algorithm + " " + r->fingerprint, kFp);
  EXPECT_EQ(r->max_message_size, 1048576u);
  EXPECT_EQ(r->mid, "0");
  EXPECT_FALSE(r->legacy_form);
}

// An offer with "DTLS/SCTP 5000" and a=sctpmap sets legacy_form, and write_answer() uses that to
// reply with the same kind of media line and an a=sctpmap instead of a=sctp-port.
TEST(SdpReader, OlderFormWithInlineCandidatesIsAnsweredInItsForm) {
  auto r = read_remote(SdpType::Offer, kLegacyOffer);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->legacy_form);
  EXPECT_EQ(r->sctp_port, 5000);
  EXPECT_EQ(r->max_message_size, 65536u);
  EXPECT_EQ(r->setup, Setup::ActPass);
  ASSERT_EQ(r->candidates.size(), 2u);
  // Candidates are kept without the leading "a=" and in the order of the offer.
  EXPECT_EQ(r->candidates[0], "candidate:0d3b8b2a9f 1 udp 2130706431 10.0.0.1 40000 typ host");
  EXPECT_TRUE(r->end_of_candidates);

  auto local = new_local_session(kFp, 262144);
  auto lines = lines_of(write_answer(local, *r));
  // lines[1] stands for itself because the "o=" line carries the random session id, so that line
  // is not checked here. The answer turns the offered actpass into active, and states the local
  // limit of 262144, not the 65536 of the offer.
  std::vector<std::string> expected = {"v=0", lines[1], "s=-", "t=0 0", "a=group:BUNDLE 0",
                                       "m=application 9 DTLS/SCTP 5000", "c=IN IP4 0.0.0.0",
                                       "a=ice-ufrag:" + local.ice_ufrag, "a=ice-pwd:" + local.ice_pwd,
                                       "a=ice-options:trickle", "a=fingerprint:" + kFp, "a=setup:active",
                                       "a=mid:0", "a=sctpmap:5000 webrtc-datachannel 65535",
                                       "a=max-message-size:262144"};
  EXPECT_EQ(lines, expected);
  // Reading the answer back as an Answer also applies the rule that actpass is refused there,
  // which the written "active" has to satisfy.
  auto back = read_remote(SdpType::Answer, write_answer(local, *r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->setup, Setup::Active);
}

// Every media section of the offer needs its counterpart in the answer, in the same order. Audio
// is declined with port 0 but keeps its place, protocol, format and mid.
TEST(SdpReader, CurrentFormAnswersAudioWithPortZero) {
  auto r = read_remote(SdpType::Offer, kModernOffer);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->legacy_form);
  EXPECT_EQ(r->max_message_size, 262144u);
  EXPECT_EQ(r->mid, "1");
  auto local = new_local_session(kFp, 262144);
  auto lines = lines_of(write_answer(local, *r));
  ASSERT_GE(lines.size(), 9u);
  // The declined audio section leaves the bundle group, so just mid 1 of the data channel section
  // remains from the offered "0 1".
  EXPECT_EQ(lines[4], "a=group:BUNDLE 1");
  EXPECT_EQ(lines[5], "m=audio 0 UDP/TLS/RTP/SAVPF 111");
  EXPECT_EQ(lines[6], "c=IN IP4 0.0.0.0");
  EXPECT_EQ(lines[7], "a=mid:0");
  // The application section follows the audio mid directly, which shows that the rtpmap line of
  // the declined section is not copied.
  EXPECT_EQ(lines[8], "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "a=mid:1"), lines.end());
}

// A missing attribute and an explicit 0 mean different things: the first gives the default of
// 65536, the second lifts the limit.
TEST(SdpReader, MaxMessageSizeDefaultsAndZero) {
  auto without = kModernOffer;
  // erase() with one argument drops everything from that position on. This removes a single line
  // because the attribute is the last one in the offer.
  without.erase(without.find("a=max-message-size:262144\n"));
  auto r = read_remote(SdpType::Offer, without);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->max_message_size, 65536u);
  // Appending puts the attribute back at the end, inside the application section, where the reader
  // looks for it.
  auto zero = without + "a=max-message-size:0\n";
  r = read_remote(SdpType::Offer, zero);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->max_message_size, kNoMessageSizeLimit);
}

// Replaces the first occurrence of `from` in the modern offer.
std::string edited(std::string from, std::string to) {
  std::string s = kModernOffer;
  auto at = s.find(from);
  // A search text that no longer occurs in the offer is named here, and replace() then throws
  // std::out_of_range for npos, so a stale case cannot pass unnoticed.
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

// Runs broken or unsupported descriptions through read_remote() and compares the complete error
// text. A changed wording in the reader therefore has to be changed here as well.
TEST(SdpReader, BadDescriptionsNameTheirLine) {
  struct Case {
    std::string text;
    SdpType type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", SdpType::Offer, "SDP line 1: empty description, expected \"v=0\""},
      {edited("v=0\n", ""), SdpType::Offer, "SDP line 1: expected \"v=\" first"},
      {edited("v=0", "v=1"), SdpType::Offer, "SDP line 1: version is not 0"},
      {edited("s=-\n", "s-\n"), SdpType::Offer, "SDP line 3: expected a type letter and \"=\""},
      {edited("s=-\n", "\ns=-\n"), SdpType::Offer, "SDP line 3: empty line"},
      {edited("s=-\n", "s=\n"), SdpType::Offer, "SDP line 3: empty session name"},
      {edited("t=0 0\n", ""), SdpType::Offer, "SDP line 5: media section before the session's \"o=\", \"s=\" and \"t=\""},
      {edited("t=0 0", "t=0"), SdpType::Offer, "SDP line 4: \"t=\" needs a start and a stop time"},
      {edited("o=- 4611731400430051336 2", "o=- x 2"), SdpType::Offer,
       "SDP line 2: session id and version must be numbers"},
      {edited("s=-\n", "s=-\no=- 1 2 IN IP4 1.2.3.4\n"), SdpType::Offer, "SDP line 4: \"o=\" out of order"},
      {edited("s=-\n", "s=-\nq=x\n"), SdpType::Offer, "SDP line 4: unknown type \"q=\""},
      {edited("m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=audio 9 UDP/TLS/RTP/SAVPF"), SdpType::Offer,
       "SDP line 6: \"m=\" needs a media type, a port, a protocol and a format"},
      {edited("m=audio 9", "m=audio 70000"), SdpType::Offer, "SDP line 6: media port is not a number from 0 to 65535"},
      {edited("m=application 9", "m=application x"), SdpType::Offer,
       "SDP line 10: media port is not a number from 0 to 65535"},
      {edited("a=rtpmap:111 opus/48000/2\n", "a=rtpmap:111 opus/48000/2\nt=0 0\n"), SdpType::Offer,
       "SDP line 10: \"t=\" is not allowed in a media section"},
      {edited("a=mid:0\n", "a=mid:0\nc=IN IP4 0.0.0.0\n"), SdpType::Offer, "SDP line 9: \"c=\" out of order"},
      {edited("c=IN IP4 0.0.0.0\n", "c=IN IP4\n"), SdpType::Offer,
       "SDP line 7: \"c=\" needs a network type, an address type and an address"},
      {edited("a=mid:0", "a=:0"), SdpType::Offer, "SDP line 8: attribute name is not a token"},
      {edited("webrtc-datachannel\n", "foo\n"), SdpType::Offer,
       "SDP line 10: application section does not carry \"webrtc-datachannel\""},
      {edited("a=sctp-port:5000", "a=sctp-port:x"), SdpType::Offer,
       "SDP line 18: \"a=sctp-port:\" is not a port number"},
      {edited("a=max-message-size:262144", "a=max-message-size:-1"), SdpType::Offer,
       "SDP line 19: \"a=max-message-size:\" is not a number"},
      {edited("a=fingerprint:" + kFp + "\n", ""), SdpType::Offer, "SDP has no DTLS fingerprint (a=fingerprint)"},
      {edited("a=fingerprint:" + kFp, "a=fingerprint:sha-256 XY"), SdpType::Offer,
       "SDP line 15: fingerprint is not a hash name and a colon-separated hex digest"},
      {edited("a=ice-ufrag:abcdEFGH\n", ""), SdpType::Offer, "SDP has no ICE username fragment (a=ice-ufrag)"},
      {edited("a=ice-pwd:abcdefghijklmnopqrstuvwx\n", ""), SdpType::Offer, "SDP has no ICE password (a=ice-pwd)"},
      {edited("a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=ice-pwd:short"), SdpType::Offer,
       "SDP line 13: ICE password is not 22 to 256 ice-chars"},
      {edited("m=application 9", "m=application 0"), SdpType::Offer,
       "SDP has no application section for data channels"},
      {edited("a=setup:actpass", "a=setup:sideways"), SdpType::Offer,
       "SDP line 16: setup is not \"actpass\", \"active\" or \"passive\""},
      {kModernOffer, SdpType::Answer, "SDP line 16: \"a=setup:actpass\" is not allowed in an answer"},
      {kModernOffer, SdpType::Pranswer, "pranswer descriptions are not supported"},
      {kLegacyOffer.substr(0, kLegacyOffer.find("a=sctpmap")) + "a=max-message-size:65536\r\n", SdpType::Offer,
       "SDP line 7: no \"a=sctpmap:\" maps the port to \"webrtc-datachannel\""},
  };
  for (const auto& c : cases) {
    auto r = read_remote(c.type, c.text);
    // ASSERT stops the test at the first accepted text, because error() below needs a failed
    // result. The message names the case by its expected error.
    ASSERT_FALSE(r) << "accepted: " << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The section here has only a connection line, so ufrag, password and fingerprint must be
// inherited from the session. The offer is also accepted without a=mid, a=setup and a=sctp-port.
TEST(SdpReader, SessionLevelAttributesServeTheSection) {
  // ufrag, password and fingerprint at the session level, as some writers put them.
  std::string s =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:Wq3x\r\na=ice-pwd:Hkfr2WjXcVqhUxYcFoRt0z\r\na=fingerprint:" + kFp + "\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  auto r = read_remote(SdpType::Offer, s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ice_ufrag, "Wq3x");
  EXPECT_EQ(r->fingerprint_algorithm, "sha-256");
  // An absent mid stays unset; the reader does not make up a "0".
  EXPECT_FALSE(r->mid);
}

// parse() checks grammar alone, so a video section with port 0 is kept. The input also covers the
// optional i=, b= and r= lines, a second t=, and blank lines at the very end, which are accepted
// although one in the middle is an error.
TEST(SdpReader, GenericGrammarKeepsAttributesAndTheirLines) {
  auto d = parse("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\ni=info\nc=IN IP4 0.0.0.0\nb=AS:30\nt=0 0\nr=7d 1h 0\n"
                 "t=1 2\na=flag\na=k:v:w\nm=video 0 RTP/AVP 31 32\na=x\n\n\n");
  ASSERT_TRUE(d) << d.error().text();
  // The a=x after the video line belongs to that section, which leaves two attributes for the
  // session.
  ASSERT_EQ(d->attributes.size(), 2u);
  EXPECT_FALSE(d->attributes[0].value);
  // Only the first colon separates name and value, so "k:v:w" is k with the value "v:w".
  EXPECT_EQ(d->attributes[1].value, "v:w");
  EXPECT_EQ(d->attributes[1].line, 11u);
  ASSERT_EQ(d->media.size(), 1u);
  EXPECT_EQ(d->media[0].formats, (std::vector<std::string>{"31", "32"}));
}

// The check functions return the next signaling state or an error. The first four calls walk
// through both full exchanges: offering, Stable to HaveLocalOffer and back, and answering, Stable
// to HaveRemoteOffer and back.
TEST(SdpNegotiation, StatesTypesAndRenegotiation) {
  using S = SignalingState;
  EXPECT_EQ(check_local(S::Stable, false, SdpType::Offer).value(), S::HaveLocalOffer);
  EXPECT_EQ(check_remote(S::HaveLocalOffer, false, SdpType::Answer).value(), S::Stable);
  EXPECT_EQ(check_remote(S::Stable, false, SdpType::Offer).value(), S::HaveRemoteOffer);
  EXPECT_EQ(check_local(S::HaveRemoteOffer, false, SdpType::Answer).value(), S::Stable);
  EXPECT_EQ(check_remote(S::Stable, false, SdpType::Answer).error().text(),
            "cannot set a remote answer in state stable");
  EXPECT_EQ(check_remote(S::HaveLocalOffer, false, SdpType::Offer).error().text(),
            "cannot set a remote offer in state have-local-offer");
  EXPECT_EQ(check_local(S::HaveLocalOffer, false, SdpType::Answer).error().text(),
            "cannot set a local answer in state have-local-offer");
  // With false in the second argument the same two calls succeed above, so the flag alone causes
  // the refusal.
  EXPECT_EQ(check_remote(S::Stable, true, SdpType::Offer).error().text(), "renegotiation is not supported");
  EXPECT_EQ(check_local(S::Stable, true, SdpType::Offer).error().text(), "renegotiation is not supported");
  EXPECT_EQ(check_remote(S::Stable, false, SdpType::Rollback).error().text(),
            "rollback descriptions are not supported");
  // An answer is allowed in this state, so the error must come from the description type and not
  // from the state.
  EXPECT_EQ(check_local(S::HaveRemoteOffer, false, SdpType::Pranswer).error().text(),
            "pranswer descriptions are not supported");
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sdp
