#pragma once
// The frame cipher of TCP and WebSocket links: libsodium's secret box with a
// 64-bit counter per direction as the nonce (bytes 0-7 little-endian, the
// rest zero). Version 0 seals and opens with one key; version 1 derives a
// send and a receive key from the shared secret and the key-exchange
// transcript.
//
// Version 0 is kept as the peer speaks it: one key both ways and both
// counters starting at 0, so each direction's first frame uses nonce 1 and
// the two first frames share key and nonce. Frames of 0 or 1 bytes pass
// unopened. Version 1 is the remedy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::tcp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t TAG_BYTES = 16;

// A 32-byte key that wipes itself when it goes or is moved from.
class FrameKey {
 public:
  FrameKey() { bytes_.fill(0); }
  explicit FrameKey(std::span<const std::uint8_t, KEY_BYTES> bytes);
  FrameKey(const FrameKey&) = delete;
  FrameKey& operator=(const FrameKey&) = delete;
  FrameKey(FrameKey&& other) noexcept;
  FrameKey& operator=(FrameKey&& other) noexcept;
  ~FrameKey();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::span<const std::uint8_t, KEY_BYTES> span() const { return bytes_; }
  void wipe();

 private:
  std::array<std::uint8_t, KEY_BYTES> bytes_;
};

// The input of the version-1 derivation.
struct KeyExchangeTranscript {
  Bytes public_key_a;   // ours, as sent to the peer; must be 32 bytes
  Bytes public_key_b;   // the peer's; must be 32 bytes
  std::uint32_t value1 = 0;
  std::uint32_t version = 0;
};

class FrameCipher {
 public:
  // Version 0: one key for both directions.
  static FrameCipher single_key(FrameKey key);
  // Version 1: seals with send, opens with receive.
  static FrameCipher two_keys(FrameKey send, FrameKey receive);

  FrameCipher(FrameCipher&&) noexcept = default;
  FrameCipher& operator=(FrameCipher&&) noexcept = default;

  // Counter 1 for the first frame; the output is 16 bytes longer.
  Bytes seal(std::span<const std::uint8_t> plaintext);
  // In place. 0- and 1-byte frames are left as they are; any other frame
  // advances the receive counter, also when it fails ("decryption error").
  IoResult<void> open(Bytes& frame);

  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t receive_counter() const { return receive_counter_; }
  bool two_key_mode() const { return two_keys_; }

 private:
  FrameCipher() = default;
  FrameKey first_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t receive_counter_ = 0;
  bool two_keys_ = false;
  FrameKey second_;
};

inline Bytes seal_frame(FrameCipher& cipher, std::span<const std::uint8_t> plaintext) {
  return cipher.seal(plaintext);
}
inline IoResult<void> open_frame(FrameCipher& cipher, Bytes& frame) { return cipher.open(frame); }

// Keyed BLAKE2b-256 (key: the secret) over label, direction byte, value1 and
// version (little-endian), public key A and public key B: 81 bytes.
// The label defaults to the build's.
IoResult<FrameKey> derive_direction_key(std::span<const std::uint8_t, KEY_BYTES> secret, std::uint8_t direction,
                                        const KeyExchangeTranscript& transcript);
IoResult<FrameKey> derive_direction_key(std::span<const std::uint8_t, KEY_BYTES> secret, std::uint8_t direction,
                                        const KeyExchangeTranscript& transcript,
                                        std::span<const std::uint8_t, 8> label);

// The initiator seals with the direction-1 key and opens with direction 2;
// the responder the other way round. The secret is wiped in every outcome.
IoResult<FrameCipher> derive_session_keys(FrameKey secret, bool initiator, const KeyExchangeTranscript& transcript);

}  // namespace zvk_common::tcp
