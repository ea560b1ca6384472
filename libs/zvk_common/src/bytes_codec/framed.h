#pragma once
// Framed<AsyncStream>: FrameCodec driven over an Asio byte stream (a TCP or
// Unix-domain socket, or anything with async_read_some/async_write_some).
//
//   Framed<asio::local::stream_protocol::socket> conn(std::move(socket));
//   co_await conn.send(payload);          // one frame, flushed
//   auto frame = co_await conn.next();    // frame, nullopt at a clean end, or error
//
// next() is cancellation-safe: every byte it reads goes into the connection's
// read buffer before it can be abandoned, and a frame is cut off that buffer
// only on the way out of a call that is not being cancelled. So a next() that
// loses a race against a timer (awaitable_operators ||) or is cancelled
// through its cancellation slot loses nothing; the next call carries on.
//
// One next() and one send() may run at the same time (the two directions
// have their own buffers), but not two of either.
//
// Errors never leave as exceptions. A cancelled call answers an error of kind
// Interrupted; a stream that ends inside a frame answers an error of kind
// Other; after a decode error the error is answered once and then the end of
// the stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/bytes_codec/frame_codec.h"

namespace zvk_common::bytes_codec {

namespace asio = boost::asio;

// The text of the error answered when the stream ends inside a frame.
inline constexpr const char* kEndInsideFrame = "bytes remaining on stream";

// An Asio error as an IoError: operating-system errors keep their errno kind,
// a cancelled operation is Interrupted, an end of stream is UnexpectedEof.
IoError io_error_from(const boost::system::error_code& ec);

template <class AsyncStream>
class Framed {
 public:
  // Takes over an already connected stream.
  explicit Framed(AsyncStream stream, FrameCodec codec = FrameCodec{})
      : stream_(std::move(stream)), codec_(codec), read_(INITIAL_BUFFER_CAPACITY) {}

  AsyncStream& stream() { return stream_; }
  const AsyncStream& stream() const { return stream_; }
  FrameCodec& codec() { return codec_; }
  // Bytes read but not yet handed out as frames.
  const ReadBuffer& read_buffer() const { return read_; }
  // Bytes of sent frames that a failed or cancelled flush left unwritten.
  std::size_t pending_write() const { return write_.size() - written_; }

  // The next frame; nullopt at a clean end of the stream.
  asio::awaitable<IoResult<std::optional<Bytes>>> next() {
    Bytes frame;
    auto got = co_await next_into(frame);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::nullopt;
    co_return std::optional<Bytes>(std::move(frame));
  }

  // The next frame into the caller's buffer (true), or false at a clean end
  // of the stream; a caller that passes the same buffer each time allocates
  // nothing per frame once it is large enough.
  asio::awaitable<IoResult<bool>> next_into(Bytes& frame) {
    for (;;) {
      if (finished_) co_return false;
      auto got = codec_.decode_frame_into(read_, frame);
      if (!got) {
        finished_ = true;
        co_return std::unexpected(std::move(got.error()));
      }
      if (*got) co_return true;
      if (eof_) {
        finished_ = true;
        // A consumed header counts as part of a frame even when none of
        // its payload came: the frame is cut short either way.
        bool inside_frame = !read_.empty() || std::holds_alternative<AwaitingPayload>(codec_.read_state());
        if (!inside_frame) co_return false;
        co_return io_fail(IoKind::Other, kEndInsideFrame);
      }
      // An idle connection keeps a small buffer, whatever frame passed last.
      read_.shrink_when_empty(kKeepIdle);
      auto room = read_.prepare(kMinRead);
      boost::system::error_code ec;
      std::size_t n = 0;
      // An operation started after cancellation was requested throws from
      // co_await; that becomes an error code like any other.
      try {
        std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                           asio::as_tuple(asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      read_.commit(n);
      if (ec == asio::error::eof) {
        eof_ = true;
        continue;
      }
      if (ec) co_return std::unexpected(io_error_from(ec));
      // Whatever was read stays buffered for the next call when this one is
      // being abandoned.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(io_error_from(asio::error::operation_aborted));
    }
  }

  // Encodes one frame and flushes the write buffer. An encoding error writes
  // nothing; bytes a failed flush left behind go out first on the next send.
  // With nothing pending, header and payload go out as two pieces of one
  // write, so the payload is not copied; only what a failed or cancelled
  // write leaves unwritten is kept in the write buffer.
  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> payload) {
    auto header = frame_header(codec_.passthrough(), payload.size());
    if (!header) co_return std::unexpected(std::move(header.error()));
    if (written_ < write_.size()) {
      if (auto encoded = encode_frame(codec_.passthrough(), payload, write_); !encoded) co_return encoded;
      co_return co_await flush();
    }
    const FrameHeader head = *header;
    std::size_t done = 0;
    const std::size_t total = head.size + payload.size();
    while (done < total) {
      std::array<asio::const_buffer, 2> pieces;
      std::size_t count = 0;
      if (done < head.size) pieces[count++] = asio::buffer(head.bytes + done, head.size - done);
      const std::size_t from = done > head.size ? done - head.size : 0;
      if (from < payload.size()) pieces[count++] = asio::buffer(payload.data() + from, payload.size() - from);
      boost::system::error_code ec;
      std::size_t n = 0;
      try {
        std::tie(ec, n) = co_await stream_.async_write_some(std::span(pieces.data(), count),
                                                            asio::as_tuple(asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      done += n;
      if (ec) {
        // The rest goes out first on the next send, as with a failed flush.
        write_.clear();
        written_ = 0;
        if (done < head.size) write_.insert(write_.end(), head.bytes + done, head.bytes + head.size);
        const std::size_t rest_from = done > head.size ? done - head.size : 0;
        write_.insert(write_.end(), payload.begin() + static_cast<std::ptrdiff_t>(rest_from), payload.end());
        co_return std::unexpected(io_error_from(ec));
      }
    }
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> flush() {
    while (written_ < write_.size()) {
      auto rest = std::span<const std::uint8_t>(write_).subspan(written_);
      boost::system::error_code ec;
      std::size_t n = 0;
      try {
        std::tie(ec, n) = co_await stream_.async_write_some(asio::buffer(rest.data(), rest.size()),
                                                            asio::as_tuple(asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      written_ += n;
      if (ec) co_return std::unexpected(io_error_from(ec));
    }
    write_.clear();
    written_ = 0;
    co_return IoResult<void>{};
  }

 private:
  static constexpr std::size_t kMinRead = 1024;
  static constexpr std::size_t kKeepIdle = 64 << 10;

  AsyncStream stream_;
  FrameCodec codec_;
  ReadBuffer read_;
  Bytes write_;  // only what a failed or cancelled send left unwritten
  std::size_t written_ = 0;
  bool eof_ = false;
  bool finished_ = false;
};

}  // namespace zvk_common::bytes_codec
