/*
 * Checks the frame cipher and its key derivation against independent implementations and against
 * itself. Python helpers run as child processes recompute sealed frames with PyNaCl and derived
 * keys with hashlib, so a mistake shared by seal and open would still show. The other tests pair
 * two ciphers with matching keys and follow their counters through short, cut and tampered frames.
 * Since the counter is never sent with a frame, two ends agree only while both count the same
 * frames in the same order.
 */
#include "libs/zvk_common/src/tcp/cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "build_settings.h"
#include "libs/testing/proxies/helpers.h"

namespace zvk_common::tcp {
namespace {

using zvk_testing::proxies::hex;
using zvk_testing::proxies::run_program;
using zvk_testing::proxies::unhex;

// Ascending bytes from fill on, wrapping at 256: key_of(7) is 7, 8, ... 38. Equal fills give equal
// keys, which is how a test hands the same key to two ciphers although FrameKey cannot be copied.
FrameKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, KEY_BYTES> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return FrameKey(k);
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// python3-nacl's sealed form of m under key k with the counter as nonce.
std::string nacl_seal(const FrameKey& k, const Bytes& m, std::uint64_t counter) {
  // The '<Q' format packs the counter into 8 little-endian bytes and 16 zero bytes follow, which
  // makes the 24-byte nonce. Only .ciphertext is printed, since PyNaCl would otherwise put the
  // nonce in front.
  const char* script =
      "import sys, struct\n"
      "from nacl.secret import SecretBox\n"
      "k, m, c = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])\n"
      "print(SecretBox(k).encrypt(m, struct.pack('<Q', c) + bytes(16)).ciphertext.hex())\n";
  auto [status, out] = run_program("/usr/bin/python3", {"-c", script, hex(k.data(), KEY_BYTES), hex(m.data(), m.size()),
                                                        std::to_string(counter)});
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The caller's
  // comparison then runs on whatever was printed.
  EXPECT_EQ(status, 0) << "python3-nacl is needed as the oracle";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(FrameCipher, VersionZeroMatchesTheSecretBoxOracle) {
  FrameCipher c = FrameCipher::single_key(key_of(7));
  Bytes m = bytes_of("first frame of the link");
  Bytes first = c.seal(m);
  EXPECT_EQ(first.size(), m.size() + 16);
  EXPECT_EQ(hex(first.data(), first.size()), nacl_seal(key_of(7), m, 1));
  EXPECT_EQ(c.send_counter(), 1u);
  Bytes second = c.seal(m);
  EXPECT_EQ(hex(second.data(), second.size()), nacl_seal(key_of(7), m, 2));

  // A fresh install counts from 0 again, so its first frame uses nonce 1.
  FrameCipher again = FrameCipher::single_key(key_of(7));
  Bytes third = again.seal(m);
  // Sealing has no random part: the same key, counter and plaintext give the same bytes.
  EXPECT_EQ(third, first);
}

TEST(FrameCipher, OpensWhatTheOtherEndSeals) {
  FrameCipher a = FrameCipher::single_key(key_of(1));
  FrameCipher b = FrameCipher::single_key(key_of(1));
  for (const char* text : {"one", "two", "three"}) {
    Bytes frame = a.seal(bytes_of(text));
    ASSERT_TRUE(b.open(frame));
    EXPECT_EQ(frame, bytes_of(text));
  }
  // One step per opened frame. Frames carry no counter, so this agreement comes from opening in
  // the order of sealing.
  EXPECT_EQ(b.receive_counter(), 3u);

  // An empty plaintext is a 16-byte frame that opens to nothing.
  Bytes empty = a.seal({});
  ASSERT_EQ(empty.size(), 16u);
  ASSERT_TRUE(b.open(empty));
  EXPECT_TRUE(empty.empty());
}

// Two ciphers with one key are kept side by side: tiny frames must not move the receive counter,
// while frames that fail to open must, because the sender has spent a value on them too.
TEST(FrameCipher, ShortFramesPassAndBrokenFramesCostTheirCounter) {
  FrameCipher a = FrameCipher::single_key(key_of(3));
  FrameCipher b = FrameCipher::single_key(key_of(3));
  for (Bytes tiny : {Bytes{}, Bytes{0x42}}) {
    Bytes copy = tiny;
    ASSERT_TRUE(b.open(copy));
    EXPECT_EQ(copy, tiny);
  }
  EXPECT_EQ(b.receive_counter(), 0u);

  Bytes cut = a.seal(bytes_of("cut short"));
  // Sealed, the text takes 9 + 16 = 25 bytes. Ten are left, fewer than the tag alone, yet more
  // than the 0 or 1 that pass unopened.
  cut.resize(10);
  auto r = b.open(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "decryption error");
  EXPECT_EQ(r.error().kind, IoKind::Other);
  EXPECT_EQ(b.receive_counter(), 1u);

  Bytes tampered = a.seal(bytes_of("tampered"));
  // One flipped bit at full length, so the failure comes from authentication and not from the
  // size. Sender and receiver both stand at 2 afterwards, and the next frame uses 3.
  tampered.back() ^= 1;
  EXPECT_FALSE(b.open(tampered));

  // Both counters stayed in step: the next frame opens.
  Bytes next = a.seal(bytes_of("next"));
  ASSERT_TRUE(b.open(next));
  EXPECT_EQ(next, bytes_of("next"));
}

// The two keys have no byte in common (0xA0 to 0xBF and 0x10 to 0x2F), so swapping them changes
// the hash. The four bytes of value1 all differ, so a wrong byte order shows as well: it must
// enter as 04 03 02 01.
KeyExchangeTranscript transcript() {
  KeyExchangeTranscript t;
  for (int i = 0; i < 32; ++i) {
    t.public_key_a.push_back(static_cast<std::uint8_t>(0xA0 + i));
    t.public_key_b.push_back(static_cast<std::uint8_t>(0x10 + i));
  }
  t.value1 = 0x01020304;
  t.version = 1;
  return t;
}

TEST(SessionKeys, DirectionKeysAreKeyedBlake2bOfTheTranscript) {
  FrameKey secret = key_of(0x55);
  auto t = transcript();
  for (std::uint8_t direction : {1, 2}) {
    // Builds the hash input by hand in the order the derivation must keep: 8 label bytes, 1
    // direction, 4 + 4 for the integers, 32 + 32 for the keys, 81 in all.
    Bytes input(build_settings::kFrameKeyLabel, build_settings::kFrameKeyLabel + 8);
    input.push_back(direction);
    for (std::uint32_t v : {t.value1, t.version})
      for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    input.insert(input.end(), t.public_key_a.begin(), t.public_key_a.end());
    input.insert(input.end(), t.public_key_b.begin(), t.public_key_b.end());
    ASSERT_EQ(input.size(), 81u);
    auto [status, out] = run_program(
        "/usr/bin/python3",
        {"-c", "import sys, hashlib\nprint(hashlib.blake2b(bytes.fromhex(sys.argv[2]), digest_size=32, "
               "key=bytes.fromhex(sys.argv[1])).hexdigest())",
         hex(secret.data(), KEY_BYTES), hex(input.data(), input.size())});
    ASSERT_EQ(status, 0);
    auto key = derive_direction_key(secret.span(), direction, t);
    ASSERT_TRUE(key);
    // Python's print ends the digest with a newline, hence the one added here.
    EXPECT_EQ(hex(key->data(), KEY_BYTES) + "\n", out) << int(direction);
  }
}

// Changes one field at a time, starting from a fresh transcript, and expects another key. A field
// left out of the hash would give the base key again.
TEST(SessionKeys, EveryTranscriptByteCounts) {
  FrameKey secret = key_of(9);
  auto base = derive_direction_key(secret.span(), 1, transcript());
  ASSERT_TRUE(base);
  auto differs = [&](KeyExchangeTranscript t, std::uint8_t direction = 1,
                     std::array<std::uint8_t, 8> label = {'p', 'e', 'l', 'm', 'k', 'd', 'f', '1'}) {
    // A derivation that fails counts as no difference, so the EXPECT_TRUE cases below also require
    // that a key came out.
    auto k = derive_direction_key(secret.span(), direction, t, label);
    return k && hex(k->data(), 32) != hex(base->data(), 32);
  };
  std::array<std::uint8_t, 8> label;
  std::memcpy(label.data(), build_settings::kFrameKeyLabel, 8);
  // The control case: an unchanged input with the build's label passed explicitly must match the
  // base, which used the default.
  EXPECT_FALSE(differs(transcript(), 1, label));
  std::array<std::uint8_t, 8> other_label = label;
  other_label[7] ^= 1;
  EXPECT_TRUE(differs(transcript(), 1, other_label));
  EXPECT_TRUE(differs(transcript(), 2, label));
  auto t = transcript();
  t.value1 ^= 1;
  EXPECT_TRUE(differs(t, 1, label));
  t = transcript();
  t.version = 0;
  EXPECT_TRUE(differs(t, 1, label));
  t = transcript();
  t.public_key_a[31] ^= 1;
  EXPECT_TRUE(differs(t, 1, label));
  t = transcript();
  t.public_key_b[0] ^= 1;
  EXPECT_TRUE(differs(t, 1, label));
}

// Both ends get the same transcript, so the role alone decides which derived key seals and which
// opens. The second round uses counter 2 in each direction.
TEST(SessionKeys, InitiatorAndResponderTalk) {
  auto initiator = derive_session_keys(key_of(4), true, transcript());
  auto responder = derive_session_keys(key_of(4), false, transcript());
  ASSERT_TRUE(initiator && responder);
  EXPECT_TRUE(initiator->two_key_mode());
  for (int i = 0; i < 2; ++i) {
    Bytes there = initiator->seal(bytes_of("hello responder"));
    ASSERT_TRUE(responder->open(there));
    EXPECT_EQ(there, bytes_of("hello responder"));
    Bytes back = responder->seal(bytes_of("hello initiator"));
    ASSERT_TRUE(initiator->open(back));
    EXPECT_EQ(back, bytes_of("hello initiator"));
  }

  // Both claiming the initiator role seal with the same key they open with
  // the other one: nothing opens.
  auto one = derive_session_keys(key_of(4), true, transcript());
  auto two = derive_session_keys(key_of(4), true, transcript());
  Bytes frame = one->seal(bytes_of("lost"));
  // The frame was sealed with the direction-1 key, while an initiator opens with direction 2.
  EXPECT_FALSE(two->open(frame));
}

TEST(SessionKeys, WrongLengthPublicKeyFailsBeforeHashing) {
  auto t = transcript();
  // One key is too long here and the other too short below (31 bytes), so both fields and both
  // sides of the limit are covered.
  t.public_key_a.push_back(0);  // 33 bytes
  auto r = derive_session_keys(key_of(1), true, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "key exchange transcript has a public key of the wrong length");
  t = transcript();
  t.public_key_b.pop_back();
  EXPECT_FALSE(derive_direction_key(key_of(1).span(), 2, t));
}

// Reading the moved-from key is deliberate. Its bytes were 1 to 32, none of them zero, so zeros
// can only come from the wipe.
TEST(FrameKey, WipesWhenMovedFrom) {
  FrameKey a = key_of(1);
  FrameKey b = std::move(a);
  for (std::size_t i = 0; i < KEY_BYTES; ++i) EXPECT_EQ(a.data()[i], 0) << i;
  EXPECT_EQ(b.data()[0], 1);
}

}  // namespace
}  // namespace zvk_common::tcp
