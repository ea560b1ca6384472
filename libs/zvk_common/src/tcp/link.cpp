/*
 * Carries length-prefixed frames over a byte stream, with reads and writes that outlive the calls
 * that began them. Completion handlers record their results in a shared State and wake the waiting
 * coroutine, which looks at that state again in a loop. Sending appends a frame to a queue and
 * waits until a running byte count passes its end; receiving decodes from a buffer that background
 * reads fill. The State is held by shared_ptr because a handler may still run after the link is
 * gone. Nothing is locked, so handlers and callers must share one thread of execution.
 */
#include "libs/zvk_common/src/tcp/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"
#include "libs/zvk_common/src/bytes_codec/framed.h"
#include "libs/zvk_common/src/tcp/wait.h"

namespace zvk_common::tcp {
namespace {

// The room asked for before each read, not a limit on frames: a longer frame is gathered over
// several reads.
constexpr std::size_t kMinRead = 4096;

}  // namespace

struct TcpFramedLink::State {
  explicit State(ByteStream s) : stream(std::move(s)), codec(UINT64_MAX, false) {
    pending.reserve(bytes_codec::INITIAL_BUFFER_CAPACITY);
    writing.reserve(bytes_codec::INITIAL_BUFFER_CAPACITY);
  }

  ByteStream stream;
  bool closed = false;

  // Reading. The read in flight writes into the spare room of `read`, so the
  // buffer is only decoded or grown while no read is in flight.
  bytes_codec::ReadBuffer read;
  bytes_codec::FrameCodec codec;
  // Set by start_read and cleared by its handler. read_done then stays set until a receive has
  // committed read_n bytes, so a result that arrives with nobody waiting is kept.
  bool read_in_flight = false;
  bool read_done = false;
  boost::system::error_code read_ec;
  std::size_t read_n = 0;
  bool eof_seen = false;   // the stream has ended (a later read may find more)
  bool at_eof = false;     // the last read was the end; decide on the buffer
  bool errored = false;    // an error was answered; the next receive gives nothing
  boost::asio::steady_timer* read_waiter = nullptr;

  // Writing: `writing` is in flight from writing_pos on, `pending` collects
  // the frames sent meanwhile.
  Bytes writing;
  std::size_t writing_pos = 0;
  Bytes pending;
  bool write_in_flight = false;
  // Running totals of encoded bytes, headers included, which are never reset. With 100 bytes
  // appended so far, an unkeyed 5-byte message adds 6, and its send is done once written reaches
  // 106.
  std::uint64_t appended = 0;
  std::uint64_t written = 0;
  // Kept until a send picks it up, which may be a later send than the one whose bytes failed.
  std::optional<IoError> write_error;
  boost::asio::steady_timer* write_waiter = nullptr;

  // With 1000 bytes in writing, writing_pos at 400 and 50 bytes pending, 650 are queued.
  std::size_t queued() const { return (writing.size() - writing_pos) + pending.size(); }
};

namespace {

using State = TcpFramedLink::State;

// To be called only while no read is in flight and no finished one is uncommitted, since prepare
// may move the buffer. The handler only records the outcome; the next receive does the commit.
void start_read(const std::shared_ptr<State>& s) {
  auto room = s->read.prepare(kMinRead);
  s->read_in_flight = true;
  s->stream.async_read_some(boost::asio::buffer(room.data(), room.size()),
                            [s](boost::system::error_code ec, std::size_t n) {
                              s->read_in_flight = false;
                              s->read_done = true;
                              s->read_ec = ec;
                              s->read_n = n;
                              wake(s->read_waiter);
                            });
}

// Starts one write unless one is running. Its handler calls back in here, so the queue drains
// without any send waiting, which is how a timed-out frame still goes out.
void kick_writer(const std::shared_ptr<State>& s) {
  if (s->write_in_flight || s->closed) return;
  // The buffers are swapped only when the one in flight is used up. Frames are therefore appended
  // to pending while the stream reads from writing, whose memory must not move.
  if (s->writing_pos == s->writing.size()) {
    s->writing.clear();
    s->writing_pos = 0;
    std::swap(s->writing, s->pending);
  }
  if (s->writing.empty()) return;
  s->write_in_flight = true;
  auto rest = boost::asio::buffer(s->writing.data() + s->writing_pos, s->writing.size() - s->writing_pos);
  s->stream.async_write_some(rest, [s](boost::system::error_code ec, std::size_t n) {
    s->write_in_flight = false;
    // Counted before the error is looked at, so a later attempt resumes at the first byte not yet
    // taken and the frame is neither torn nor repeated.
    s->writing_pos += n;
    s->written += n;
    if (!ec && n == 0) {
      s->write_error = IoError{IoKind::WriteZero, "failed to write frame to transport"};
    } else if (ec) {
      s->write_error = bytes_codec::io_error_from(ec);
    } else {
      kick_writer(s);
    }
    // Wakes after partial writes too; the sender checks its own target and waits again if needed.
    wake(s->write_waiter);
  });
}

}  // namespace

TcpFramedLink::TcpFramedLink(ByteStream stream, SocketAddress local_address)
    : state_(std::make_shared<State>(std::move(stream))), local_address_(local_address) {}

TcpFramedLink::TcpFramedLink(TcpFramedLink&&) noexcept = default;
// The old stream is closed before its state is let go, because handlers may still hold that state;
// closing ends their operations. The closed flag keeps kick_writer from starting another write.
TcpFramedLink& TcpFramedLink::operator=(TcpFramedLink&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->closed = true;
      state_->stream.close();
    }
    state_ = std::move(other.state_);
    local_address_ = other.local_address_;
    cipher_ = std::move(other.cipher_);
    send_timeout_ms_ = other.send_timeout_ms_;
  }
  return *this;
}

TcpFramedLink::~TcpFramedLink() {
  // Null after a move, when the stream belongs to another link.
  if (state_) {
    state_->closed = true;
    state_->stream.close();
  }
}

std::size_t TcpFramedLink::queued_bytes() const { return state_->queued(); }

boost::asio::awaitable<IoResult<void>> TcpFramedLink::send(std::span<const std::uint8_t> message) {
  // Turns off throwing on cancellation, so that a cancelled wait can be reported as an Interrupted
  // result.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<State> s = state_;
  // The length is checked before sealing: a frame refused after sealing
  // would cost a counter value the peer never sees.
  const std::uint64_t sealed_size = message.size() + (cipher_ ? TAG_BYTES : 0);
  if (sealed_size > MAX_FRAME_PAYLOAD) co_return io_fail(IoKind::InvalidInput, "Overflow");
  std::optional<Clock::time_point> deadline;
  // Fixed before queueing, so the limit also covers the time spent on older bytes.
  if (send_timeout_ms_ != 0) deadline = deadline_after_ms(send_timeout_ms_);

  // Queued before waiting for older bytes, so that a frame that is sealed is
  // also always sent.
  const std::size_t before = s->pending.size();
  if (cipher_) {
    Bytes sealed = seal_frame(*cipher_, message);
    auto encoded = bytes_codec::encode_frame(false, sealed, s->pending);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  } else {
    auto encoded = bytes_codec::encode_frame(false, message, s->pending);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  }
  s->appended += s->pending.size() - before;
  const std::uint64_t target = s->appended;

  for (;;) {
    // Checked first: a frame that has gone out whole is a success, even if a write error was
    // recorded after it.
    if (s->written >= target) co_return IoResult<void>{};
    if (s->write_error) {
      IoError e = std::move(*s->write_error);
      s->write_error.reset();
      co_return std::unexpected(std::move(e));
    }
    if (s->closed) co_return io_fail(IoKind::NotConnected, "the link is closed");
    if (!s->write_in_flight) kick_writer(s);
    if (s->written >= target) continue;
    Woke woke = co_await wait_for_wake(s->write_waiter, deadline);
    // Progress or an error counts before the deadline or a cancellation, so a send that finished
    // at the last moment is not reported as late.
    if (s->written >= target || s->write_error) continue;
    if (woke == Woke::Deadline) co_return std::unexpected(deadline_elapsed());
    if (woke == Woke::Cancelled) co_return io_fail(IoKind::Interrupted, "operation aborted");
  }
}

boost::asio::awaitable<IoResult<std::optional<Bytes>>> TcpFramedLink::recv() { return receive(std::nullopt); }

boost::asio::awaitable<IoResult<std::optional<Bytes>>> TcpFramedLink::recv_until(Clock::time_point deadline) {
  return receive(deadline);
}

// Each pass takes in a finished read, tries to decode, and only then starts a read and waits.
// Frames already buffered are thus delivered without touching the stream.
boost::asio::awaitable<IoResult<std::optional<Bytes>>> TcpFramedLink::receive(
    std::optional<Clock::time_point> deadline) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<State> s = state_;
  for (;;) {
    if (s->errored) {
      s->errored = false;
      co_return std::nullopt;
    }
    if (s->read_done) {
      s->read_done = false;
      s->read.commit(s->read_n);
      if (s->read_ec == boost::asio::error::eof || (!s->read_ec && s->read_n == 0)) {
        // at_eof is acted on only once no whole frame is left in the buffer, so frames that came
        // with the end are still delivered first. eof_seen stays set and stops further reads.
        s->eof_seen = true;
        s->at_eof = true;
      } else if (s->read_ec) {
        co_return std::unexpected(bytes_codec::io_error_from(s->read_ec));
      }
    }
    if (!s->read_in_flight) {
      auto frame = s->codec.decode_frame(s->read);
      if (!frame) {
        s->errored = true;
        co_return std::unexpected(std::move(frame.error()));
      }
      if (*frame) {
        Bytes bytes = std::move(**frame);
        if (cipher_) {
          // errored is not set here: the frame is already out of the buffer and its counter spent,
          // so the next receive goes on with the following frame.
          if (auto opened = open_frame(*cipher_, bytes); !opened) co_return std::unexpected(std::move(opened.error()));
        }
        co_return std::optional<Bytes>(std::move(bytes));
      }
      if (s->at_eof) {
        s->at_eof = false;
        // A consumed header with none of its payload leaves nothing behind:
        // that is a clean end.
        if (s->read.empty()) co_return std::nullopt;
        s->errored = true;
        co_return io_fail(IoKind::Other, bytes_codec::kEndInsideFrame);
      }
      // A byte stream that has ended gives nothing more.
      if (s->closed || s->eof_seen) co_return std::nullopt;
      start_read(s);
    }
    Woke woke = co_await wait_for_wake(s->read_waiter, deadline);
    // A read that finished together with the deadline or a cancellation is decoded first.
    if (s->read_done) continue;
    if (woke == Woke::Deadline) co_return std::nullopt;
    if (woke == Woke::Cancelled) co_return io_fail(IoKind::Interrupted, "operation aborted");
  }
}

}  // namespace zvk_common::tcp
