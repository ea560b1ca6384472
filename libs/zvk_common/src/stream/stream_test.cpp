#include "libs/zvk_common/src/stream/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <thread>

#include "libs/testing/net/netns.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/testing.h"
#include "libs/testing/webrtc_fake/webrtc_fake.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/socket_client/socket_client.h"
#include "libs/zvk_common/src/webrtc/setup/setup.h"

namespace zvk_common::stream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zvk_testing::proxies::hex;
using zvk_testing::proxies::run_coroutine;
using zvk_testing::proxies::run_program;
using zvk_testing::proxies::unhex;

FrameKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, tcp::KEY_BYTES> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return FrameKey(k);
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// python3-nacl's secret box of m under k with the counter as nonce (hex).
std::string nacl_seal(std::uint8_t key_fill, const Bytes& m, std::uint64_t counter) {
  const char* script =
      "import sys, struct\n"
      "from nacl.secret import SecretBox\n"
      "k, m, c = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])\n"
      "print(SecretBox(k).encrypt(m, struct.pack('<Q', c) + bytes(16)).ciphertext.hex())\n";
  FrameKey k = key_of(key_fill);
  auto [status, out] = run_program("/usr/bin/python3", {"-c", script, hex(k.data(), tcp::KEY_BYTES),
                                                        hex(m.data(), m.size()), std::to_string(counter)});
  EXPECT_EQ(status, 0) << "python3-nacl is needed as the oracle";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One frame as the frame codec writes it, for payloads under 64 bytes.
std::string small_frame(const Bytes& payload) {
  EXPECT_LT(payload.size(), 64u);
  std::string out(1, static_cast<char>(payload.size() << 2));
  out.append(payload.begin(), payload.end());
  return out;
}

envelope::ServerEnvelope nat_query(std::int32_t serial) {
  envelope::ServerEnvelope e;
  envelope::NatCheckQuery q;
  q.serial = serial;
  e.payload = q;
  return e;
}

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_PRIVATE_NETWORK();
    acceptor.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    target = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
  }

  // A Tcp stream by connect_transport, and the server's end of it.
  TransportStream connect() {
    auto stream = run_coroutine(io, connect_transport(target, 3000));
    EXPECT_TRUE(stream) << stream.error().message;
    server.emplace(acceptor->accept());
    return std::move(*stream);
  }

  void server_write(const std::string& bytes) { asio::write(*server, asio::buffer(bytes)); }
  Bytes server_read_frame() {
    std::uint8_t header = 0;
    asio::read(*server, asio::buffer(&header, 1));
    EXPECT_EQ(header & 3, 0) << "only one-byte headers in these tests";
    Bytes payload(header >> 2);
    asio::read(*server, asio::buffer(payload));
    return payload;
  }
  std::size_t server_available() {
    std::this_thread::sleep_for(100ms);
    return server->available();
  }

  IoResult<std::optional<Bytes>> next(TransportStream& s) { return run_coroutine(io, stream_next(s)); }
  IoResult<std::optional<Bytes>> next_within(TransportStream& s, std::uint64_t ms) {
    return run_coroutine(io, stream_next_timeout(s, ms));
  }
  void send(TransportStream& s, const std::string& text) {
    auto* link = s.tcp_link();
    ASSERT_NE(link, nullptr);
    auto sent = run_coroutine(io, link->send(bytes_of(text)));
    ASSERT_TRUE(sent) << sent.error().message;
  }

  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<asio::ip::tcp::socket> server;
  std::string target;
};

TEST_F(Stream, TheTargetTextChoosesTheCarrier) {
  config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["allow-websocket"] = "N"; });
  TransportStream s = connect();
  EXPECT_TRUE(s.is_tcp());
  EXPECT_EQ(s.tcp_link()->send_timeout_ms(), 0u);
  EXPECT_EQ(s.tcp_link()->cipher(), nullptr);

  // An empty target reaches the TCP connect and fails there, with its text.
  auto empty = run_coroutine(io, connect_transport("", 1000));
  ASSERT_FALSE(empty);
  auto direct = run_coroutine(io, socket_client::connect_tcp_via_proxy(std::string(), std::nullopt, 1000));
  ASSERT_FALSE(direct);
  EXPECT_EQ(empty.error(), direct.error());

  // probe_connect is the same connect under its own name.
  auto probed = run_coroutine(io, probe_connect(target, 3000));
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_TRUE(probed->is_tcp());
}

TEST_F(Stream, AMessageIsOneFrameOfTheEnvelopeBytesFromTheBoundAddress) {
  TransportStream s = connect();
  EXPECT_EQ(stream_local_addr(s), server->remote_endpoint());
  auto envelope = nat_query(77);
  auto sent = run_coroutine(io, stream_send_message(s, envelope));
  ASSERT_TRUE(sent) << sent.error().message;
  auto expected = envelope::write_server_envelope(envelope);
  ASSERT_TRUE(expected);
  EXPECT_EQ(server_read_frame(), *expected);
  EXPECT_EQ(server_available(), 0u);
}

TEST_F(Stream, DeadlinesLoseNothing) {
  TransportStream s = connect();
  // Idle at 0 ms: nothing, at once.
  auto started = std::chrono::steady_clock::now();
  auto idle = next_within(s, 0);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  server_write(small_frame(bytes_of("first")));
  auto first = next(s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, bytes_of("first"));

  // A frame already there comes at 0 ms.
  server_write(small_frame(bytes_of("ready")));
  std::this_thread::sleep_for(100ms);
  auto ready = next_within(s, 0);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, bytes_of("ready"));

  // A deadline inside a frame gives nothing; the next receive the whole frame.
  std::string split = small_frame(bytes_of("split in two"));
  server_write(split.substr(0, 5));
  auto cut = next_within(s, 100);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  server_write(split.substr(5));
  auto whole = next_within(s, 3000);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, bytes_of("split in two"));

  // The end of the carrier is nothing as well.
  server->close();
  auto end = next(s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(Stream, VersionZeroTwiceRestartsBothCounters) {
  TransportStream s = connect();
  KeyExchangeTranscript v0;
  const Bytes hello = bytes_of("hello");
  const std::string sealed_first = nacl_seal(9, hello, 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(set_stream_key(s, key_of(9), true, v0));
    EXPECT_EQ(s.tcp_link()->cipher()->send_counter(), 0u);
    EXPECT_EQ(s.tcp_link()->cipher()->receive_counter(), 0u);
    send(s, "hello");
    Bytes on_wire = server_read_frame();
    EXPECT_EQ(hex(on_wire.data(), on_wire.size()), sealed_first);
    // The peer's first frame under the key opens with counter 1 again.
    server_write(small_frame(unhex(sealed_first)));
    auto back = next(s);
    ASSERT_TRUE(back && *back) << (back ? "end" : back.error().message);
    EXPECT_EQ(**back, hello);
  }
}

TEST_F(Stream, OtherVersionsFailAndKeepTheCipher) {
  TransportStream s = connect();
  ASSERT_TRUE(set_stream_key(s, key_of(3), true, KeyExchangeTranscript{}));
  KeyExchangeTranscript v2;
  v2.version = 2;
  auto refused = set_stream_key(s, key_of(4), true, v2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported key exchange version 2");
  // Still the first key, counting on.
  send(s, "hello");
  Bytes on_wire = server_read_frame();
  EXPECT_EQ(hex(on_wire.data(), on_wire.size()), nacl_seal(3, bytes_of("hello"), 1));

  // A derivation that fails (a public key of the wrong size) changes nothing.
  KeyExchangeTranscript bad;
  bad.version = 1;
  bad.public_key_a = Bytes(31, 1);
  bad.public_key_b = Bytes(32, 2);
  EXPECT_FALSE(set_stream_key(s, key_of(5), true, bad));
  send(s, "hello");
  on_wire = server_read_frame();
  EXPECT_EQ(hex(on_wire.data(), on_wire.size()), nacl_seal(3, bytes_of("hello"), 2));
}

TEST_F(Stream, VersionOneCarriesFramesBetweenTwoStreams) {
  TransportStream client = connect();
  auto local = server->local_endpoint();
  TransportStream peer(TransportStream::Tcp{tcp::TcpFramedLink(tcp::ByteStream(std::move(*server)), local)});
  KeyExchangeTranscript t;
  t.public_key_a = Bytes(32, 0xA1);
  t.public_key_b = Bytes(32, 0xB2);
  t.value1 = 7;
  t.version = 1;
  ASSERT_TRUE(set_stream_key(client, key_of(1), true, t));
  ASSERT_TRUE(set_stream_key(peer, key_of(1), false, t));
  EXPECT_TRUE(client.tcp_link()->cipher()->two_key_mode());
  for (int i = 0; i < 3; ++i) {
    auto a = run_coroutine(io, stream_send_message(client, nat_query(i)));
    ASSERT_TRUE(a) << a.error().message;
    auto got = next(peer);
    ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message);
    auto parsed = envelope::parse_server_envelope(**got);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<envelope::NatCheckQuery>(parsed->payload).serial, i);
    auto b = run_coroutine(io, stream_send_message(peer, nat_query(100 + i)));
    ASSERT_TRUE(b);
    auto back = next_within(client, 3000);
    ASSERT_TRUE(back && *back);
    parsed = envelope::parse_server_envelope(**back);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<envelope::NatCheckQuery>(parsed->payload).serial, 100 + i);
  }
  // Both sides as initiator: each seals with the key the other opens with
  // for its own direction, so nothing opens.
  ASSERT_TRUE(set_stream_key(peer, key_of(1), true, t));
  ASSERT_TRUE(set_stream_key(client, key_of(1), true, t));
  ASSERT_TRUE(run_coroutine(io, stream_send_message(client, nat_query(1))));
  auto refused = next(peer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "decryption error");
}

// The server end of a WebSocket carrier: Beast for the opening handshake
// and for reading, raw frames for writing, so a test can cut one in two.
class WsPeer {
 public:
  explicit WsPeer(asio::ip::tcp::socket socket) : ws_(std::move(socket)) {
    ws_.accept();
    ws_.binary(true);
  }
  // An unmasked binary frame, for payloads under 126 bytes.
  static std::string frame(const Bytes& payload) {
    EXPECT_LT(payload.size(), 126u);
    std::string out = {'\x82', static_cast<char>(payload.size())};
    out.append(payload.begin(), payload.end());
    return out;
  }
  void write_raw(const std::string& bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }
  Bytes read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    auto d = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    EXPECT_TRUE(ws_.got_binary());
    return Bytes(p, p + d.size());
  }
  asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

 private:
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

class WebSocketStream : public Stream {
 protected:
  // A WebSocket stream to the acceptor's port by the URL (or by the
  // target, when allow-websocket is "Y"), and the server's end.
  TransportStream connect_ws(const std::string& to) {
    std::thread accepting([&] { peer.emplace(acceptor->accept()); });
    auto stream = run_coroutine(io, connect_transport(to, 3000));
    accepting.join();
    EXPECT_TRUE(stream) << stream.error().message;
    return std::move(*stream);
  }
  std::string url() const { return "ws://" + target + "/ws/relay"; }
  std::optional<WsPeer> peer;
};

TEST_F(WebSocketStream, URLTargetsAndAllowWebsocketChooseTheWebSocket) {
  config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["allow-websocket"] = "N"; });
  TransportStream by_url = connect_ws(url());
  EXPECT_TRUE(by_url.is_websocket());
  EXPECT_EQ(stream_local_addr(by_url), peer->socket().remote_endpoint());

  // "Y": a "host:port" target goes to port + 2.
  config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["allow-websocket"] = "Y"; });
  const auto port = acceptor->local_endpoint().port();
  TransportStream by_option = connect_ws("127.0.0.1:" + std::to_string(port - 2));
  EXPECT_TRUE(by_option.is_websocket());
  config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["allow-websocket"] = "N"; });
}

TEST_F(WebSocketStream, AMessageIsOneBinaryMessageAndDeadlinesLoseNothing) {
  TransportStream s = connect_ws(url());
  auto envelope = nat_query(5);
  ASSERT_TRUE(run_coroutine(io, stream_send_message(s, envelope)));
  EXPECT_EQ(peer->read(), *envelope::write_server_envelope(envelope));

  auto idle = next_within(s, 0);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  peer->write_raw(WsPeer::frame(bytes_of("first")));
  auto first = next(s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, bytes_of("first"));

  peer->write_raw(WsPeer::frame(bytes_of("ready")));
  std::this_thread::sleep_for(100ms);
  auto ready = next_within(s, 0);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, bytes_of("ready"));

  std::string split = WsPeer::frame(bytes_of("split in two"));
  peer->write_raw(split.substr(0, 6));
  auto cut = next_within(s, 100);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  peer->write_raw(split.substr(6));
  auto whole = next(s);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, bytes_of("split in two"));
}

TEST_F(WebSocketStream, KeysAsOnTheTcpCarrier) {
  TransportStream s = connect_ws(url());
  ASSERT_TRUE(set_stream_key(s, key_of(9), true, KeyExchangeTranscript{}));
  ASSERT_TRUE(run_coroutine(io, s.websocket_link()->send(bytes_of("hello"))));
  Bytes sealed = peer->read();
  EXPECT_EQ(hex(sealed.data(), sealed.size()), nacl_seal(9, bytes_of("hello"), 1));
  KeyExchangeTranscript v2;
  v2.version = 2;
  auto refused = set_stream_key(s, key_of(1), true, v2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported key exchange version 2");
  // Restarted by a second version-0 key; the peer's first frame opens.
  ASSERT_TRUE(set_stream_key(s, key_of(9), true, KeyExchangeTranscript{}));
  peer->write_raw(WsPeer::frame(unhex(nacl_seal(9, bytes_of("back"), 1))));
  auto back = next(s);
  ASSERT_TRUE(back && *back) << (back ? "end" : back.error().message);
  EXPECT_EQ(**back, bytes_of("back"));
  ASSERT_TRUE(run_coroutine(io, s.websocket_link()->send(bytes_of("hello"))));
  sealed = peer->read();
  EXPECT_EQ(hex(sealed.data(), sealed.size()), nacl_seal(9, bytes_of("hello"), 1));
}

// The WebRTC carrier on the in-memory stack: the offering side's
// "bootstrap" channel, opened by the test.
class WebRtcStream : public ::testing::Test {
 protected:
  void SetUp() override {
    config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["ice-servers"] = "stun:127.0.0.1:3478"; });
    auto s = run_coroutine(io, connect_transport("webrtc://", 4321));
    ASSERT_TRUE(s) << s.error().message;
    stream.emplace(std::move(*s));
    ASSERT_TRUE(stream->is_webrtc());
    pc = fake_stack->peer_connections().at(0);
    channel = pc->local_channels().at(0);
    channel->open();
    pc->drain();
  }
  std::shared_ptr<zvk_testing::webrtc_fake::FakeRawChannel> raw() { return channel->raw(); }
  IoResult<std::optional<Bytes>> next_within(std::uint64_t ms) {
    return run_coroutine(io, stream_next_timeout(*stream, ms));
  }
  static Bytes piece(std::uint8_t header, const std::string& text) {
    Bytes b(1 + text.size(), header);
    std::copy(text.begin(), text.end(), b.begin() + 1);
    return b;
  }

  zvk_testing::TempHome home;
  asio::io_context io;
  std::shared_ptr<zvk_testing::webrtc_fake::FakeStack> fake_stack =
      std::make_shared<zvk_testing::webrtc_fake::FakeStack>();
  webrtc::ScopedWebRtcStack scoped{fake_stack};
  std::optional<TransportStream> stream;
  std::shared_ptr<zvk_testing::webrtc_fake::FakePeerConnection> pc;
  std::shared_ptr<zvk_testing::webrtc_fake::FakeDataChannel> channel;
};

TEST_F(WebRtcStream, TheTargetReachesTheSetUpUnchanged) {
  auto* link = stream->webrtc_link();
  EXPECT_FALSE(link->relay_only);
  EXPECT_EQ(link->timeout_ms, 4321u);
  EXPECT_EQ(fake_stack->last_settings()->max_binding_requests, std::optional<std::uint16_t>(74));
  EXPECT_EQ(pc->local_description()->type, webrtc::stack::SdpType::Offer);
  EXPECT_EQ(stream_local_addr(*stream), SocketAddress(asio::ip::make_address("0.0.0.0"), 0));

  // A malformed endpoint fails in the set-up, not in TCP.
  auto bad = run_coroutine(io, connect_transport("webrtc://%%", 1000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to decode Base64 SDP");
}

TEST_F(WebRtcStream, OneFrameOfTheEnvelopeBytesAndLosslessDeadlines) {
  auto envelope = nat_query(3);
  ASSERT_TRUE(run_coroutine(io, stream_send_message(*stream, envelope)));
  auto expected = *envelope::write_server_envelope(envelope);
  expected.insert(expected.begin(), webrtc::FRAG_END);
  ASSERT_EQ(raw()->written().size(), 1u);
  EXPECT_EQ(raw()->written()[0], expected);

  auto idle = next_within(0);
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_FALSE(*idle);
  raw()->deliver(piece(webrtc::FRAG_END, "first"));
  auto first = run_coroutine(io, stream_next(*stream));
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().message);
  EXPECT_EQ(**first, bytes_of("first"));

  raw()->deliver(piece(webrtc::FRAG_END, "ready"));
  std::this_thread::sleep_for(50ms);
  auto ready = next_within(0);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, bytes_of("ready"));

  raw()->deliver(piece(webrtc::FRAG_MORE, "split "));
  auto cut = next_within(100);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  raw()->deliver(piece(webrtc::FRAG_END, "in two"));
  auto whole = next_within(3000);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, bytes_of("split in two"));
}

TEST_F(WebRtcStream, KeysAndRelease) {
  KeyExchangeTranscript v1;
  v1.version = 1;
  auto refused = set_stream_key(*stream, key_of(1), true, v1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "key exchange version 1 does not apply to WebRTC");
  EXPECT_FALSE(stream->webrtc_link()->secured->load());
  KeyExchangeTranscript v2;
  v2.version = 2;
  EXPECT_EQ(set_stream_key(*stream, key_of(1), true, v2).error().message, "unsupported key exchange version 2");
  ASSERT_TRUE(set_stream_key(*stream, key_of(1), true, KeyExchangeTranscript{}));
  EXPECT_TRUE(stream->webrtc_link()->secured->load());
  // Frames go as they are: the data channel encrypts.
  ASSERT_TRUE(run_coroutine(io, stream_send_message(*stream, nat_query(1))));
  auto expected = *envelope::write_server_envelope(nat_query(1));
  const Bytes last = raw()->written().back();
  EXPECT_EQ(Bytes(last.begin() + 1, last.end()), expected);

  drop_transport_stream(*stream);
  EXPECT_FALSE(stream->is_webrtc());
  for (int i = 0; i < 300 && pc->close_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pc->close_calls(), 1);
}

struct OffsetCase {
  const char* address;
  std::int32_t offset;
  const char* expected;
};

TEST(OffsetPort, Cases) {
  const OffsetCase cases[] = {
      {"198.51.100.7:21116", 1, "198.51.100.7:21117"},
      {"[2001:db8::7]:21116", -1, "[2001:db8::7]:21115"},
      {"2001:db8::7", 1, "2001:db8::7"},
      {"relay.example", 1, "relay.example"},
      {"relay.example:0", 1, "relay.example:0"},
      {"relay.example:-5", 1, "relay.example:-5"},
      {"a:b:1", 1, "a:b:1"},
      {"relay.example:+80", 1, "relay.example:81"},
      {"relay.example:+-80", 1, "relay.example:+-80"},
      {"relay.example:80x", 1, "relay.example:80x"},
      {"relay.example:", 1, "relay.example:"},
      {"relay.example:99999999999", 1, "relay.example:99999999999"},
      {"beef:8080", 1, "beef:8080"},
      {"[2001:db8::7]:0", 1, "[2001:db8::7]:0"},
      {"[2001:db8::7]:+9", 1, "[2001:db8::7]:+9"},  // the pattern wants digits only
      {":21116", 1, ":21117"},
      {"relay.example:2147483647", 1, "relay.example:-2147483648"},
      {"[::1]:80", 1, "[::1]:80"},  // not the pattern (no leading group), two ":" parts
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offset_port(c.address, c.offset), c.expected) << c.address << " " << c.offset;
  }
}

}  // namespace
}  // namespace zvk_common::stream
