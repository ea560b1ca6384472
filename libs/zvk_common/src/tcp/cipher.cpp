/*
 * Encrypts and authenticates frames with libsodium's secretbox and derives the keys for it. The
 * nonce is not part of a sealed frame: each side counts frames itself, so sealed frames must be
 * opened in the order they were sealed, with none left out. A session starts from one shared
 * secret, which is hashed with the key exchange transcript into one key per direction; both ends
 * must therefore hold the same transcript. Key objects wipe their bytes when moved from or
 * destroyed.
 */
#include "libs/zvk_common/src/tcp/cipher.h"

#include <sodium.h>

#include <cstring>

#include "build_settings.h"

namespace zvk_common::tcp {
namespace {

// sizeof also counts the terminating zero, hence 9; the derivation hashes just the 8 characters
// before it.
static_assert(sizeof(build_settings::kFrameKeyLabel) == 9, "the derivation label is 8 bytes");
static_assert(crypto_secretbox_KEYBYTES == KEY_BYTES && crypto_secretbox_MACBYTES == TAG_BYTES);

// Writes the counter little-endian into the first 8 bytes and leaves the rest zero: 258 gives 2,
// 1, 0, 0 and so on.
std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

IoError decryption_error() { return IoError{IoKind::Other, "decryption error"}; }

}  // namespace

FrameKey::FrameKey(std::span<const std::uint8_t, KEY_BYTES> bytes) { std::memcpy(bytes_.data(), bytes.data(), KEY_BYTES); }

FrameKey::FrameKey(FrameKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

FrameKey& FrameKey::operator=(FrameKey&& other) noexcept {
  // Without this check, a self-move would wipe the key it was meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

FrameKey::~FrameKey() { wipe(); }

void FrameKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

FrameCipher FrameCipher::single_key(FrameKey key) {
  FrameCipher c;
  c.first_ = std::move(key);
  return c;
}

FrameCipher FrameCipher::two_keys(FrameKey send, FrameKey receive) {
  FrameCipher c;
  c.first_ = std::move(send);
  c.second_ = std::move(receive);
  c.two_keys_ = true;
  return c;
}

Bytes FrameCipher::seal(std::span<const std::uint8_t> plaintext) {
  // Counting comes before use, so the first frame has nonce 1, as in open().
  ++send_counter_;
  auto nonce = nonce_of(send_counter_);
  Bytes out(plaintext.size() + TAG_BYTES);
  crypto_secretbox_easy(out.data(), plaintext.data(), plaintext.size(), nonce.data(), first_.data());
  return out;
}

IoResult<void> FrameCipher::open(Bytes& frame) {
  // A frame of 0 or 1 bytes is handed back unchanged and uses no nonce. seal() cannot produce one,
  // since even empty plaintext yields TAG_BYTES bytes.
  if (frame.size() <= 1) return {};
  // From here the frame uses up its number even if it is then rejected.
  ++receive_counter_;
  if (frame.size() < TAG_BYTES) return std::unexpected(decryption_error());
  auto nonce = nonce_of(receive_counter_);
  const FrameKey& key = two_keys_ ? second_ : first_;
  // libsodium lets the plaintext overwrite the sealed bytes it came from.
  if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(), key.data()) != 0)
    return std::unexpected(decryption_error());
  frame.resize(frame.size() - TAG_BYTES);
  return {};
}

IoResult<FrameKey> derive_direction_key(std::span<const std::uint8_t, KEY_BYTES> secret, std::uint8_t direction,
                                        const KeyExchangeTranscript& transcript) {
  std::span<const std::uint8_t, 8> label(reinterpret_cast<const std::uint8_t*>(build_settings::kFrameKeyLabel), 8);
  return derive_direction_key(secret, direction, transcript, label);
}

IoResult<FrameKey> derive_direction_key(std::span<const std::uint8_t, KEY_BYTES> secret, std::uint8_t direction,
                                        const KeyExchangeTranscript& transcript,
                                        std::span<const std::uint8_t, 8> label) {
  if (transcript.public_key_a.size() != KEY_BYTES || transcript.public_key_b.size() != KEY_BYTES)
    return io_fail(IoKind::InvalidInput, "key exchange transcript has a public key of the wrong length");
  // One direction byte, then two 4-byte little-endian numbers: 1 + 4 + 4 = 9. The fixed byte order
  // gives both ends the same hash input on any host.
  std::uint8_t numbers[9];
  numbers[0] = direction;
  put_le32(numbers + 1, transcript.value1);
  put_le32(numbers + 5, transcript.version);

  crypto_generichash_state state;
  FrameKey key;
  bool ok = crypto_generichash_init(&state, secret.data(), secret.size(), KEY_BYTES) == 0 &&
            crypto_generichash_update(&state, label.data(), label.size()) == 0 &&
            crypto_generichash_update(&state, numbers, sizeof numbers) == 0 &&
            crypto_generichash_update(&state, transcript.public_key_a.data(), KEY_BYTES) == 0 &&
            crypto_generichash_update(&state, transcript.public_key_b.data(), KEY_BYTES) == 0 &&
            crypto_generichash_final(&state, key.data(), KEY_BYTES) == 0;
  // The hash state depends on the secret, so it is cleared before the result is checked, on
  // success and failure alike.
  sodium_memzero(&state, sizeof state);
  if (!ok) return io_fail(IoKind::Other, "key derivation failed");
  return key;
}

IoResult<FrameCipher> derive_session_keys(FrameKey secret, bool initiator, const KeyExchangeTranscript& transcript) {
  auto one = derive_direction_key(secret.span(), 1, transcript);
  if (!one) {
    secret.wipe();
    return std::unexpected(std::move(one.error()));
  }
  auto two = derive_direction_key(secret.span(), 2, transcript);
  secret.wipe();
  if (!two) return std::unexpected(std::move(two.error()));  // `one` wipes itself
  // Direction 1 is what the initiator sends and the other side receives, so the responder takes
  // the same two keys swapped.
  if (initiator) return FrameCipher::two_keys(std::move(*one), std::move(*two));
  return FrameCipher::two_keys(std::move(*two), std::move(*one));
}

}  // namespace zvk_common::tcp
