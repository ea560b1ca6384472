/*
 * Tests the STUN codec against fixed sample messages, against itself and against the Python aioice
 * library. The samples are decoded, verified, re-encoded and damaged bit by bit, while hand-built
 * messages cover what the encoder does not produce, such as a SHA-256 MAC or attributes in a
 * forbidden order. The interop test passes messages in both directions as hex text through a
 * helper script, which checks that both sides compute the same HMAC and CRC.
 */
#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sstream>
#include <string>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/ice_peers/aioice_peer.h"
#include "libs/testing/ice_peers/ice_network.h"

namespace zvk_common::webrtc::stack::stun {
namespace {

// Pairs up lowercase hex digits and skips other characters, so spaces are free but uppercase
// digits would be lost. A single digit left at the end is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair; -1 means that none is waiting.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// The four sample messages of RFC 5769, typed from the RFC's text.
const Bytes kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
// The port bytes a1 47 XOR 21 12 give 80 55, which is 32853, and e1 12 a6 43 XOR the cookie gives
// 192.0.2.1.
const Bytes kResponseV4 = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
// The first four address bytes unmask with the cookie, 01 13 a9 fa to 20 01 0d b8; the other
// twelve unmask with the transaction id.
const Bytes kResponseV6 = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");
// This sample has no FINGERPRINT and its key is derived from user name, realm and password, so it
// covers the long-term path.
const Bytes kLongTerm = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

const std::string kShortPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// UTF-8 bytes of six characters, three bytes each, which matches the length 0x12 (18) in the
// sample.
const std::string kLongUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

Bytes long_key() { return long_term_key(kLongUser, "example.org", "TheMatrIX"); }

// The bytes pointer refers to the namespace-level samples, which outlive each Vector. The
// fingerprint flag says both what decode should find and what the re-encoding should add.
struct Vector {
  const char* name;
  const Bytes* bytes;
  Bytes key;
  bool fingerprint;
};

std::vector<Vector> vectors() {
  return {{"request", &kRequest, short_term_key(kShortPassword), true},
          {"ipv4 response", &kResponseV4, short_term_key(kShortPassword), true},
          {"ipv6 response", &kResponseV6, short_term_key(kShortPassword), true},
          {"long-term request", &kLongTerm, long_key(), false}};
}

TEST(StunMessage, SampleVectorsDecodeVerifyAndReencode) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto m = decode(*v.bytes);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_TRUE(verify_integrity(*v.bytes, *m, v.key));
    // Also shows that the long-term sample, which has no fingerprint, is not reported as having
    // one.
    EXPECT_EQ(m->has_fingerprint, v.fingerprint);
    // Our encoder, given the decoded attributes, writes bytes that verify and
    // carry the same attributes. (Padding bytes may differ: the RFC pads with
    // spaces, we pad with zeros.)
    Bytes again = encode(*m, {.integrity_key = v.key, .fingerprint = v.fingerprint});
    auto m2 = decode(again);
    ASSERT_TRUE(m2.has_value()) << m2.error().text();
    EXPECT_TRUE(verify_integrity(again, *m2, v.key));
    // Attributes can be compared by index because the samples already end with integrity and then
    // fingerprint, the order encode appends them in.
    ASSERT_EQ(m2->attributes.size(), m->attributes.size());
    for (std::size_t i = 0; i < m->attributes.size(); ++i) {
      EXPECT_EQ(m2->attributes[i].type, m->attributes[i].type);
      // These two cover the padding bytes, so their values may rightly differ after re-encoding;
      // the checks on the new bytes stand in for a comparison.
      if (m->attributes[i].type != attr::MessageIntegrity && m->attributes[i].type != attr::Fingerprint) {
        EXPECT_EQ(m2->attributes[i].value, m->attributes[i].value);
      }
    }
    EXPECT_EQ(m2->transaction_id, m->transaction_id);
    EXPECT_EQ(m2->type(), m->type());
  }
}

// Reads each sample through the typed getters, so a mistake in length, padding or byte order shows
// as a wrong value and not just as a failed MAC.
TEST(StunMessage, SampleValuesRead) {
  auto req = decode(kRequest).value();
  EXPECT_EQ(req.method, method::Binding);
  EXPECT_EQ(req.cls, Class::Request);
  EXPECT_EQ(req.text(attr::Username), "evtj:h6vY");
  EXPECT_EQ(req.text(attr::Software), "STUN test client");
  EXPECT_EQ(req.u32(attr::Priority), 0x6e0001ffu);
  EXPECT_EQ(req.u64(attr::IceControlled), 0x932ff9b151263b36ull);

  auto v4 = decode(kResponseV4).value();
  EXPECT_EQ(v4.cls, Class::Success);
  EXPECT_EQ(v4.xor_address(attr::XorMappedAddress),
            Endpoint(boost::asio::ip::make_address("192.0.2.1"), 32853));
  auto v6 = decode(kResponseV6).value();
  EXPECT_EQ(v6.xor_address(attr::XorMappedAddress),
            Endpoint(boost::asio::ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));

  auto lt = decode(kLongTerm).value();
  EXPECT_EQ(lt.text(attr::Username), kLongUser);
  EXPECT_EQ(lt.text(attr::Realm), "example.org");
  EXPECT_EQ(lt.text(attr::Nonce), "f//499k954d6OL34oL9FSTvy64sA");
}

// A flipped bit may be caught by decode or by the HMAC, and either will do. Bytes after the
// integrity attribute lie outside the HMAC, so there decode has to refuse the message.
TEST(StunMessage, FlippedBitFailsIntegrityOrFingerprint) {
  for (const auto& v : vectors()) {
    // Starts after the 20-byte header, so the flips hit attribute headers, values, padding and the
    // checks themselves.
    for (std::size_t i = kHeaderSize; i < v.bytes->size(); ++i) {
      for (int bit : {0, 5}) {
        Bytes b = *v.bytes;
        b[i] ^= static_cast<std::uint8_t>(1u << bit);
        auto m = decode(b);
        // verify_integrity runs just when decode succeeded, since it needs the offsets from that
        // result.
        const bool ok = m.has_value() && verify_integrity(b, *m, v.key);
        EXPECT_FALSE(ok) << v.name << " byte " << i << " bit " << bit;
      }
    }
  }
}

// A peer may protect a message with MESSAGE-INTEGRITY-SHA256 as well (or
// alone); it is checked when present.
TEST(StunMessage, IntegritySha256IsCheckedWhenPresent) {
  const Bytes key = short_term_key(kShortPassword);
  Message m;
  m.transaction_id = random_transaction_id();
  m.add(attr::Username, "evtj:h6vY");
  // encode adds the SHA-1 attribute only, so the SHA-256 one is built by hand below.
  Bytes b = encode(m, {.integrity_key = key});
  // Append MESSAGE-INTEGRITY-SHA256 over everything before it.
  const std::size_t off = b.size();
  b[2] = 0;
  // 36 is the 4-byte attribute header plus the 32-byte MAC. The message is 60 bytes so far, so the
  // length becomes 60 + 36 - 20 = 76, which fits in the low byte. It must be set before the HMAC
  // is taken.
  b[3] = static_cast<std::uint8_t>(off + 36 - kHeaderSize);
  std::uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), b.data(), b.size(), mac, &len);
  b.insert(b.end(), {0x00, 0x1C, 0x00, 0x20});
  b.insert(b.end(), mac, mac + 32);
  auto d = decode(b);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(d->integrity_sha256_offset.has_value());
  EXPECT_TRUE(verify_integrity(b, *d, key));
  // The last byte belongs to the SHA-256 MAC. The SHA-1 one is still correct, so a false result
  // shows that there is no fallback to it.
  b.back() ^= 1;
  EXPECT_FALSE(verify_integrity(b, decode(b).value(), key));
}

// decode succeeds without any key; only the separate integrity check notices the wrong one.
TEST(StunMessage, WrongKeyDoesNotVerify) {
  auto m = decode(kRequest).value();
  EXPECT_FALSE(verify_integrity(kRequest, m, short_term_key("not the password")));
}

TEST(StunMessage, BadDatagramsEachWithTheirError) {
  // A minimal valid message: the 20-byte header and one attribute with a 4-byte value, 28 bytes in
  // all. The cases below each spoil a copy of it.
  const Bytes good = hex("00 01 00 08 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 80 22 00 04 61 62 63 64");
  ASSERT_TRUE(decode(good).has_value());
  // Returns a copy with one byte replaced, leaving the good message intact for the next case.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes after_integrity = encode(decode(good).value(), {.integrity_key = Bytes{1, 2, 3}});
  // An empty attribute, header only, is enough to break the order rule. The header length is then
  // corrected so that decode gets past its length check and reaches the attributes.
  after_integrity.insert(after_integrity.end(), {0x80, 0x22, 0x00, 0x00});
  after_integrity[3] = static_cast<std::uint8_t>(after_integrity.size() - kHeaderSize);
  Bytes fingerprint_first = encode(decode(good).value(), {.fingerprint = true});
  // Move the software attribute after the fingerprint.
  fingerprint_first.insert(fingerprint_first.end(), {0x80, 0x22, 0x00, 0x00});
  // The new length also makes the CRC wrong, but decode tests the position of the fingerprint
  // before its value, so the position error is the one reported.
  fingerprint_first[3] = static_cast<std::uint8_t>(fingerprint_first.size() - kHeaderSize);
  // The expected text pins down which check fires. Length 7 fails the multiple-of-4 test before it
  // is compared with the datagram; an attribute length of 8 at byte 23 would end at 20 + 4 + 8 =
  // 32 in a 28-byte message. Type 0x8022 prints as 32802.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 19), "shorter than a STUN header (19 bytes)"},
      {"length not a multiple of 4", with(3, 0x07), "message length 7 is not a multiple of 4"},
      {"length past the datagram", with(3, 0x0c), "message length 12 does not match the 8 bytes after the header"},
      {"attribute past the end", with(23, 0x08), "attribute 32802 runs past the end of the message"},
      {"wrong cookie", with(4, 0x22), "wrong magic cookie"},
      {"top bits", with(0, 0x40), "not a STUN message (first two bits set)"},
      {"more after integrity", after_integrity, "attribute after MESSAGE-INTEGRITY"},
      {"fingerprint not last", fingerprint_first, "FINGERPRINT is not the last attribute"},
  };
  for (const auto& c : cases) {
    auto m = decode(c.bytes);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().text(), c.error) << c.name;
  }
}

TEST(StunMessage, AddressesRoundTripBothFamilies) {
  for (const char* a : {"203.0.113.5", "2001:db8::1", "::1", "0.0.0.0"}) {
    Message m;
    // Set before the address is added, because the mask is taken from the id at that moment.
    m.transaction_id = random_transaction_id();
    Endpoint ep(boost::asio::ip::make_address(a), 54321);
    m.add_xor_address(attr::XorMappedAddress, ep);
    m.add_address(attr::MappedAddress, ep);
    auto d = decode(encode(m)).value();
    EXPECT_EQ(d.xor_address(attr::XorMappedAddress), ep) << a;
    EXPECT_EQ(d.address(attr::MappedAddress), ep) << a;
  }
}

// 0x7777 is below 0x8000 and not recognised, so it must be reported; 0xC001 lies in the optional
// range and must not be. The odd-sized values also pass through padding.
TEST(StunMessage, ErrorCodeAndUnknownAttributes) {
  Message m;
  m.cls = Class::Error;
  m.add_error(438, "Stale Nonce");
  m.add(0x7777, "x");
  m.add(0xC001, "ignorable");
  auto d = decode(encode(m)).value();
  ASSERT_TRUE(d.error().has_value());
  EXPECT_EQ(d.error()->code, 438);
  EXPECT_EQ(d.error()->reason, "Stale Nonce");
  EXPECT_EQ(d.unknown_required(), std::vector<std::uint16_t>{0x7777});
}

// 0xCBF43926 is the usual check value of CRC-32 for these nine digits, so this tests the table
// without any STUN message around it.
TEST(StunMessage, Crc32KnownValue) {
  const std::string s = "123456789";
  EXPECT_EQ(crc32(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), 0xCBF43926u);
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::stun

namespace zvk_common::webrtc::stack::stun {
namespace {

// Writes lowercase digits without separators, a form that hex() reads back to the same bytes.
std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

TEST(StunMessageInterop, AioiceMessagesVerifyHereAndOursThere) {
  ZVK_NEED(zvk_testing::ice_peers::aioice_available(), "needs python3-aioice");
  const Bytes key = short_term_key(kShortPassword);
  auto built = platform::run_process(zvk_testing::ice_peers::kPython,
                                     {zvk_testing::ice_peers::aioice_script(), "--stun-build"}, std::chrono::seconds(30));
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_EQ(built->exit_status, 0) << built->err;
  std::vector<Bytes> theirs;
  std::stringstream lines(built->out);
  // The script prints one message per line as hex. The count check that follows protects the
  // indexed uses of theirs further down.
  for (std::string line; std::getline(lines, line);) theirs.push_back(hex(line));
  ASSERT_EQ(theirs.size(), 3u);
  for (const auto& b : theirs) {
    auto m = decode(b);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_TRUE(m->has_fingerprint);
    EXPECT_TRUE(verify_integrity(b, *m, key));
  }
  // The three messages are told apart by position: a request, a success response with an IPv6
  // address, and an error response.
  auto req = decode(theirs[0]).value();
  EXPECT_EQ(req.transaction_id, (TransactionId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(req.text(attr::Username), "evtj:h6vY");
  EXPECT_EQ(req.u64(attr::IceControlling), 0x932ff9b151263b36ull);
  EXPECT_TRUE(req.has(attr::UseCandidate));
  EXPECT_EQ(decode(theirs[1])->xor_address(attr::XorMappedAddress),
            Endpoint(boost::asio::ip::make_address("2001:db8::1"), 32853));
  EXPECT_EQ(decode(theirs[2])->error()->code, 487);

  // Ours, re-encoded from theirs and from the RFC samples, verify there; a
  // wrong key does not.
  std::vector<std::string> items;
  // Each item is the key and the message in hex, joined by a colon. Decoding and encoding again
  // drops their MAC and CRC and computes ours, so the script judges our values and not its own.
  for (const auto& b : theirs) items.push_back(to_hex(key) + ":" + to_hex(encode(decode(b).value(), {.integrity_key = key, .fingerprint = true})));
  items.push_back(to_hex(key) + ":" + to_hex(encode(decode(kRequest).value(), {.integrity_key = key, .fingerprint = true})));
  // The message is protected with the right key, but the script is told to check it with the bytes
  // 1, 2, 3, so this item has to fail.
  items.push_back(to_hex(Bytes{1, 2, 3}) + ":" + to_hex(encode(decode(kRequest).value(), {.integrity_key = key, .fingerprint = true})));
  std::vector<std::string> args = {zvk_testing::ice_peers::aioice_script(), "--stun-verify"};
  args.insert(args.end(), items.begin(), items.end());
  auto verified = platform::run_process(zvk_testing::ice_peers::kPython, args, std::chrono::seconds(30));
  ASSERT_TRUE(verified.has_value());
  // One line per item, in the order they were added: three messages from the script, the sample
  // request, then the wrong key. Comparing the full text also confirms that the last one failed on
  // integrity and not on parsing.
  EXPECT_EQ(verified->out, "ok\nok\nok\nok\nbad STUN message integrity does not match\n") << verified->err;
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::stun
