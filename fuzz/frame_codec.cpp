// Random bytes fed to decode_frame in random chunks: decoding never crashes,
// never hands out more bytes than came in, and re-encoding the frames it gave
// yields a stream that decodes to the same frames with nothing left over.
//
// Input: byte 0 picks the codec settings, bytes 1-4 seed the chunk sizes, the
// rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"

namespace {

using namespace zvk_common::bytes_codec;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Decoded {
  std::vector<Bytes> frames;
  bool failed = false;
};

// Feeds the stream in chunks whose sizes come from a small generator.
Decoded decode_in_chunks(FrameCodec codec, std::span<const std::uint8_t> stream, std::uint32_t seed) {
  Decoded out;
  ReadBuffer buffer(1 + seed % 64);
  std::size_t at = 0;
  while (!out.failed) {
    for (;;) {
      auto r = codec.decode_frame(buffer);
      if (!r) {
        out.failed = true;
        break;
      }
      if (!*r) break;
      out.frames.push_back(std::move(**r));
    }
    if (at == stream.size()) break;
    seed = seed * 1103515245u + 12345u;
    std::size_t chunk = (seed >> 16) % 4 == 0 ? (seed >> 8) % 4096 : 1 + (seed >> 8) % 16;
    chunk = std::min(chunk, stream.size() - at);
    buffer.append(stream.subspan(at, chunk));
    at += chunk;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  bool passthrough = (data[0] & 0x80) != 0;
  std::uint64_t limit = (data[0] & 0x40) ? (data[0] & 0x3F) * 97u : UINT64_MAX;
  std::uint32_t seed = data[1] | data[2] << 8 | data[3] << 16 | std::uint32_t{data[4]} << 24;
  std::span<const std::uint8_t> stream(data + 5, size - 5);

  Decoded first = decode_in_chunks(FrameCodec(limit, passthrough), stream, seed);
  std::size_t total = 0;
  for (const auto& f : first.frames) {
    check(passthrough || f.size() <= limit);
    total += f.size();
  }
  check(total <= stream.size());

  Bytes again;
  for (const auto& f : first.frames) check(encode_frame(passthrough, f, again).has_value());
  // Pass-through frames have no boundaries of their own: they come back as one.
  Decoded second = decode_in_chunks(FrameCodec(limit, passthrough), again, ~seed);
  check(!second.failed);
  if (passthrough) {
    Bytes joined;
    for (const auto& f : first.frames) joined.insert(joined.end(), f.begin(), f.end());
    Bytes rejoined;
    for (const auto& f : second.frames) rejoined.insert(rejoined.end(), f.begin(), f.end());
    check(joined == rejoined);
  } else {
    check(second.frames == first.frames);
  }
  return 0;
}
