#pragma once
// TcpFramedLink: length-prefixed frames (FrameCodec headers) over one owned
// ByteStream, sealed and opened with the link's FrameCipher once one is
// installed.
//
//   TcpFramedLink link(ByteStream(std::move(socket)), local_address);
//   link.set_cipher(FrameCipher::single_key(std::move(key)));
//   co_await link.send(bytes);                     // ok, or an error
//   auto frame = co_await link.recv();             // frame, nullopt at the end, or error
//   auto frame = co_await link.recv_until(deadline); // nullopt also at the deadline
//
// Reads and writes run in the background: the link keeps at most one read
// and one write of its stream in flight, and a caller's wait never cancels
// them. So a receive abandoned at its deadline (or through its cancellation
// slot) loses nothing: the read it started lands in the read buffer and the
// next receive carries on. A send that passes its time-out fails with
// "deadline has elapsed" but its frame stays queued and goes out whole, in
// order, before later frames; the peer never sees a torn frame.
//
// One receive and one send may wait at the same time; the link and its
// callers run on one single-threaded executor.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/tcp/byte_stream.h"
#include "libs/zvk_common/src/tcp/cipher.h"
#include "libs/zvk_common/src/tcp/socket.h"

namespace zvk_common::tcp {

// The largest frame payload: the limit of the 4-byte header.
inline constexpr std::uint64_t MAX_FRAME_PAYLOAD = 0x3FFFFFFF;
// A send whose queue already holds this much waits for it to go out first.
inline constexpr std::size_t WRITE_THRESHOLD = 8192;

class TcpFramedLink {
 public:
  TcpFramedLink(ByteStream stream, SocketAddress local_address);
  TcpFramedLink(TcpFramedLink&&) noexcept;
  TcpFramedLink& operator=(TcpFramedLink&&) noexcept;
  // Closes the stream; the keys wipe themselves.
  ~TcpFramedLink();

  const SocketAddress& local_address() const { return local_address_; }

  // Replaces the cipher (the old keys are wiped); the new one counts from 0.
  void set_cipher(FrameCipher cipher) { cipher_.emplace(std::move(cipher)); }
  const FrameCipher* cipher() const { return cipher_ ? &*cipher_ : nullptr; }

  // 0: a send waits as long as the stream needs.
  void set_send_timeout_ms(std::uint64_t ms) { send_timeout_ms_ = ms; }
  std::uint64_t send_timeout_ms() const { return send_timeout_ms_; }

  // One frame: sealed when keyed, header added, handed to the stream. The
  // bytes are copied before the first suspension.
  boost::asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> message);

  // The next frame (opened when keyed), nullopt at the end of the stream.
  boost::asio::awaitable<IoResult<std::optional<Bytes>>> recv();
  // The same, but nullopt also when the deadline passes first. A frame that
  // is ready when the deadline passes is still delivered.
  boost::asio::awaitable<IoResult<std::optional<Bytes>>> recv_until(Clock::time_point deadline);

  // Bytes of sent frames that have not reached the stream yet.
  std::size_t queued_bytes() const;

  struct State;

 private:
  boost::asio::awaitable<IoResult<std::optional<Bytes>>> receive(std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> state_;
  SocketAddress local_address_;
  std::optional<FrameCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
};

}  // namespace zvk_common::tcp
