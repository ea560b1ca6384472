/*
 * Tests IpcConnection over a socket pair and connect_ipc against socket files. In the fixture one
 * end is wrapped in a connection and the other stays a plain descriptor, through which the tests
 * write whole, partial or invalid frames. run() turns each awaitable into a blocking call, so one
 * thread plays both sides, and the peer's bytes are already in the socket buffer when a receive
 * starts.
 */
#include "src/ipc/connection.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/bytes_codec/frame_codec.h"

namespace vodozarezuv::ipc {
namespace {

namespace data = zvk_common::ipc_data::data;
using zvk_common::IoKind;

// co_spawn needs a default-constructible result; an optional gives one.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// restart() lets the same io_context run again after it has run out of work. By the time run()
// returns the operation is complete, so get() does not block; it rethrows an exception that left
// the coroutine.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto result = asio::co_spawn(io, optional_of(std::move(op)), asio::use_future);
  io.restart();
  io.run();
  return std::move(*result.get());
}

// Returns the encoded frame as a string, so a test can write it whole or cut it at a chosen byte.
std::string frame(std::string_view payload) {
  zvk_common::bytes_codec::Bytes out;
  auto encoded = zvk_common::bytes_codec::encode_frame(
      false, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), out);
  EXPECT_TRUE(encoded);
  return std::string(out.begin(), out.end());
}

// Our end is an IpcConnection; the peer end is a plain blocking descriptor.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    IpcSocket socket(io_);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    // socketpair made both ends blocking; only this end is switched, as the IpcConnection
    // constructor asks for a non-blocking socket.
    socket.non_blocking(true);
    conn_.emplace(std::move(socket));
  }
  void TearDown() override {
    conn_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  void peer_write(const std::string& bytes) {
    // Nothing reads while this blocking write runs, so the bytes must fit in the socket buffer.
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void peer_close() {
    ::close(peer_);
    // Marks the descriptor as closed, so that TearDown does not close the same number again.
    peer_ = -1;
  }
  IoResult<std::optional<Data>> next() { return run(io_, conn_->next()); }

  // Declared before conn_ so that it is destroyed after it: the connection's socket uses this
  // context.
  asio::io_context io_;
  std::optional<IpcConnection> conn_;
  int peer_ = -1;
};

TEST_F(Connection, AFrameHoldingOneDataValueIsThatMessage) {
  peer_write(frame(R"({"t":"Close"})"));
  // JSON white space on both sides of the value is still one valid message.
  peer_write(frame(" \n\t{\"t\":\"Close\"}\r\n "));
  // Both frames are already waiting, so the first receive must stop at the frame boundary and
  // leave the second intact.
  for (int i = 0; i < 2; ++i) {
    auto got = next();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE((*got)->is<data::Close>());
  }
}

TEST_F(Connection, AFrameThatIsNoMessageLeavesTheConnectionUsable) {
  const std::string not_messages[] = {
      "",                            // empty payload
      "{\"t\":\"Close\"",            // invalid JSON
      R"({"t":"NoSuchVariant"})",    // unknown variant name
      R"({"t":"Close"} x)",          // trailing characters
      R"({"t":"Close"}{"t":"Close"})",
      "\xff\xfe",                    // not UTF-8
  };
  for (const auto& payload : not_messages) {
    peer_write(frame(payload));
    // The valid frame is queued directly behind the bad one. Reading it next shows that exactly
    // the bad frame was consumed.
    peer_write(frame(R"({"t":"Close"})"));
    auto skipped = next();
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_FALSE(skipped->has_value()) << payload;
    auto valid = next();
    ASSERT_TRUE(valid && valid->has_value()) << payload;
    EXPECT_TRUE((*valid)->is<data::Close>());
  }
}

TEST_F(Connection, PeerClosingBetweenFramesIsResetByThePeer) {
  peer_write(frame(R"({"t":"Close"})"));
  peer_close();
  auto first = next();
  // The frame written before the close is still delivered; the end of the stream shows only on the
  // receive after it.
  ASSERT_TRUE(first && first->has_value());
  for (int i = 0; i < 2; ++i) {  // final: it stays so
    auto after = next();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), kResetByPeer);
  }
}

TEST_F(Connection, PeerClosingInsideAFrameIsAnotherError) {
  std::string whole = frame(R"({"t":"Close"})");
  // Five bytes stop inside the payload, so the stream ends with the frame incomplete, which must
  // not look like an orderly close.
  peer_write(whole.substr(0, 5));
  peer_close();
  auto got = next();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text(), kResetByPeer);
  EXPECT_NE(got.error().kind, IoKind::ConnectionReset);
}

TEST_F(Connection, ATimedOutReceiveKeepsWhatArrivedForTheNextOne) {
  std::string whole = frame(R"({"t":"Close"})");
  peer_write(whole.substr(0, 4));  // header and part of the payload
  auto start = std::chrono::steady_clock::now();
  auto timed = run(io_, conn_->next_timeout(1000));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, IoKind::TimedOut);
  EXPECT_GE(waited, std::chrono::milliseconds(1000));  // never gives up early

  // Sends only the remainder. Had the timed-out receive lost the first four bytes, these would be
  // taken for the start of a new frame and the message could not be read.
  peer_write(whole.substr(4));
  auto late = run(io_, conn_->next_timeout(1000));
  ASSERT_TRUE(late) << late.error().text();
  ASSERT_TRUE(late->has_value());
  EXPECT_TRUE((*late)->is<data::Close>());
}

TEST_F(Connection, SendWritesOneFrameOfTheMessageText) {
  Data message{data::SecurityConfigError{"boom"}};
  auto sent = run(io_, conn_->send(message));
  ASSERT_TRUE(sent) << sent.error().text();
  // The expected bytes come from the same writer and codec, so this checks that send adds nothing
  // and leaves nothing out, not the wire format itself.
  const std::string expected = frame(zvk_common::ipc_data::write_data_message(message));
  std::string got(expected.size(), '\0');
  // The peer end blocks, but run() has already completed the send, so the bytes are there to read.
  ASSERT_EQ(::read(peer_, got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, expected);
}

TEST(ConnectIpc, FailuresOfTheSystemComeBackAsTheirErrors) {
  zvk_testing::TempDir dir;
  asio::io_context io;
  // The limit of 60000 ms is far longer than the failure should take; a connect that waited for
  // its deadline would come back as TimedOut instead of NotFound.
  auto missing = run(io, connect_ipc(dir / "missing", 60000));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);

  // A socket file nobody listens on any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding creates the socket file, and closing the descriptor does not remove it. The connect
  // therefore finds a file with no listener and is refused.
  auto ep = asio::local::stream_protocol::endpoint(dir / "stale");
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(ep.data()), static_cast<socklen_t>(ep.size())), 0);
  ::close(fd);
  auto refused = run(io, connect_ipc(dir / "stale", 60000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);

  // 5 + 200 = 205 characters do not fit in sun_path, so the path is rejected before a socket is
  // opened.
  auto too_long = run(io, connect_ipc("/tmp/" + std::string(200, 'x'), 60000));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, IoKind::InvalidInput);
}

TEST(ConnectIpc, ConnectsToAListenerAndTheAcceptedEndSeesTheFrames) {
  zvk_testing::TempDir dir;
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(dir / "sock"));
  // The acceptor is already listening, so the kernel completes the connect before accept() is
  // called; the blocking accept below then finds the connection waiting.
  auto conn = run(io, connect_ipc(dir / "sock", 1000));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE(::fcntl(conn->native_handle(), F_GETFD) & FD_CLOEXEC);
  auto accepted = acceptor.accept();
  ASSERT_TRUE(run(io, conn->send(Data{data::Close{}})));
  IpcConnection server(std::move(accepted));
  auto got = run(io, server.next_timeout(5000));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->is<data::Close>());
}

}  // namespace
}  // namespace vodozarezuv::ipc
