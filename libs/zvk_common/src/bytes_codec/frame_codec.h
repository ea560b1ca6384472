#pragma once
// FrameCodec: the length-prefixed frames of IPC connections and TCP links.
// A header of 1 to 4 little-endian bytes whose low 2 bits give its length
// minus 1; the rest of it is the payload length.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::bytes_codec {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t MAX_FRAME_LENGTH = 0x3FFFFFFF;
inline constexpr std::size_t READ_RESERVE_LIMIT = 0x40000;
inline constexpr std::size_t INITIAL_BUFFER_CAPACITY = 8192;
// From this size on a frame at the front of the read buffer leaves by
// swapping storages with the caller's buffer instead of being copied.
inline constexpr std::size_t kSwapAtLeast = 64 << 10;

// The read buffer of a connection: bytes are read into its spare space
// (prepare/commit) and frames are cut off its front. The live bytes are
// [head, tail) of one storage vector; keeping the storage a Bytes lets a
// large frame that starts at the front leave as the storage itself instead
// of as a copy.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity = INITIAL_BUFFER_CAPACITY);

  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  std::span<const std::uint8_t> bytes() const { return {store_.data() + head_, size()}; }
  std::size_t capacity() const { return store_.size(); }
  // Room behind the buffered bytes, counting what compaction would free.
  std::size_t spare() const { return store_.size() - size(); }

  // Makes sure at least `additional` bytes fit behind the buffered ones.
  void reserve(std::size_t additional);
  // Writable room for at least `min` bytes (at least 1); after writing n of
  // them, commit(n).
  std::span<std::uint8_t> prepare(std::size_t min);
  void commit(std::size_t n);
  void append(std::span<const std::uint8_t> data);

  void consume(std::size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Cuts the first n buffered bytes off as an owned buffer.
  Bytes take_front(std::size_t n);
  // Cuts the first n buffered bytes off into `out`, replacing what it held.
  // Allocates nothing when `out` already has room for them, or when the bytes
  // are the larger front part of the storage (the storages swap then).
  void take_front_into(std::size_t n, Bytes& out);
  // Moves the buffered bytes to the front of the storage.
  void compact();
  // With nothing buffered, storage grown beyond `keep` bytes (by a large
  // frame) goes back to the initial size.
  void shrink_when_empty(std::size_t keep) {
    if (empty() && store_.size() > keep) store_ = Bytes(INITIAL_BUFFER_CAPACITY);
  }

 private:
  Bytes store_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

struct AwaitingHeader {};
struct AwaitingPayload {
  std::uint64_t length;
};

class FrameCodec {
 public:
  FrameCodec() = default;
  FrameCodec(std::uint64_t frame_limit, bool passthrough)
      : frame_limit_(frame_limit), passthrough_(passthrough) {}

  // A frame, nothing yet (more bytes needed), or an I/O error.
  IoResult<std::optional<Bytes>> decode_frame(ReadBuffer& buffer);
  // The same, with the frame put into the caller's buffer (true) so that a
  // connection that keeps one buffer allocates nothing per frame.
  IoResult<bool> decode_frame_into(ReadBuffer& buffer, Bytes& frame) {
    if (!passthrough_ && std::holds_alternative<AwaitingHeader>(read_state_)) {
      // The common case inline: a small frame that is all buffered and fits
      // the caller's buffer.
      auto bytes = buffer.bytes();
      if (bytes.size() >= 4 && std::endian::native == std::endian::little) {
        // One load of four bytes, and a branch on the header's length rather
        // than a mask computed from it: frames of a connection mostly share
        // one, so where the next frame starts is known without waiting for
        // this header's bytes.
        std::uint32_t word;
        std::memcpy(&word, bytes.data(), 4);
        const std::uint8_t* payload = nullptr;
        std::size_t n = 0;
        bool taken;
        switch (word & 3u) {
          case 0: taken = consume_frame<1>(buffer, frame, word, payload, n); break;
          case 1: taken = consume_frame<2>(buffer, frame, word, payload, n); break;
          case 2: taken = consume_frame<3>(buffer, frame, word, payload, n); break;
          default: taken = consume_frame<4>(buffer, frame, word, payload, n); break;
        }
        if (taken) {
          // Fits the capacity: resize allocates nothing.
          frame.resize(n);
          copy_payload(frame.data(), payload, n);
          return true;
        }
      }
    }
    return decode_frame_into_slow(buffer, frame);
  }

  bool passthrough() const { return passthrough_; }
  std::uint64_t frame_limit() const { return frame_limit_; }
  const std::variant<AwaitingHeader, AwaitingPayload>& read_state() const { return read_state_; }

 private:
  // Consumes the frame whose `H`-byte header starts `word` when it is all
  // buffered and fits the caller's buffer without an allocation or a swap;
  // its payload stays where it is until the next read into the buffer.
  // Consuming here, apart for each header length, keeps the next frame's
  // position free of the copy and of values merged after the branch.
  template <std::size_t H>
  bool consume_frame(ReadBuffer& buffer, const Bytes& frame, std::uint32_t word, const std::uint8_t*& payload,
                     std::size_t& n) const {
    constexpr auto mask = static_cast<std::uint32_t>((std::uint64_t{1} << (8 * H)) - 1);
    n = (word & mask) >> 2;
    auto bytes = buffer.bytes();
    if (n > frame_limit_ || n > bytes.size() - H || n > std::min(frame.capacity(), kSwapAtLeast - 1)) return false;
    payload = bytes.data() + H;
    buffer.consume(H + n);
    return true;
  }

  // Copies n bytes, K <= n <= 2K, as the first K and the last K (they overlap).
  template <std::size_t K>
  static void copy_ends(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    std::memcpy(to, from, K);
    std::memcpy(to + n - K, from + n - K, K);
  }

  // Most frames are a few dozen bytes: those are copied by fixed-size moves
  // (two overlapping ones cover any length up to twice their size) instead
  // of a library call whose set-up costs as much as the copy.
  static void copy_payload(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    if (n > 64) {
      std::memcpy(to, from, n);
    } else if (n >= 32) {
      copy_ends<32>(to, from, n);
    } else if (n >= 16) {
      copy_ends<16>(to, from, n);
    } else if (n >= 8) {
      copy_ends<8>(to, from, n);
    } else if (n >= 4) {
      copy_ends<4>(to, from, n);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  IoResult<bool> decode_frame_into_slow(ReadBuffer& buffer, Bytes& frame);
  // The payload length of the frame at the front once it is all buffered.
  IoResult<std::optional<std::uint64_t>> complete_frame(ReadBuffer& buffer);

  std::variant<AwaitingHeader, AwaitingPayload> read_state_ = AwaitingHeader{};
  std::uint64_t frame_limit_ = UINT64_MAX;
  bool passthrough_ = false;
};

// Appends one frame (header, then payload) to the write buffer.
IoResult<void> encode_frame(bool passthrough, std::span<const std::uint8_t> payload, Bytes& write_buffer);

// The shortest header of a payload (empty in pass-through mode), for writers
// that send header and payload as two pieces instead of copying the payload.
struct FrameHeader {
  std::uint8_t bytes[4] = {};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes, size}; }
};
// Inline, so that the caller keeps the header in registers instead of
// reading back bytes it has just stored one by one.
inline IoResult<FrameHeader> frame_header(bool passthrough, std::size_t payload_length) {
  FrameHeader header;
  if (passthrough) return header;
  if (payload_length > MAX_FRAME_LENGTH) return io_fail(IoKind::InvalidInput, "Overflow");
  header.size = payload_length <= 0x3F ? 1 : payload_length <= 0x3FFF ? 2 : payload_length <= 0x3FFFFF ? 3 : 4;
  const auto h = static_cast<std::uint32_t>((payload_length << 2) | (header.size - 1));
  // All four bytes: those past the header's length are zero either way.
  for (std::size_t i = 0; i < 4; ++i) header.bytes[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return header;
}

}  // namespace zvk_common::bytes_codec
