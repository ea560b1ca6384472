#pragma once
// FrameCodec: the length-prefixed frames of IPC connections and TCP links.
// A header of 1 to 4 little-endian bytes whose low 2 bits give its length
// minus 1; the rest of it is the payload length.

#include <cstddef>
#include <cstdint>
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

  void consume(std::size_t n);
  // Cuts the first n buffered bytes off as an owned buffer.
  Bytes take_front(std::size_t n);
  // Moves the buffered bytes to the front of the storage.
  void compact();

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

  bool passthrough() const { return passthrough_; }
  std::uint64_t frame_limit() const { return frame_limit_; }
  const std::variant<AwaitingHeader, AwaitingPayload>& read_state() const { return read_state_; }

 private:
  std::variant<AwaitingHeader, AwaitingPayload> read_state_ = AwaitingHeader{};
  std::uint64_t frame_limit_ = UINT64_MAX;
  bool passthrough_ = false;
};

// Appends one frame (header, then payload) to the write buffer.
IoResult<void> encode_frame(bool passthrough, std::span<const std::uint8_t> payload, Bytes& write_buffer);

}  // namespace zvk_common::bytes_codec
