// Our association and data channels against an independent SCTP stack:
// aiortc's, driven by a small Python script over UDP on loopback with the
// DTLS layer left out (each UDP datagram is one SCTP packet).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/ice_peers/run_until.h"
#include "libs/testing/net/netns.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/channels.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/sctp_transport.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {

using namespace std::chrono_literals;

// argv: our UDP port, the ICE role aiortc takes (its SCTP "server" is the
// controlled side, which waits for the INIT and uses even channel ids).
constexpr const char* kScript = R"PY(
import asyncio, socket, sys
from aiortc.rtcsctptransport import RTCSctpTransport, RTCSctpCapabilities
from aiortc.rtcdatachannel import RTCDataChannel, RTCDataChannelParameters

port, role = int(sys.argv[1]), sys.argv[2]
lines = []

class Ice:
    def __init__(self, role):
        self.role = role

class Dtls:
    def __init__(self):
        self.state = "connected"
        self.transport = Ice(role)
        self.receiver = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
    def _register_data_receiver(self, r):
        self.receiver = r
    def _unregister_data_receiver(self, r):
        self.receiver = None
    async def _send_data(self, data):
        self.sock.sendto(data, ("127.0.0.1", port))

async def main():
    loop = asyncio.get_event_loop()
    dtls = Dtls()
    sctp = RTCSctpTransport(dtls)
    done = asyncio.Event()

    @sctp.on("datachannel")
    def on_channel(ch):
        lines.append("remote %d %s %s %s" % (ch.id, ch.label, ch.protocol, ch.ordered))
        @ch.on("message")
        def on_message(m):
            lines.append(("text %d" if isinstance(m, str) else "binary %d") % len(m))
            ch.send(m)
        @ch.on("close")
        def on_close():
            lines.append("closed %d" % ch.id)
            done.set()

    def readable():
        data = dtls.sock.recv(65536)
        if dtls.receiver:
            asyncio.ensure_future(dtls.receiver._handle_data(data))
    loop.add_reader(dtls.sock.fileno(), readable)
    dtls.sock.sendto(b"hi", ("127.0.0.1", port))
    await sctp.start(RTCSctpCapabilities(maxMessageSize=262144), 5000)
    mine = RTCDataChannel(sctp, RTCDataChannelParameters(label="from-aiortc", protocol="p"))
    @mine.on("open")
    def on_open():
        mine.send("hello from aiortc")
    try:
        await asyncio.wait_for(done.wait(), 20)
    except asyncio.TimeoutError:
        lines.append("timeout")
    await asyncio.sleep(0.3)
    await sctp.stop()
    print("\n".join(lines))

asyncio.run(main())
)PY";

// A loopback socket that takes the sender of the latest datagram as its peer. The script binds a
// port of its own choosing and is told only ours, so it has to speak first. The struct owns fd and
// closes it, so other code that wants to own the socket needs a duplicate.
struct Udp {
  int fd = -1;
  sockaddr_in peer{};
  bool have_peer = false;
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so the kernel picks a free one, which port() reads
    // back for the script's command line.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd); }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // Waits at most the given time for one datagram. A timeout and a failed poll or read both give
  // nullopt; an empty datagram gives an empty vector.
  std::optional<Bytes> receive(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut off before the resize below.
    Bytes b(65536);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t got = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return std::nullopt;
    peer = from;
    have_peer = true;
    b.resize(std::size_t(got));
    return b;
  }
  // Does nothing until receive() has learned a peer. The result of sendto is ignored: to SCTP an
  // unsent datagram is a lost one, which it retransmits.
  void send(const Bytes& b) {
    if (have_peer) ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }
};

// Drives the association by hand, with no event loop: each pass feeds in a packet, runs the
// timers, drains the channel events and sends what has queued up. Both sides open a channel and
// the script echoes what arrives on ours. At the end the lines the script printed are compared
// with what this side saw.
TEST(SctpInterop, ChannelsWithAiortcInBothRoles) {
  // Under CI a missing need fails the test; elsewhere it skips.
  ZVK_NEED(zvk_testing::net::enter_private_network() && ::access("/usr/bin/python3", X_OK) == 0,
           "needs root for a private network and /usr/bin/python3 with aiortc");
  for (bool we_are_dtls_client : {true, false}) {
    SCOPED_TRACE(we_are_dtls_client ? "we are the DTLS client" : "we are the DTLS server");
    Udp udp;
    std::optional<std::expected<platform::ProcessOutput, std::string>> result;
    // Running the script blocks until it exits, so it gets its own thread while this one plays the
    // peer. The thread writes result without a lock, so result may be read only after join().
    std::thread python([&] {
      result = platform::run_process(
          "/usr/bin/python3",
          {"-c", kScript, std::to_string(udp.port()), we_are_dtls_client ? "controlling" : "controlled"}, 40s);
    });
    // The greeting is not SCTP and is not given to the association. Receiving it is what sets the
    // peer address, without which send() would drop our first packets.
    auto hello = udp.receive(10s);
    ASSERT_TRUE(hello) << "the aiortc script did not start";

    Association a(AssociationConfig{}, we_are_dtls_client ? Role::Client : Role::Server, Clock::now());
    ChannelSet set(a, we_are_dtls_client);
    a.start(Clock::now());
    std::optional<std::uint16_t> ours;
    std::vector<channel_event::Message> echoes, theirs;
    std::vector<channel_event::RemoteOpened> opened;
    bool closed = false;
    // No single UDP datagram can hold 100000 bytes, so the message has to be fragmented and
    // reassembled in both directions. The bytes follow i * 7 modulo 256 (byte 37 is 259 - 256 =
    // 3), so a fragment put in the wrong place is likely to break the comparison.
    const Bytes big = [] {
      Bytes b(100000);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i * 7);
      return b;
    }();
    const std::string ping = "ping";
    auto end = Clock::now() + 20s;
    bool close_sent = false;
    while (Clock::now() < end && !closed) {
      auto now = Clock::now();
      auto deadline = a.next_deadline();
      auto wait = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) : 20ms;
      // An overdue deadline makes the wait negative, which poll would take as wait without limit,
      // hence the lower bound of 0. The upper bound of 20 ms keeps the loop checking its own end
      // time even when the next timer is far off.
      wait = std::clamp<std::chrono::milliseconds>(wait, 0ms, 20ms);
      if (auto b = udp.receive(wait)) a.handle_packet(*b, Clock::now());
      // Called on each pass, whether or not a packet came or the deadline has been reached.
      a.handle_timeout(Clock::now());
      set.process(Clock::now());
      while (auto e = set.poll_event()) {
        if (std::holds_alternative<channel_event::Established>(*e)) {
          // The channel is used at once: the four messages are queued without waiting for the
          // other side to acknowledge the OPEN.
          auto id = set.open(ChannelParams{"ours", "proto"}, Clock::now());
          ASSERT_TRUE(id);
          ours = *id;
          ASSERT_TRUE(set.send(*ours, Bytes(ping.begin(), ping.end()), false, Clock::now()));
          ASSERT_TRUE(set.send(*ours, big, true, Clock::now()));
          // SCTP cannot carry a message without payload, so empty text and empty binary have PPIDs
          // of their own (56 and 57). These two sends check that both survive the trip as empty
          // and keep their kind.
          ASSERT_TRUE(set.send(*ours, {}, false, Clock::now()));
          ASSERT_TRUE(set.send(*ours, {}, true, Clock::now()));
        } else if (auto* r = std::get_if<channel_event::RemoteOpened>(&*e)) {
          opened.push_back(*r);
        } else if (auto* m = std::get_if<channel_event::Message>(&*e)) {
          a.consume(m->wire_bytes, Clock::now());
          (ours && m->id == *ours ? echoes : theirs).push_back(*m);
        } else if (auto* c = std::get_if<channel_event::Closed>(&*e)) {
          // Only the end of our own channel stops the loop; a Closed event for another id is
          // passed over.
          if (ours && c->id == *ours) closed = true;
        }
      }
      // The script finishes once it sees a channel close, so the close waits until all four echoes
      // and the script's own message are in. close_sent keeps later passes from closing again
      // while the Closed event is still awaited.
      if (echoes.size() == 4 && !theirs.empty() && !close_sent) {
        set.close(*ours, Clock::now());
        close_sent = true;
      }
      // Comes last in the pass, so packets caused by the opens, sends and closes above leave
      // without waiting for another round.
      for (const Bytes& p : a.take_packets()) udp.send(p);
    }
    // Let the last packets out, then wait for the script.
    for (int i = 0; i < 20; ++i) {
      // At most 20 waits of 10 ms. Incoming packets are still answered, because the script sleeps
      // 0.3 s after the close and then stops its transport.
      if (auto b = udp.receive(10ms)) a.handle_packet(*b, Clock::now());
      for (const Bytes& p : a.take_packets()) udp.send(p);
    }
    python.join();
    // Two layers are checked: whether the thread stored a result at all, and whether that result
    // holds process output or an error text.
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    const auto& out = **result;
    ASSERT_EQ(out.exit_status, 0) << out.err;
    ASSERT_TRUE(ours);
    std::string id = std::to_string(*ours);
    // The DTLS client opens channels on even stream ids and the server on odd ones, so both ends
    // can open at the same time without a clash. The script's channel, checked further down, must
    // have the other parity.
    EXPECT_EQ(*ours % 2, we_are_dtls_client ? 0 : 1);
    EXPECT_NE(out.out.find("remote " + id + " ours proto True"), std::string::npos) << out.out;
    // The script adds a line per message as it arrives, so one search for four adjacent lines
    // checks order, length and kind together.
    EXPECT_NE(out.out.find("text 4\nbinary 100000\ntext 0\nbinary 0"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("closed " + id), std::string::npos) << out.out;
    ASSERT_EQ(echoes.size(), 4u);
    EXPECT_EQ(std::string(echoes[0].data.begin(), echoes[0].data.end()), ping);
    EXPECT_FALSE(echoes[0].binary);
    EXPECT_EQ(echoes[1].data, big);
    EXPECT_TRUE(echoes[2].data.empty());
    EXPECT_FALSE(echoes[2].binary);
    EXPECT_TRUE(echoes[3].data.empty());
    EXPECT_TRUE(echoes[3].binary);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].params.label, "from-aiortc");
    EXPECT_EQ(opened[0].params.protocol, "p");
    EXPECT_EQ(opened[0].id % 2, we_are_dtls_client ? 1 : 0);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(std::string(theirs[0].data.begin(), theirs[0].data.end()), "hello from aiortc");
    EXPECT_TRUE(closed);
  }
}

// The same over aiortc's DTLS as well: our DtlsTransport and SctpTransport
// on a UDP socket against aiortc's RTCDtlsTransport and RTCSctpTransport.
// The first datagram each way carries the sender's fingerprint.
constexpr const char* kDtlsScript = R"PY(
import asyncio, socket, sys
from aiortc.rtcdtlstransport import RTCCertificate, RTCDtlsTransport, RTCDtlsParameters, RTCDtlsFingerprint
from aiortc.rtcsctptransport import RTCSctpTransport, RTCSctpCapabilities

port, ice_role, dtls_role = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lines = []

class Ice:
    def __init__(self, sock, role):
        self.role = role
        self.sock = sock
        self.queue = asyncio.Queue()
    async def _send(self, data):
        self.sock.sendto(data, ("127.0.0.1", port))
    async def _recv(self):
        data = await self.queue.get()
        if data is None:
            raise ConnectionError
        return data

async def main():
    loop = asyncio.get_event_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    ice = Ice(sock, ice_role)
    cert = RTCCertificate.generateCertificate()
    remote = asyncio.get_event_loop().create_future()
    def readable():
        data = sock.recv(65536)
        if data.startswith(b"fp:"):
            if not remote.done():
                remote.set_result(data[3:].decode())
        else:
            ice.queue.put_nowait(data)
    loop.add_reader(sock.fileno(), readable)
    fp = cert.getFingerprints()[0]
    sock.sendto(("fp:%s %s" % (fp.algorithm, fp.value)).encode(), ("127.0.0.1", port))
    alg, value = (await remote).split(" ", 1)
    dtls = RTCDtlsTransport(ice, [cert])
    dtls._set_role(dtls_role)
    done = asyncio.Event()
    @dtls.on("statechange")
    def on_state():
        lines.append("dtls " + dtls.state)
        if dtls.state in ("closed", "failed"):
            done.set()
    sctp = RTCSctpTransport(dtls)
    @sctp.on("datachannel")
    def on_channel(ch):
        lines.append("remote %d %s" % (ch.id, ch.label))
        @ch.on("message")
        def on_message(m):
            lines.append(("text %d" if isinstance(m, str) else "binary %d") % len(m))
            ch.send(m)
    await dtls.start(RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint(alg, value)]))
    if dtls.state == "connected":
        await sctp.start(RTCSctpCapabilities(maxMessageSize=262144), 5000)
    try:
        await asyncio.wait_for(done.wait(), 20)
    except asyncio.TimeoutError:
        lines.append("timeout")
    print("\n".join(lines))

asyncio.run(main())
)PY";

namespace asio = boost::asio;

// One UDP socket as the selected path.
class UdpPath final : public ice::DatagramPath {
 public:
  // Takes over fd: the asio socket closes it, so the caller must hand in a descriptor that nothing
  // else will close.
  UdpPath(asio::io_context& io, int fd, asio::ip::udp::endpoint peer)
      : io_(io), socket_(io, asio::ip::udp::v4(), fd), peer_(peer) {}
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  ice::PathState state() const override { return closed_ ? ice::PathState::Closed : ice::PathState::Connected; }
  // Sends synchronously. The overload with an error code is used so that a failed send does not
  // throw; the datagram then simply counts as lost. After close() nothing is sent.
  void send(std::span<const std::uint8_t> d) override {
    boost::system::error_code ec;
    if (!closed_) socket_.send_to(asio::buffer(d.data(), d.size()), peer_, 0, ec);
  }
  // Stores the handler before the first read is started, and from then on read() renews itself.
  // Meant to be called once per path, as each call starts a chain of reads on the one buffer.
  void on_receive(ReceiveHandler h) override {
    receive_ = std::move(h);
    read();
  }
  // This path is up from the start, so the handler gets a single Connected report and is not kept
  // for later changes. Posting it means it runs from the io_context once the registering call has
  // returned, not in the middle of it.
  void on_state(StateHandler h) override {
    asio::post(io_, [h] { h(ice::PathState::Connected); });
  }
  // Closing the socket cancels the pending receive. Its handler then runs with an error and ends
  // the read chain, provided the io_context is still being run.
  void close() override {
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  void read() {
    // The handler captures a bare this, which does not keep the path alive, so the path must still
    // exist when the handler runs.
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      // The span points into buffer_, which the next read overwrites, so a receiver has to copy
      // whatever it wants to keep. The next read starts only after the receiver returns.
      if (receive_) receive_(std::span<const std::uint8_t>(buffer_.data(), n));
      read();
    });
  }
  asio::io_context& io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint peer_, from_;
  std::array<std::uint8_t, 65536> buffer_{};
  ReceiveHandler receive_;
  bool closed_ = false;
};

using zvk_testing::ice_peers::run_until;

// Covers the full stack through its coroutine interface. The fingerprints are swapped in plain
// datagrams over the blocking socket first; after that asio takes over the same port and all
// further traffic is DTLS. Closing DTLS on our side is what lets the script finish.
TEST(SctpInterop, DataChannelsOverDtlsWithAiortcInBothRoles) {
  ZVK_NEED(zvk_testing::net::enter_private_network() && ::access("/usr/bin/python3", X_OK) == 0,
           "needs root for a private network and /usr/bin/python3 with aiortc");
  for (bool we_are_dtls_client : {true, false}) {
    SCOPED_TRACE(we_are_dtls_client ? "we are the DTLS client" : "we are the DTLS server");
    Udp udp;
    std::optional<std::expected<platform::ProcessOutput, std::string>> result;
    // The script gets the DTLS role opposite to ours. Its ICE role is a separate argument, because
    // aiortc derives the SCTP side and the parity of channel ids from that one.
    std::thread python([&] {
      result = platform::run_process("/usr/bin/python3",
                                     {"-c", kDtlsScript, std::to_string(udp.port()),
                                      we_are_dtls_client ? "controlling" : "controlled",
                                      we_are_dtls_client ? "server" : "client"},
                                     40s);
    });
    auto hello = udp.receive(10s);
    ASSERT_TRUE(hello) << "the aiortc script did not start";
    std::string text(hello->begin(), hello->end());
    ASSERT_EQ(text.rfind("fp:", 0), 0u) << text;
    auto theirs = dtls::parse_fingerprint(text.substr(3));
    ASSERT_TRUE(theirs) << theirs.error().message;
    auto cert = *dtls::Certificate::generate();
    std::string mine = "fp:" + cert->fingerprint().text();
    // The script waits for this before it creates its DTLS transport. It tells the datagram from
    // DTLS by the "fp:" prefix and queues anything else, so a handshake packet that overtakes it
    // is not lost.
    udp.send(Bytes(mine.begin(), mine.end()));

    asio::io_context io;
    // sin_port is in network byte order, while asio expects a port in host order.
    asio::ip::udp::endpoint peer(asio::ip::address_v4::loopback(), ntohs(udp.peer.sin_port));
    // Udp and the asio socket each close their own descriptor. Both refer to the same bound port,
    // so the script keeps talking to one address. From here on only asio may read, or the two
    // would take datagrams from each other.
    int fd = ::dup(udp.fd);
    auto path = std::make_shared<UdpPath>(io, fd, peer);
    auto d = *dtls::DtlsTransport::create(path, cert);
    auto s = SctpTransport::create(d, we_are_dtls_client);
    std::vector<SctpChannelPtr> remote;
    s->on_channel([&](SctpChannelPtr c) { remote.push_back(c); });
    // The DTLS role here and the flag given to SctpTransport::create must agree, so both come from
    // the same variable.
    d->start(we_are_dtls_client ? dtls::DtlsRole::Client : dtls::DtlsRole::Server, *theirs);
    SctpChannelPtr ours;
    std::vector<ChannelMessage> echoes;
    const Bytes big(100000, 0x3C);
    // Runs only while run_until drives io, and refers to locals of this loop body. An early
    // co_return reports nothing itself: echoes stays short of two and the wait below fails.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ChannelParams params{"ours"};
      auto c = co_await s->open_channel(params);
      if (!c) co_return;
      ours = *c;
      const std::string ping = "ping";
      Bytes ping_bytes(ping.begin(), ping.end());
      auto w1 = co_await ours->write(ping_bytes, false);
      auto w2 = co_await ours->write(big, true);
      // EXPECT rather than ASSERT, because a failing ASSERT uses a plain return, which a coroutine
      // does not allow.
      EXPECT_TRUE(w1 && w2);
      for (int i = 0; i < 2; ++i) {
        auto r = co_await ours->read();
        // Ends on a failed read as well as on a successful one that holds no message.
        if (!r || !*r) co_return;
        echoes.push_back(std::move(**r));
      }
    }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return echoes.size() == 2; }, 15s))
        << "dtls " << dtls::dtls_state_name(d->state()) << " " << d->error();
    EXPECT_EQ(std::string(echoes[0].data.begin(), echoes[0].data.end()), "ping");
    EXPECT_FALSE(echoes[0].binary);
    EXPECT_EQ(echoes[1].data, big);
    // close_notify ends aiortc's side.
    d->close();
    // The condition is never true, so this just runs io for 300 ms. The closing alert has to leave
    // now, because join() blocks this thread and nothing drives io meanwhile.
    run_until(io, [] { return false; }, 300ms);
    python.join();
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    const auto& out = **result;
    ASSERT_EQ(out.exit_status, 0) << out.err;
    EXPECT_NE(out.out.find("dtls connected"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("remote " + std::to_string(ours->id()) + " ours"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("text 4\nbinary 100000"), std::string::npos) << out.out;
    // Shows that the script saw the DTLS transport close, and did not merely run into its 20 s
    // timeout.
    EXPECT_NE(out.out.find("dtls closed"), std::string::npos) << out.out;
    EXPECT_EQ(*d->remote_fingerprint(), *theirs);
    s->abort("test over");
    path->close();
    // Gives the cancelled receive a chance to complete while the path and io still exist.
    run_until(io, [] { return false; }, 50ms);
  }
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sctp
