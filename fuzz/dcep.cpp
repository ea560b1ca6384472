// Random DCEP messages: decoding succeeds or fails with one error, never
// crashes; what decodes re-encodes to the same bytes and decodes again to the
// same OPEN, whose channel parameters encode back to it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/zvk_common/src/webrtc/stack/sctp/dcep.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zvk_common::webrtc::stack::sctp;
  std::span<const std::uint8_t> in(data, size);
  auto open = decode_dcep_open(in);
  if (!open) {
    check(open.error().message.rfind("malformed DCEP OPEN: ", 0) == 0);
    return 0;
  }
  auto bytes = encode_dcep_open(*open);
  auto again = decode_dcep_open(bytes);
  check(again.has_value());
  check(again->label == open->label && again->protocol == open->protocol && again->type == open->type &&
        again->priority == open->priority && again->reliability == open->reliability);
  check(encode_dcep_open(DcepOpen::from(open->params())) == bytes);
  // A reliable type's value is dropped on reading, so only then may the bytes differ.
  if ((static_cast<std::uint8_t>(open->type) & 0x7F) != 0) check(bytes == std::vector<std::uint8_t>(in.begin(), in.end()));
  return 0;
}
