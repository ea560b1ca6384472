#pragma once
// The rendezvous envelope: one ServerEnvelope per frame, in the Protocol
// Buffers wire format, read and written by our own codec (the lite runtime
// merges repeated messages, truncates out-of-range integers and orders one-of
// members differently from what the rendezvous link must do).

#include <cstdint>
#include <expected>
#include <span>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/envelope/messages.h"

namespace zvk_common::envelope {

// The whole encoding, in a buffer whose capacity is exactly its size. Fills
// the cached sizes of the envelope and of every nested message. Fails only
// when a message measures more than 32 bits can hold.
Result<Bytes> write_server_envelope(const ServerEnvelope& envelope);

// Strict: any fault rejects the whole frame. Unknown fields are kept, in
// the order they came; groups are skipped.
std::expected<ServerEnvelope, DecodeError> parse_server_envelope(std::span<const std::uint8_t> frame);

// The same rules for the signed key-exchange parameters, over one whole buffer.
Result<Bytes> write_key_exchange_params(const KeyExchangeParams& params);
std::expected<KeyExchangeParams, DecodeError> parse_key_exchange_params(std::span<const std::uint8_t> bytes);

// The field number of the envelope's variant, 0 for an empty payload.
inline std::uint32_t variant_field(const ServerEnvelope& envelope) {
  return envelope.payload.index() == 0 ? 0 : static_cast<std::uint32_t>(envelope.payload.index()) + 5;
}

}  // namespace zvk_common::envelope
