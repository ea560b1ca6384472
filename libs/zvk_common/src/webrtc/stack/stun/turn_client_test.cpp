#include "libs/zvk_common/src/webrtc/stack/stun/turn_client.h"

#include <gtest/gtest.h>

namespace zvk_common::webrtc::stack::stun {
namespace {

using namespace std::chrono_literals;

Endpoint ep(const char* a, unsigned short port) { return Endpoint(boost::asio::ip::make_address(a), port); }

const Endpoint kServer = ep("198.51.100.1", 3478);
const Endpoint kRelayed = ep("198.51.100.1", 50000);
const Endpoint kMapped = ep("203.0.113.5", 40000);
const Endpoint kPeer = ep("192.0.2.7", 6000);

// A scripted server side: reads what the client sent, answers by hand.
struct Fixture {
  TimePoint now = TimePoint{} + 1h;
  TurnAllocation alloc{kServer, "user", "secret", false};
  Bytes key = long_term_key("user", "example.org", "secret");

  Message next_request() {
    auto b = alloc.poll_transmit();
    EXPECT_TRUE(b.has_value());
    if (!b) return {};
    return decode(*b).value();
  }
  void answer(const Message& req, Class cls, const std::function<void(Message&)>& fill) {
    Message r;
    r.method = req.method;
    r.cls = cls;
    r.transaction_id = req.transaction_id;
    fill(r);
    alloc.on_server_message(encode(r, {.integrity_key = key, .fingerprint = true}), now);
  }
  void allocate() {
    alloc.start(now);
    auto first = next_request();
    EXPECT_FALSE(first.has(attr::MessageIntegrity));
    answer(first, Class::Error, [](Message& r) {
      r.add_error(401, "Unauthorized");
      r.add(attr::Realm, "example.org");
      r.add(attr::Nonce, "n1");
    });
    auto second = next_request();
    EXPECT_EQ(second.method, method::Allocate);
    EXPECT_EQ(second.text(attr::Username), "user");
    EXPECT_EQ(second.text(attr::Nonce), "n1");
    answer(second, Class::Success, [](Message& r) {
      r.add_xor_address(attr::XorRelayedAddress, kRelayed);
      r.add_xor_address(attr::XorMappedAddress, kMapped);
      r.add_u32(attr::Lifetime, 600);
    });
    auto e = alloc.poll_event();
    ASSERT_TRUE(e && std::holds_alternative<TurnAllocated>(*e));
    EXPECT_EQ(std::get<TurnAllocated>(*e).relayed, kRelayed);
    EXPECT_EQ(std::get<TurnAllocated>(*e).mapped, kMapped);
  }
};

TEST(TurnClient, AuthenticatesPermitsSendsBindsRefreshesAndCloses) {
  Fixture f;
  f.allocate();
  // The first datagram to a peer waits for its permission.
  f.alloc.send_to(kPeer, Bytes{1, 2, 3}, f.now);
  auto perm = f.next_request();
  EXPECT_EQ(perm.method, method::CreatePermission);
  EXPECT_EQ(perm.xor_address(attr::XorPeerAddress)->address(), kPeer.address());
  EXPECT_FALSE(f.alloc.poll_transmit());
  // A stale nonce is retried with the new one.
  f.answer(perm, Class::Error, [](Message& r) {
    r.add_error(438, "Stale Nonce");
    r.add(attr::Nonce, "n2");
  });
  auto again = f.next_request();
  EXPECT_EQ(again.method, method::CreatePermission);
  EXPECT_EQ(again.text(attr::Nonce), "n2");
  f.answer(again, Class::Success, [](Message&) {});
  auto send = decode(f.alloc.poll_transmit().value()).value();
  EXPECT_EQ(send.method, method::Send);
  EXPECT_EQ(send.cls, Class::Indication);
  EXPECT_EQ(send.find(attr::Data)->value, (Bytes{1, 2, 3}));

  // Once a channel is bound, ChannelData replaces the indications.
  f.alloc.bind_channel(kPeer, f.now);
  auto bind = f.next_request();
  EXPECT_EQ(bind.method, method::ChannelBind);
  f.answer(bind, Class::Success, [](Message&) {});
  ASSERT_TRUE(std::holds_alternative<TurnChannelBound>(f.alloc.poll_event().value()));
  f.alloc.send_to(kPeer, Bytes{4, 5}, f.now);
  auto cd = f.alloc.poll_transmit().value();
  auto parsed = read_channel_data(cd).value();
  EXPECT_EQ(parsed.channel, 0x4000);
  EXPECT_EQ(Bytes(parsed.data.begin(), parsed.data.end()), (Bytes{4, 5}));
  // Data from the peer, both ways it can come.
  f.alloc.on_server_message(write_channel_data(0x4000, Bytes{9}, false), f.now);
  EXPECT_EQ(std::get<TurnPeerData>(f.alloc.poll_event().value()).bytes, Bytes{9});

  // The permission is refreshed before its 5 minutes, the allocation before its lifetime.
  std::vector<std::pair<std::chrono::seconds, std::uint16_t>> requests;
  const TimePoint start = f.now;
  while (f.now < start + 600s) {
    auto d = f.alloc.next_deadline();
    ASSERT_TRUE(d);
    f.now = *d;
    f.alloc.on_timer(f.now);
    while (auto b = f.alloc.poll_transmit()) {
      auto m = decode(*b).value();
      requests.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(f.now - start), m.method);
      f.answer(m, Class::Success, [](Message& r) { r.add_u32(attr::Lifetime, 600); });
    }
  }
  auto first_of = [&](std::uint16_t method) {
    for (auto& [t, m] : requests)
      if (m == method) return t;
    return std::chrono::seconds(-1);
  };
  EXPECT_EQ(first_of(method::CreatePermission), 240s);
  EXPECT_EQ(first_of(method::Refresh), 540s);
  EXPECT_EQ(first_of(method::ChannelBind), 540s);

  f.alloc.close(f.now);
  auto last = f.next_request();
  EXPECT_EQ(last.method, method::Refresh);
  EXPECT_EQ(last.u32(attr::Lifetime), 0u);
}

TEST(TurnClient, RefusedAndSilentAllocations) {
  {
    Fixture f;
    f.alloc.start(f.now);
    auto first = f.next_request();
    f.answer(first, Class::Error, [](Message& r) {
      r.add_error(401, "Unauthorized");
      r.add(attr::Realm, "example.org");
      r.add(attr::Nonce, "n1");
    });
    auto second = f.next_request();
    f.answer(second, Class::Error, [](Message& r) { r.add_error(401, "Unauthorized"); });
    auto e = f.alloc.poll_event().value();
    EXPECT_EQ(std::get<TurnFailed>(e).code, 401);
  }
  {
    Fixture f;
    f.alloc.start(f.now);
    int sends = 1;
    while (auto d = f.alloc.next_deadline()) {
      f.now = *d;
      f.alloc.on_timer(f.now);
      while (f.alloc.poll_transmit()) ++sends;
    }
    auto e = f.alloc.poll_event().value();
    EXPECT_EQ(std::get<TurnFailed>(e).code, 0);
    EXPECT_GE(sends, 4);
  }
}

TEST(TurnClient, StreamFramingSplitsMessagesAndStripsPadding) {
  Message m;
  m.method = method::Binding;
  m.cls = Class::Success;
  Bytes stun = encode(m);
  Bytes cd = write_channel_data(0x4001, Bytes{1, 2, 3, 4, 5}, true);
  EXPECT_EQ(cd.size(), 12u);
  Bytes stream = cd;
  stream.insert(stream.end(), stun.begin(), stun.end());
  StreamFramer framer;
  for (std::uint8_t b : stream) framer.push(ByteView(&b, 1));
  auto first = framer.next().value();
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(read_channel_data(first)->data.size(), 5u);
  EXPECT_EQ(framer.next().value(), stun);
  EXPECT_FALSE(framer.next());
  framer.push(Bytes{0xFF, 0, 0, 0});
  EXPECT_FALSE(framer.next());
  EXPECT_TRUE(framer.broken());
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::stun
