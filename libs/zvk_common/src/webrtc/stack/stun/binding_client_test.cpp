/*
 * Tests the Binding client at two levels. The Sim tests run the bare transaction on a simulated
 * network and clock, so ten seconds of silence can be checked to the millisecond. The live tests
 * run the binding_request() coroutine on real loopback sockets, against coturn and against a
 * scripted server that misbehaves on purpose. Several faults appear at both levels with the same
 * expected texts, which keeps the socket loop and the transaction in step.
 */
#include "libs/zvk_common/src/webrtc/stack/stun/binding_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/ice_peers/scripted_stun.h"
#include "libs/testing/net/daemons.h"
#include "libs/testing/simnet/simnet.h"
#include "libs/testing/testing.h"

namespace zvk_common::webrtc::stack::stun {
namespace {

using namespace std::chrono_literals;
using zvk_testing::simnet::SimNetwork;

Endpoint ep(const char* a, unsigned short port) { return Endpoint(boost::asio::ip::make_address(a), port); }

const Endpoint kClient = ep("192.0.2.10", 40000);
const Endpoint kServer = ep("198.51.100.1", 3478);

// The client transaction on the simulated network, with a server that answers
// each request through `answer` (nothing: silence).
struct Sim {
  SimNetwork net{7};
  BindingTransaction tx{kServer};
  std::vector<TimePoint> sends;
  std::function<void(const Bytes& request)> answer;

  // Wires both ends: datagrams for the client go to the transaction, those for the server are
  // logged with their arrival time and passed to the answer callback. The callbacks capture this,
  // so a Sim must stay where it was built.
  Sim() {
    net.bind(kClient, [this](const Endpoint& from, ByteView b) { tx.on_datagram(from, b); });
    net.bind(kServer, [this](const Endpoint&, ByteView b) {
      sends.push_back(net.now());
      if (answer) answer(Bytes(b.begin(), b.end()));
    });
    // Gives the network the transaction's deadline and the action for it, so retransmissions
    // happen in simulated time.
    net.add_timer_source([this] { return tx.next_deadline(); },
                         [this](TimePoint now) {
                           if (auto again = tx.on_timer(now)) net.send(kClient, kServer, *again);
                         });
  }
  Result<Endpoint> run() {
    net.send(kClient, kServer, tx.start(net.now()));
    // 30 s is well past the default limit of 10 s, so even a silent server leaves the transaction
    // done and result() set.
    net.run_for(30s);
    EXPECT_TRUE(tx.done());
    return *tx.result();
  }
  Message request_of(const Bytes& b) { return decode(b).value(); }
  void reply(const Message& m, const Endpoint& from = kServer) { net.send(from, kClient, encode(m)); }
};

TEST(BindingClient, SilenceSendsEverySecondThenTimesOut) {
  Sim s;
  std::set<TransactionId> ids;
  // Collects the ids of all requests; a set of size 1 at the end proves that retransmissions reuse
  // the id.
  s.answer = [&](const Bytes& b) { ids.insert(s.request_of(b).transaction_id); };
  const TimePoint t0 = s.net.now();
  auto r = s.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "STUN request to 198.51.100.1:3478 timed out after 10000 ms");
  // Requests leave at 0, 1, up to 9 s. At 10 s the time-out comes first, hence ten and not eleven.
  ASSERT_EQ(s.sends.size(), 10u);
  // Times are taken on arrival at the server, and the expected 1 ms on top of each whole second is
  // the transit through the simulated network.
  for (std::size_t i = 0; i < s.sends.size(); ++i)
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(s.sends[i] - t0), 1ms + std::chrono::seconds(i));
  EXPECT_EQ(ids.size(), 1u);
  // The request carries the 20-character SOFTWARE.
  auto req = decode(s.net.sent().front().bytes).value();
  EXPECT_EQ(req.text(attr::Software)->size(), 20u);
}

TEST(BindingClient, ResponsesTable) {
  const Endpoint mapped = ep("203.0.113.5", 61000);
  struct Case {
    const char* name;
    std::function<void(Sim&, const Message& req)> respond;
    // Unset means that the request must fail with the error text below.
    std::optional<Endpoint> want;
    std::string error;
  };
  // Starts a success response with the id of the request and no address. The method stays at the
  // default of Message, which the client has to accept as Binding.
  auto success = [](const Message& req) {
    Message m;
    m.cls = Class::Success;
    m.transaction_id = req.transaction_id;
    return m;
  };
  std::vector<Case> cases = {
      {"xor mapped", [&](Sim& s, const Message& q) {
         // Both address attributes are present with different values, so the result shows that the
         // XOR one is preferred.
         auto m = success(q);
         m.add_xor_address(attr::XorMappedAddress, mapped);
         m.add_address(attr::MappedAddress, ep("10.9.9.9", 1));
         s.reply(m);
       }, mapped, ""},
      {"mapped alone", [&](Sim& s, const Message& q) {
         auto m = success(q);
         m.add_address(attr::MappedAddress, mapped);
         s.reply(m);
       }, mapped, ""},
      {"neither", [&](Sim& s, const Message& q) { s.reply(success(q)); }, std::nullopt,
       "STUN response has no mapped address"},
      {"error response", [&](Sim& s, const Message& q) {
         Message m;
         m.cls = Class::Error;
         m.transaction_id = q.transaction_id;
         m.add_error(400, "Bad Request");
         s.reply(m);
       }, std::nullopt, "STUN error response 400: Bad Request"},
      {"other transaction", [&](Sim& s, const Message& q) {
         auto m = success(q);
         // Flipping one bit makes the id differ while the rest of the message stays valid. Such a
         // response still ends the transaction, because it came from the server's address.
         m.transaction_id[0] ^= 1;
         m.add_xor_address(attr::XorMappedAddress, mapped);
         s.reply(m);
       }, std::nullopt, "STUN response from 198.51.100.1:3478 does not decode: transaction id of another request"},
      {"300 bytes", [&](Sim& s, const Message& q) {
         auto m = success(q);
         m.add_xor_address(attr::XorMappedAddress, mapped);
         // 20 bytes of header, 12 for the IPv4 address attribute and 4 + 264 for this one make
         // 300. The client reads 256 of them, so the header announces 280 bytes but 236 follow it.
         m.add(attr::Software, std::string(264, 'x'));
         Bytes b = encode(m);
         ASSERT_EQ(b.size(), 300u);
         s.net.send(kServer, kClient, b);
       }, std::nullopt,
       "STUN response from 198.51.100.1:3478 does not decode: message length 280 does not match the 236 bytes "
       "after the header"},
      {"garbage first", [&](Sim& s, const Message& q) {
         // These three bytes settle the result, so the valid response sent right after them no
         // longer counts.
         s.net.send(kServer, kClient, Bytes{1, 2, 3});
         auto m = success(q);
         m.add_xor_address(attr::XorMappedAddress, mapped);
         s.reply(m);
       }, std::nullopt, "STUN response from 198.51.100.1:3478 does not decode: shorter than a STUN header (3 bytes)"},
      {"another port is ignored", [&](Sim& s, const Message& q) {
         auto m = success(q);
         m.add_xor_address(attr::XorMappedAddress, ep("10.1.1.1", 1));
         // Same address but port 3479: the sender has to match in both, so this one is skipped and
         // the next response decides.
         s.reply(m, ep("198.51.100.1", 3479));
         auto good = success(q);
         good.add_xor_address(attr::XorMappedAddress, mapped);
         s.reply(good);
       }, mapped, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s;
    bool answered = false;
    s.answer = [&](const Bytes& b) {
      // Just the first request gets a reply, so each case runs its script once.
      if (answered) return;
      answered = true;
      c.respond(s, s.request_of(b));
    };
    auto r = s.run();
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
    // The reply arrives before the first interval of 1 s is over, and a finished transaction must
    // not send again.
    EXPECT_EQ(s.sends.size(), 1u);
  }
}

// Runs one real Binding request from a socket bound to the family's loopback.
Result<Endpoint> ask(const Endpoint& server) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  socket.open(server.protocol());
  // Port 0 lets the system choose one. Binding to the server's own address works because the
  // servers used here are on loopback.
  socket.bind(Endpoint(server.address(), 0));
  std::optional<Result<Endpoint>> out;
  // An exception from the coroutine leaves out empty, which is reported as "no result" once
  // io.run() has returned.
  boost::asio::co_spawn(io, binding_request(socket, server, {}), [&](std::exception_ptr e, Result<Endpoint> r) {
    if (!e) out = std::move(r);
  });
  io.run();
  if (!out) return fail("no result");
  // Nothing translates addresses on loopback, so the server must see the socket's own endpoint. A
  // failed request compares an empty endpoint and is flagged here too.
  EXPECT_EQ(out->has_value() ? out->value() : Endpoint(), socket.local_endpoint());
  return *out;
}

TEST(BindingClientLive, CoturnMapsBothFamilies) {
  ZVK_NEED_ICE_NETWORK();
  zvk_testing::TempDir dir;
  auto coturn = zvk_testing::daemons::start_coturn(dir.path(), {.user = {"user", "secret"}});
  for (const char* a : {"127.0.0.1", "::1"}) {
    auto r = ask(ep(a, 3478));
    ASSERT_TRUE(r.has_value()) << a << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::stun


namespace zvk_common::webrtc::stack::stun {
namespace {

using zvk_testing::ice_peers::ScriptedStunServer;

// Takes the settings from the caller and does not compare the mapped address with the socket,
// since the scripted server returns made-up ones.
Result<Endpoint> ask_with(const Endpoint& server, BindingSettings settings) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  socket.open(server.protocol());
  socket.bind(Endpoint(server.address(), 0));
  std::optional<Result<Endpoint>> out;
  boost::asio::co_spawn(io, binding_request(socket, server, settings), [&](std::exception_ptr e, Result<Endpoint> r) {
    if (!e) out = std::move(r);
  });
  io.run();
  return out.value_or(fail("no result"));
}

TEST(BindingClientLive, ScriptedServerFaults) {
  ZVK_NEED_ICE_NETWORK();
  const Endpoint mapped = ep("203.0.113.5", 61000);
  // A second socket of the "server" host: answers from it come from another port.
  boost::asio::io_context decoy_io;
  boost::asio::ip::udp::socket decoy(decoy_io, Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  {
    ScriptedStunServer s(ep("127.0.0.1", 0), [&](const Endpoint& from, const Bytes& req) {
      // The stray answer leaves before the real one and carries another address, so accepting it
      // would change the result.
      decoy.send_to(boost::asio::buffer(ScriptedStunServer::binding_success(req, ep("10.1.1.1", 1))), from);
      return std::vector<Bytes>{ScriptedStunServer::binding_success(req, mapped)};
    });
    auto r = ask_with(s.endpoint(), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, mapped);
  }
  {
    ScriptedStunServer s(ep("127.0.0.1", 0), [&](const Endpoint&, const Bytes& req) {
      auto m = decode(req).value();
      Message resp;
      resp.cls = Class::Success;
      resp.transaction_id = m.transaction_id;
      resp.add_xor_address(attr::XorMappedAddress, mapped);
      // The same 300-byte response as in the simulated table, but here the cut happens in a real
      // socket read into the 256-byte buffer.
      resp.add(attr::Software, std::string(264, 'x'));
      return std::vector<Bytes>{encode(resp)};
    });
    auto r = ask_with(s.endpoint(), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "STUN response from " + endpoint_text(s.endpoint()) +
                                    " does not decode: message length 280 does not match the 236 bytes after the header");
  }
  {
    ScriptedStunServer s(ep("127.0.0.1", 0), [](const Endpoint&, const Bytes&) { return std::vector<Bytes>{}; });
    // Requests go out at 0, 100, 200, 300 and 400 ms, which makes five before the end at 450 ms.
    // The limit lies between two slots, so it does not fall together with a send.
    BindingSettings quick;
    quick.interval = 100ms;
    quick.timeout = 450ms;
    auto r = ask_with(s.endpoint(), quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "STUN request to " + endpoint_text(s.endpoint()) + " timed out after 450 ms");
    EXPECT_EQ(s.requests(), 5u);
  }
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::stun
