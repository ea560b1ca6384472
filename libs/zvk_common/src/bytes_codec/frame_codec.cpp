#include "libs/zvk_common/src/bytes_codec/frame_codec.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace zvk_common::bytes_codec {

ReadBuffer::ReadBuffer(std::size_t capacity) : store_(capacity) {}

void ReadBuffer::compact() {
  if (head_ == 0) return;
  if (head_ != tail_) std::memmove(store_.data(), store_.data() + head_, size());
  tail_ -= head_;
  head_ = 0;
}

void ReadBuffer::reserve(std::size_t additional) {
  if (store_.size() - tail_ >= additional) return;
  compact();
  if (store_.size() - tail_ < additional) store_.resize(tail_ + additional);
}

std::span<std::uint8_t> ReadBuffer::prepare(std::size_t min) {
  min = std::max<std::size_t>(min, 1);
  if (store_.size() - tail_ < min) {
    compact();
    // Grow geometrically so a stream of small reads does not reallocate each time.
    if (store_.size() - tail_ < min)
      store_.resize(std::max(tail_ + min, std::max<std::size_t>(store_.size() * 2, INITIAL_BUFFER_CAPACITY)));
  }
  return {store_.data() + tail_, store_.size() - tail_};
}

void ReadBuffer::commit(std::size_t n) {
  assert(n <= store_.size() - tail_);
  tail_ += n;
}

void ReadBuffer::append(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  auto room = prepare(data.size());
  std::memcpy(room.data(), data.data(), data.size());
  commit(data.size());
}

Bytes ReadBuffer::take_front(std::size_t n) {
  assert(n <= size());
  std::size_t rest = size() - n;
  if (head_ == 0 && n > rest) {
    // The frame is the front of the storage and the larger part of it: hand
    // the storage over and keep only the (smaller) rest in fresh storage.
    Bytes frame = std::move(store_);
    store_ = Bytes(std::max(rest, INITIAL_BUFFER_CAPACITY));
    if (rest > 0) std::memcpy(store_.data(), frame.data() + n, rest);
    frame.resize(n);
    head_ = 0;
    tail_ = rest;
    return frame;
  }
  auto first = store_.begin() + static_cast<std::ptrdiff_t>(head_);
  Bytes frame(first, first + static_cast<std::ptrdiff_t>(n));
  consume(n);
  return frame;
}

void ReadBuffer::take_front_into(std::size_t n, Bytes& out) {
  assert(n <= size());
  std::size_t rest = size() - n;
  if (head_ == 0 && n > rest && (n > out.capacity() || n >= kSwapAtLeast)) {
    // As take_front, but the storage given in exchange is the caller's old
    // buffer, so a connection that keeps passing the same one allocates only
    // while its frames grow, and a large frame is never copied.
    out.swap(store_);
    store_.resize(std::max(rest, INITIAL_BUFFER_CAPACITY));
    if (rest > 0) std::memcpy(store_.data(), out.data() + n, rest);
    out.resize(n);
    head_ = 0;
    tail_ = rest;
    return;
  }
  const std::uint8_t* first = store_.data() + head_;
  out.assign(first, first + n);
  consume(n);
}

IoResult<std::optional<std::uint64_t>> FrameCodec::complete_frame(ReadBuffer& buffer) {
  if (std::holds_alternative<AwaitingHeader>(read_state_)) {
    if (buffer.empty()) return std::nullopt;
    auto bytes = buffer.bytes();
    std::size_t header_len = (bytes[0] & 3u) + 1;
    if (bytes.size() < header_len) return std::nullopt;
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < header_len; ++i) h |= std::uint64_t{bytes[i]} << (8 * i);
    std::uint64_t n = h >> 2;
    if (n > frame_limit_) return io_fail(IoKind::InvalidData, "Too big packet");
    buffer.consume(header_len);
    std::uint64_t buffered = buffer.size();
    std::uint64_t missing = n > buffered ? n - buffered : 0;
    if (missing > 0) {
      // The payload is still arriving: start it at the front of the storage
      // so that, once complete, it can leave without being copied.
      buffer.compact();
      std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(missing, READ_RESERVE_LIMIT));
      if (buffer.capacity() - buffer.size() < reserve) buffer.reserve(reserve);
    }
    read_state_ = AwaitingPayload{n};
  }
  std::uint64_t n = std::get<AwaitingPayload>(read_state_).length;
  if (buffer.size() < n) return std::nullopt;
  read_state_ = AwaitingHeader{};
  return n;
}

IoResult<std::optional<Bytes>> FrameCodec::decode_frame(ReadBuffer& buffer) {
  if (passthrough_) {
    if (buffer.empty()) return std::nullopt;
    return buffer.take_front(buffer.size());
  }
  auto n = complete_frame(buffer);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return std::nullopt;
  return buffer.take_front(static_cast<std::size_t>(**n));
}

IoResult<bool> FrameCodec::decode_frame_into_slow(ReadBuffer& buffer, Bytes& frame) {
  if (passthrough_) {
    if (buffer.empty()) return false;
    buffer.take_front_into(buffer.size(), frame);
    return true;
  }
  auto n = complete_frame(buffer);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return false;
  buffer.take_front_into(static_cast<std::size_t>(**n), frame);
  return true;
}

IoResult<void> encode_frame(bool passthrough, std::span<const std::uint8_t> payload, Bytes& write_buffer) {
  auto header = frame_header(passthrough, payload.size());
  if (!header) return std::unexpected(std::move(header.error()));
  // Appended rather than resized and overwritten, so each byte is written
  // once; room for both pieces is made at once, growing geometrically.
  const std::size_t total = header->size + payload.size();
  if (write_buffer.capacity() - write_buffer.size() < total)
    write_buffer.reserve(std::max(write_buffer.size() + total, 2 * write_buffer.capacity()));
  write_buffer.insert(write_buffer.end(), header->bytes, header->bytes + header->size);
  write_buffer.insert(write_buffer.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace zvk_common::bytes_codec
