// The link on the real stack: two peer connections in one process in the
// private network, descriptions and candidates passed by the test; nftables
// drops the pair's datagrams for the "disconnected" and "failed" cases; an
// aiortc peer offers a channel of another kind.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/testing.h"
#include "libs/testing/webrtc_fake/waits.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/handlers.h"
#include "libs/zvk_common/src/webrtc/link.h"
#include "libs/zvk_common/src/webrtc/peer_cache.h"
#include "libs/zvk_common/src/webrtc/runtime.h"
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

// Takes links through connecting, transfer, loss and close with no fakes in the path. LivePair
// does the offer, answer and candidate exchange in its constructor, and open() then waits until
// both links report Open. The tests send with webrtc_send_with_gate and receive with
// webrtc_recv_frame, one call after the other. DropUdp cuts the traffic while its table exists,
// and LinePeer talks to a child process over pipes. Signalling keeps one order: handlers first,
// then descriptions, then candidates.
extern char** environ;

namespace zvk_common::webrtc {
namespace {

namespace asio = boost::asio;
namespace pcs = stack::peer_connection;
using namespace std::chrono_literals;

using zvk_testing::webrtc_fake::run;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  return zvk_testing::webrtc_fake::eventually(std::move(pred), limit, 10ms);
}

// The length is mixed into the bytes, so frames of different sizes differ from their first byte
// on: pattern(5) is 5, 18, 31, 44, 57, while a frame of 10 starts at 10.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + n);
  return b;
}

// Each call builds a new stack and API, so the two ends of a pair share no settings object. Both
// are still driven by the one WebRTC I/O runtime.
stack::ApiPtr api(bool short_consent) {
  auto engine = std::make_unique<pcs::Settings>();
  engine->detach_data_channels();
  if (short_consent) {
    // These bring a loss of traffic well inside the tests' waits: 1200 ms without consent against
    // a 5 s wait for the disconnected flag, and the failure within a 10 s wait.
    engine->agent.consent_interval = 300ms;
    engine->agent.disconnected_after = 1200ms;
    engine->agent.failed_after = 3000ms;
  }
  auto a = pcs::make_webrtc_stack()->new_api(std::move(engine), webrtc_io_runtime()->executor());
  EXPECT_TRUE(a);
  return *a;
}

// The candidate text out of the link's JSON.
std::string candidate_of(const std::string& json) { return nlohmann::json::parse(json)["candidate"]; }

// Candidates from a link's queue, until its end.
std::vector<std::string> drain_candidates(WebRtcLink& link) {
  // Blocks until the queue reports something other than an item, so gathering must have been
  // started by set_local_description first. The queue's lock is held for the whole loop.
  std::vector<std::string> out;
  std::lock_guard lock(*link.candidate_lock);
  auto& q = **link.candidate_queue;
  for (;;) {
    // The coroutine reads q through the lambda's capture. The lambda is a temporary that lives to
    // the end of this full expression, so it outlasts the run() that drives the coroutine.
    auto r = run([&]() -> Task<std::pair<CandidateQueue::Receiver::Status, std::optional<std::string>>> {
      co_return co_await q.receive();
    }());
    if (r.first != CandidateQueue::Receiver::Status::Item) break;
    out.push_back(candidate_of(*r.second));
  }
  return out;
}

struct LivePair {
  stack::PeerConnectionPtr pa, pb;
  WebRtcLink a, b;  // a offers, b answers

  explicit LivePair(bool short_consent = false) {
    auto made_a = run(api(short_consent)->new_peer_connection({}));
    auto made_b = run(api(short_consent)->new_peer_connection({}));
    EXPECT_TRUE(made_a && made_b);
    pa = *made_a;
    pb = *made_b;
    // The channel has to exist before create_offer: an offer made without one has no data section
    // to negotiate.
    auto boot = run(pa->create_data_channel("bootstrap", {}));
    EXPECT_TRUE(boot);
    auto parts_a = make_link_parts("", pa, *boot, "", 0, false);
    install_link_handlers(parts_a, true);
    // The answering side has no channel of its own yet. The placeholder fills the slot until the
    // offerer's channel arrives.
    auto parts_b = make_link_parts("", pb, std::make_shared<stack::PlaceholderChannel>(), "", 0, false);
    install_link_handlers(parts_b, false);
    a = parts_a.link;
    b = parts_b.link;
    auto offer = run(pa->create_offer());
    EXPECT_TRUE(run(pa->set_local_description(*offer)));
    EXPECT_TRUE(run(pb->set_remote_description(*offer)));
    // An answer can be made only after the remote offer is applied, which the lines above have
    // done.
    auto answer = run(pb->create_answer());
    EXPECT_TRUE(run(pb->set_local_description(*answer)));
    EXPECT_TRUE(run(pa->set_remote_description(*answer)));
    // Both remote descriptions are set by now, which adding a candidate requires. Each drain
    // returns once that side's queue has ended.
    for (auto& c : drain_candidates(a)) (void)run(pb->add_ice_candidate(c));
    for (auto& c : drain_candidates(b)) (void)run(pa->add_ice_candidate(c));
  }
  bool open() {
    return eventually([&] { return a.state.borrow().kind == WebRtcConnState::Kind::Open &&
                                   b.state.borrow().kind == WebRtcConnState::Kind::Open; },
                      10s);
  }
};

bool nft(const std::vector<std::string>& args) {
  auto r = platform::run_process("/usr/sbin/nft", args, 10s);
  return r && r->exit_status == 0;
}

// Drops UDP on the input hook for IPv4 and IPv6. Both peers live in this process and its network,
// so one rule cuts both directions. ok is true only while the table, chain and rule are all in
// place.
struct DropUdp {
  DropUdp() {
    ok = nft({"add", "table", "inet", "zvk_drop"}) &&
         nft({"add", "chain", "inet", "zvk_drop", "in", "{", "type", "filter", "hook", "input", "priority", "0", ";",
              "}"}) &&
         nft({"add", "rule", "inet", "zvk_drop", "in", "meta", "l4proto", "udp", "drop"});
  }
  // Deleting the table takes its chain and rule with it. Clearing ok keeps the destructor from
  // deleting a second time after an early lift.
  void lift() {
    if (ok) nft({"delete", "table", "inet", "zvk_drop"});
    ok = false;
  }
  ~DropUdp() { lift(); }
  bool ok = false;
};

TEST(WebRtcLinkLive, FramesBothWays) {
  ZVK_NEED_ICE_NETWORK();
  LivePair p;
  ASSERT_TRUE(p.open());
  // A message carries at most 60000 payload bytes, so the sizes cover an empty frame, one full
  // message, the first split into two, and a frame of 17 messages.
  for (std::size_t size : {0u, 1u, 60000u, 60001u, 1000000u}) {
    SCOPED_TRACE(size);
    Bytes f = pattern(size);
    for (auto [from, to] : {std::pair{&p.a, &p.b}, std::pair{&p.b, &p.a}}) {
      // The send runs to its end before the receive starts, so even the million bytes must get
      // through without a reader waiting on the frame.
      ASSERT_TRUE(run(webrtc_send_with_gate(*from, f)));
      auto got = run(webrtc_recv_frame(*to));
      // A receive has three outcomes: an error, success without a frame at the end of the stream,
      // or a frame.
      ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message);
      EXPECT_EQ(**got, f);
    }
  }
}

TEST(WebRtcLinkLive, ClosingOnePeerEndsTheOthersReceiveAndClosesIt) {
  ZVK_NEED_ICE_NETWORK();
  LivePair p;
  ASSERT_TRUE(p.open());
  auto& cache = WebRtcPeerCache::instance();
  // The entry is a copy of B's link, matched later by its peer connection, so closing B must take
  // it out of the map.
  cache.with_map([&](WebRtcPeerCache::Map& m) { m["answer:live"] = p.b; });
  // Both sides hold their raw channels before the close.
  Bytes f = pattern(5);
  ASSERT_TRUE(run(webrtc_send_with_gate(p.a, f)));
  ASSERT_TRUE(run(webrtc_recv_frame(p.b)));
  log::Capture capture;
  ASSERT_TRUE(run(p.pa->close()));
  auto end = run(webrtc_recv_frame(p.b));
  // A remote close counts as a normal end: success with no frame, not an error.
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(*end);
  // The receive's end closed B's peer connection in the background.
  EXPECT_TRUE(eventually([&] { return p.pb->state() == stack::PeerConnectionState::Closed; }, 5s));
  EXPECT_TRUE(eventually([&] { return capture.contains("WebRTC session removed key: answer:live"); }, 5s));
  EXPECT_EQ(cache.with_map([](WebRtcPeerCache::Map& m) { return m.size(); }), 0u);
  auto after = run(webrtc_send_with_gate(p.b, std::span<const std::uint8_t>()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "WebRTC connection closed: closed");
}

TEST(WebRtcLinkLive, DroppedDatagramsDisconnectThenFailTheLink) {
  ZVK_NEED_ICE_NETWORK();
  LivePair p(true);
  ASSERT_TRUE(p.open());
  {
    DropUdp drop;
    ZVK_NEED(drop.ok, "nft cannot add a rule");
    // The flag is separate from the state: a disconnected link stays Open, as checked below, and
    // the flag clears when traffic returns.
    EXPECT_TRUE(eventually([&] { return p.a.disconnected->load(); }, 5s));
    drop.lift();
    EXPECT_TRUE(eventually([&] { return !p.a.disconnected->load(); }, 5s));
    EXPECT_EQ(p.a.state.borrow().kind, WebRtcConnState::Kind::Open);
  }
  Bytes f = pattern(10);
  ASSERT_TRUE(run(webrtc_send_with_gate(p.a, f)));
  ASSERT_TRUE(run(webrtc_recv_frame(p.b)));
  // The same table name can be added again because the lift above deleted it. This one stays until
  // the test returns.
  DropUdp forever;
  ASSERT_TRUE(forever.ok);
  ASSERT_TRUE(eventually([&] { return p.a.state.borrow().kind == WebRtcConnState::Kind::Closed; }, 10s));
  auto send = run(webrtc_send_with_gate(p.a, f));
  ASSERT_FALSE(send);
  // The reason is "failed" here, where a link whose peer was closed reports "closed".
  EXPECT_EQ(send.error().message, "WebRTC connection closed: failed");
  auto recv = run(webrtc_recv_frame(p.a));
  ASSERT_FALSE(recv);
  EXPECT_EQ(recv.error().message, "WebRTC connection closed: failed");
}

// A line-protocol peer on pipes.
struct LinePeer {
  // Stays -1 when no child was started, so the destructor has nothing to kill or reap.
  pid_t pid = -1;
  FILE* in = nullptr;   // its stdin
  FILE* out = nullptr;  // its stdout
  explicit LinePeer(std::vector<std::string> argv) {
    int to[2], from[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end. The dup2 copies on 0 and 1 do not carry the flag.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<char*> args;
    // The pointers lead into argv's strings, which live until the constructor returns. posix_spawn
    // wants the array closed by a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = ::fdopen(to[1], "w");
    out = ::fdopen(from[0], "r");
  }
  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in);
    // A stream on a pipe is fully buffered, so without the flush the peer would go on waiting for
    // the line.
    std::fflush(in);
  }
  // Returns nullopt at the end of the output or on a read error. The buffer holds 65535 characters
  // of a line, room for a session description sent as one line of JSON.
  std::optional<std::string> line() {
    char buf[1 << 16];
    if (!std::fgets(buf, sizeof buf, out)) return std::nullopt;
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  int wait() {
    if (in) std::fclose(std::exchange(in, nullptr));
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Kills and reaps a child that still runs, so a test that stops early leaves no process or
  // zombie behind.
  ~LinePeer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in) std::fclose(in);
    if (out) std::fclose(out);
  }
};

TEST(WebRtcLinkLive, AnUnorderedChannelFromAiortcIsRefusedAndTheLinkTakesTheGoodOne) {
  ZVK_NEED_ICE_NETWORK();
  auto aiortc_ok = platform::run_process("/usr/bin/python3", {"-c", "import aiortc"}, 20s);
  ZVK_NEED(aiortc_ok && aiortc_ok->exit_status == 0, "no python3-aiortc");
  LinePeer peer({"/usr/bin/python3", zvk_testing::source_dir() + "/tests/tools/aiortc_peer.py", "--offer", "--echo",
                 "--channel", "u:unordered", "--channel", "bootstrap"});
  ASSERT_GT(peer.pid, 0);
  auto offer_line = peer.line();
  ASSERT_TRUE(offer_line);
  auto j = nlohmann::json::parse(*offer_line);
  log::Capture capture;
  auto made = run(api(false)->new_peer_connection({}));
  ASSERT_TRUE(made);
  auto pc = *made;
  auto parts = make_link_parts("", pc, std::make_shared<stack::PlaceholderChannel>(), "", 0, false);
  // Installed before the remote description is applied, so the handlers are in place when the
  // peer's channels arrive.
  install_link_handlers(parts, false);
  auto link = parts.link;
  ASSERT_TRUE(run(pc->set_remote_description({stack::SdpType::Offer, j["sdp"].get<std::string>()})));
  auto answer = run(pc->create_answer());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(run(pc->set_local_description(*answer)));
  nlohmann::json a;
  a["type"] = "answer";
  a["sdp"] = answer->sdp;
  peer.send(a.dump());
  // Candidates go out as bare text, one per line, and the closing marker follows once the link's
  // queue has ended.
  for (auto& c : drain_candidates(link)) peer.send(c);
  peer.send("end-of-candidates");
  Bytes f = pattern(70000);  // two fragments, echoed one by one
  // There is no wait for Open: with a timeout of 0 the send itself waits for the channel. The echo
  // keeps the headers, 1 on the 60000-byte piece and 0 on the 10000-byte one, so the receive can
  // join them.
  ASSERT_TRUE(run(webrtc_send_with_gate(link, f)));
  auto got = run(webrtc_recv_frame(link));
  ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message);
  EXPECT_EQ(**got, f);
  EXPECT_TRUE(capture.contains("Rejecting WebRTC data channel u: not ordered and fully reliable"));
  EXPECT_TRUE(capture.contains("Remote data channel bootstrap ready"));
  // The slot started with the placeholder; the accepted channel must have replaced it, not the
  // refused one.
  auto slot = link.channel_slot->try_lock();
  ASSERT_TRUE(slot);
  EXPECT_EQ((*slot)->label(), "bootstrap");
}

}  // namespace
}  // namespace zvk_common::webrtc
