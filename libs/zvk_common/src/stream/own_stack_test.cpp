// The WebRTC carrier on our own stack: two peers in one process, in the ICE
// test network (loopback with IPv4, IPv6 and link-local addresses, plus a
// 169.254.0.0/16 address added here), and coturn for the relay-only case.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/net/daemons.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/stream/stream.h"
#include "libs/zvk_common/src/webrtc/setup/endpoint.h"
#include "libs/zvk_common/src/webrtc/setup/setup.h"
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

namespace zvk_common::stream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zvk_testing::proxies::run_coroutine;

void set(const std::string& key, const std::string& value) {
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}

// The candidate texts ("candidate:...") the link has queued, until none
// came for `quiet`.
Task<std::vector<std::string>> drain_candidates(webrtc::WebRtcLink link, std::chrono::milliseconds quiet) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> out;
  for (;;) {
    auto& receiver = **link.candidate_queue;
    asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto next = receiver.receive();
    auto race = std::move(next) || std::move(wait);
    auto r = co_await std::move(race);
    if (r.index() != 0) break;
    auto& [status, item] = std::get<0>(r);
    if (!item) break;
    // {"candidate":"candidate:...","sdpMid":...}: the text has no quotes.
    const std::string key = R"("candidate":")";
    auto at = item->find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    out.push_back(item->substr(at, item->find('"', at) - at));
  }
  co_return out;
}


class OwnStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_ICE_NETWORK();
    auto [status, out] = zvk_testing::proxies::run_program("/usr/sbin/ip", {"addr", "add", "169.254.7.7/16", "dev", "lo"});
    (void)out;
    ZVK_NEED(status == 0 || status == 2, "cannot add 169.254.7.7 to lo");
    // A STUN server that is not there: gathering has host candidates only.
    set("ice-servers", "stun:127.0.0.1:9");
    set("allow-webrtc-congestion-control", "");
  }

  TransportStream connect(const std::string& target) {
    auto s = run_coroutine(io, connect_transport(target, 8000));
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }

  zvk_testing::TempHome home;
  asio::io_context io;
};

TEST_F(OwnStack, TwoPeersCarryEnvelopesOnceTheAnswerAndCandidatesArePassed) {
  TransportStream offer = connect("webrtc://");
  ASSERT_TRUE(offer.is_webrtc());
  const std::string endpoint = *offer.webrtc_link()->local_endpoint;
  TransportStream answer = connect(endpoint);
  ASSERT_TRUE(answer.is_webrtc());
  EXPECT_EQ(answer.webrtc_link()->peer_key, offer.webrtc_link()->peer_key);

  // What the system leaves to others: the answer to the offerer, and the
  // candidates each way.
  auto json = webrtc::decode_webrtc_endpoint(*answer.webrtc_link()->local_endpoint);
  ASSERT_TRUE(json);
  auto description = webrtc::read_session_description_json(*json);
  ASSERT_TRUE(description);
  auto applied = run_coroutine(io, offer.webrtc_link()->peer_connection->set_remote_description(*description));
  ASSERT_TRUE(applied) << applied.error().message;
  auto offer_candidates = run_coroutine(io, drain_candidates(*offer.webrtc_link(), 1500ms));
  auto answer_candidates = run_coroutine(io, drain_candidates(*answer.webrtc_link(), 1500ms));
  ASSERT_FALSE(offer_candidates.empty());
  ASSERT_FALSE(answer_candidates.empty());
  bool link_local_v4 = false;
  for (const auto& c : offer_candidates) {
    EXPECT_EQ(c.find("fe80"), std::string::npos) << c;
    link_local_v4 |= c.find(" 169.254.7.7 ") != std::string::npos;
  }
  EXPECT_TRUE(link_local_v4) << "no 169.254 candidate";
  for (const auto& c : answer_candidates)
    ASSERT_TRUE(run_coroutine(io, offer.webrtc_link()->peer_connection->add_ice_candidate(c)));
  for (const auto& c : offer_candidates)
    ASSERT_TRUE(run_coroutine(io, answer.webrtc_link()->peer_connection->add_ice_candidate(c)));

  for (int i = 0; i < 3; ++i) {
    envelope::ServerEnvelope e;
    envelope::NatCheckQuery q;
    q.serial = i;
    e.payload = q;
    auto sent = run_coroutine(io, stream_send_message(offer, e));
    ASSERT_TRUE(sent) << sent.error().message;
    auto got = run_coroutine(io, stream_next_timeout(answer, 8000));
    ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message);
    EXPECT_EQ(**got, *envelope::write_server_envelope(e));
    auto back = run_coroutine(io, stream_send_message(answer, e));
    ASSERT_TRUE(back) << back.error().message;
    auto got_back = run_coroutine(io, stream_next_timeout(offer, 8000));
    ASSERT_TRUE(got_back && *got_back);
    EXPECT_EQ(**got_back, **got);
  }

  // Releasing one ends the other.
  drop_transport_stream(offer);
  auto end = run_coroutine(io, stream_next_timeout(answer, 15000));
  EXPECT_TRUE(!end || !*end);
}

// Our own stack with quick retransmissions, so that a pair's whole budget of
// binding requests is spent in about a second.
class QuickStack final : public webrtc::stack::WebRtcStack {
 public:
  std::unique_ptr<webrtc::stack::SettingEngine> new_setting_engine() override {
    auto s = std::make_unique<webrtc::stack::peer_connection::Settings>();
    s->agent.rto_initial = 5ms;
    s->agent.rto_max = 10ms;
    s->agent.ta = 5ms;
    return s;
  }
  Result<webrtc::stack::ApiPtr> new_api(std::unique_ptr<webrtc::stack::SettingEngine> settings,
                                        asio::any_io_executor executor) override {
    return inner_->new_api(std::move(settings), std::move(executor));
  }

 private:
  std::shared_ptr<webrtc::stack::WebRtcStack> inner_ = webrtc::stack::peer_connection::make_webrtc_stack();
};

// A UDP socket on 127.0.0.1 that never answers and counts the STUN binding
// requests it gets, by source.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Reads until nothing came for `quiet`; the requests per source.
  std::map<std::string, int> count_until_quiet(std::chrono::milliseconds quiet) {
    std::map<std::string, int> seen;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 20 && buf[0] == 0x00 && buf[1] == 0x01 && buf[4] == 0x21 && buf[5] == 0x12 && buf[6] == 0xA4 &&
          buf[7] == 0x42) {
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        ++seen[std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))];
      }
    }
    return seen;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binding requests that one offerer sends to a remote candidate that never
// answers, per local candidate.
std::map<std::string, int> requests_to_a_silent_candidate(asio::io_context& io, const std::string& endpoint) {
  // connect_transport sends "" to TCP; the set-up takes it as the stream would.
  auto link = run_coroutine(io, webrtc::spawn_webrtc_setup(endpoint, 8000, false));
  EXPECT_TRUE(link) << link.error().message;
  if (!link) return {};
  std::optional<TransportStream> offer;
  offer.emplace(TransportStream::WebRtc{*link});
  auto answer = run_coroutine(io, connect_transport(*offer->webrtc_link()->local_endpoint, 8000));
  EXPECT_TRUE(answer);
  if (!answer) return {};
  auto description =
      webrtc::read_session_description_json(*webrtc::decode_webrtc_endpoint(*answer->webrtc_link()->local_endpoint));
  auto& pc = offer->webrtc_link()->peer_connection;
  EXPECT_TRUE(run_coroutine(io, pc->set_remote_description(*description)));
  SilentPeer silent;
  EXPECT_TRUE(run_coroutine(
      io, pc->add_ice_candidate("candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(silent.port()) + " typ host")));
  return silent.count_until_quiet(1500ms);
}

TEST_F(OwnStack, ASilentPairGetsSeventyFourBindingRequestsForAnEndpoint) {
  webrtc::ScopedWebRtcStack quick(std::make_shared<QuickStack>());
  auto capped = requests_to_a_silent_candidate(io, "webrtc://");
  ASSERT_FALSE(capped.empty());
  for (const auto& [source, count] : capped) EXPECT_EQ(count, 74) << source;
  auto uncapped = requests_to_a_silent_candidate(io, "");
  ASSERT_FALSE(uncapped.empty());
  for (const auto& [source, count] : uncapped)
    EXPECT_EQ(count, static_cast<int>(webrtc::stack::ice::kDefaultMaxBindingRequests)) << source;
}

TEST_F(OwnStack, RelayOnlyGathersRelayCandidatesOnly) {
  zvk_testing::TempDir dir;
  const std::uint16_t port = zvk_testing::net::free_port();
  auto coturn = zvk_testing::daemons::start_coturn(dir.path(), {.user = {"user", "secret"}, .port = port});
  ZVK_NEED(coturn != nullptr, "coturn did not start");
  set("ice-servers", "turn://user:secret@127.0.0.1:" + std::to_string(port));
  // connect_transport never asks for relay-only: the set-up is called as
  // the stream would call it, on the stack the stream provides.
  webrtc::provide_webrtc_stack([] { return webrtc::stack::peer_connection::make_webrtc_stack(); });
  auto link = run_coroutine(io, webrtc::spawn_webrtc_setup("webrtc://", 8000, true));
  ASSERT_TRUE(link) << link.error().message;
  TransportStream relay(TransportStream::WebRtc{*link});
  auto candidates = run_coroutine(io, drain_candidates(*link, 3000ms));
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
}

}  // namespace
}  // namespace zvk_common::stream
