/*
 * Joins the public envelope functions to a table-driven codec: each call pairs a message type with
 * its message_info table and passes both to the shared record reader or writer.
 */
#include "libs/zvk_common/src/envelope/envelope.h"

#include <limits>

#include "libs/zvk_common/src/envelope/tables.h"

namespace zvk_common::envelope {

namespace {

constexpr std::uint64_t kMaxMessageSize = std::numeric_limits<std::uint32_t>::max();

// A failed read returns only the error; the partly filled record is dropped with out.
template <class T>
std::expected<T, DecodeError> parse(std::span<const std::uint8_t> bytes) {
  // Read in place: the envelope is large and moving it costs.
  std::expected<T, DecodeError> out(std::in_place);
  auto r = detail::read_record(detail::message_info<T>, &*out, bytes);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

// The envelope goes through the one-of writer, while the key-exchange parameters use the plain
// record writer with the same limit.
Result<Bytes> write_server_envelope(const ServerEnvelope& envelope) {
  return detail::write_one_of_record(detail::message_info<ServerEnvelope>, &envelope, kMaxMessageSize);
}

std::expected<ServerEnvelope, DecodeError> parse_server_envelope(std::span<const std::uint8_t> frame) {
  return parse<ServerEnvelope>(frame);
}

Result<Bytes> write_key_exchange_params(const KeyExchangeParams& params) {
  return detail::write_record(detail::message_info<KeyExchangeParams>, &params, kMaxMessageSize);
}

std::expected<KeyExchangeParams, DecodeError> parse_key_exchange_params(std::span<const std::uint8_t> bytes) {
  return parse<KeyExchangeParams>(bytes);
}

}  // namespace zvk_common::envelope
