#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libs/testing/ice_peers/ice_network.h"

namespace zvk_common::webrtc::stack::ice {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One side: its transport, the candidates it announced, what it saw.
struct Side {
  std::shared_ptr<IceTransport> t;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::vector<PathState> states;
  std::vector<Bytes> data;

  Side(asio::io_context& io, bool controlling, IceConfig config) {
    t = IceTransport::create(io.get_executor(), controlling, std::move(config));
    t->on_local_candidate([this](std::optional<std::string> c) {
      if (c) candidates.push_back(*c);
      else gathered = true;
    });
    t->on_state([this](PathState s) { states.push_back(s); });
    t->on_receive([this](std::span<const std::uint8_t> b) { data.emplace_back(b.begin(), b.end()); });
    t->gather();
  }
};

bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(10ms);
    if (io.stopped()) io.restart();
  }
  return done();
}

void introduce(Side& a, Side& b) {
  a.t->set_remote_credentials(b.t->local_credentials());
  b.t->set_remote_credentials(a.t->local_credentials());
  for (const auto& c : b.candidates) ASSERT_TRUE(a.t->add_remote_candidate(c).has_value()) << c;
  for (const auto& c : a.candidates) ASSERT_TRUE(b.t->add_remote_candidate(c).has_value()) << c;
}

IceConfig only(std::function<bool(const asio::ip::address&)> filter) {
  IceConfig c;
  c.address_filter = std::move(filter);
  return c;
}

TEST(IceTransportLive, TwoAgentsConnectOnLoopbackOverEachFamily) {
  ZVK_NEED_ICE_NETWORK();
  struct Case {
    const char* name;
    std::function<bool(const asio::ip::address&)> filter;
  } cases[] = {
      {"ipv4", [](const asio::ip::address& a) { return a.is_v4(); }},
      {"ipv6", [](const asio::ip::address& a) { return a.is_v6() && !a.to_v6().is_link_local(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Side a(io, true, only(c.filter));
    Side b(io, false, only(c.filter));
    ASSERT_TRUE(run_until(io, [&] { return a.gathered && b.gathered; }, 5s));
    ASSERT_FALSE(a.candidates.empty());
    introduce(a, b);
    ASSERT_TRUE(run_until(io, [&] {
      return a.t->state() == PathState::Connected && b.t->state() == PathState::Connected;
    }, 10s));
    const Bytes hello{0x17, 0xfe, 0xfd, 9, 9};
    a.t->send(hello);
    b.t->send(hello);
    ASSERT_TRUE(run_until(io, [&] { return a.data.size() == 1 && b.data.size() == 1; }, 5s));
    EXPECT_EQ(a.data[0], hello);
    auto pair = a.t->selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first.address.address().is_v4(), std::string(c.name) == "ipv4");
    EXPECT_EQ(a.states.front(), PathState::New);
    a.t->close();
    b.t->close();
    ASSERT_TRUE(run_until(io, [&] { return a.states.back() == PathState::Closed; }, 2s));
  }
}

TEST(IceTransportLive, HostGatheringAndTheLinkLocalFilter) {
  ZVK_NEED_ICE_NETWORK();
  auto addresses_of = [](const std::vector<std::string>& texts) {
    std::set<std::string> out;
    for (const auto& t : texts) out.insert(parse_candidate(t)->address.address().to_string());
    return out;
  };
  asio::io_context io;
  Side open(io, true, IceConfig{});
  // The filter the WebRTC set-up installs: IPv6 link-local addresses dropped.
  Side filtered(io, true, only([](const asio::ip::address& a) { return !(a.is_v6() && a.to_v6().is_link_local()); }));
  ASSERT_TRUE(run_until(io, [&] { return open.gathered && filtered.gathered; }, 5s));
  auto all = addresses_of(open.candidates);
  EXPECT_TRUE(all.count("fe80::1")) << ::testing::PrintToString(open.candidates);
  auto some = addresses_of(filtered.candidates);
  EXPECT_FALSE(some.count("fe80::1"));
  EXPECT_TRUE(some.count("127.0.0.2"));
  EXPECT_TRUE(some.count("2001:db8::1"));
  for (const auto& t : open.candidates) {
    auto c = parse_candidate(t);
    ASSERT_TRUE(c.has_value()) << t;
    EXPECT_EQ(c->type, CandidateType::Host);
    EXPECT_EQ(c->to_string(), t);
  }
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice
