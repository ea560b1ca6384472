// Random frames to the envelope reader, and the same bytes to the reader of
// the key-exchange parameters: reading never crashes, and whatever is
// accepted writes to bytes that read back to an equal value and write to the
// same bytes again, in a buffer of exactly their size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/zvk_common/src/envelope/envelope.h"

namespace {

using namespace zvk_common::envelope;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Parse, class Write>
void round_trip(std::span<const std::uint8_t> input, Parse parse, Write write) {
  auto first = parse(input);
  if (!first) return;
  auto bytes = write(*first);
  check(bytes.has_value());
  check(bytes->capacity() == bytes->size());
  auto second = parse(*bytes);
  check(second.has_value());
  check(*second == *first);
  auto again = write(*second);
  check(again.has_value() && *again == *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  round_trip(input, parse_server_envelope, write_server_envelope);
  round_trip(input, parse_key_exchange_params, write_key_exchange_params);
  return 0;
}
