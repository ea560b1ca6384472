/*
 * These tests check the peer connection in three tiers: alone, as two instances joined in one
 * process, and as a separate program paired with other WebRTC implementations. In process, a Peer
 * wraps one connection on a thread pool and its handlers write into a shared Record, while the
 * test thread blocks on await_on, wait_gathered or next_open to read the outcome. negotiate
 * carries the descriptions and then the candidates from one Peer to the other, and must finish
 * before an open channel can be expected. The interop tests instead build command lines, hand them
 * to pair and judge the exit status and the text on the error stream.
 */
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <unistd.h>
#include <thread>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/net/daemons.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/webrtc/stack/async.h"
#include "libs/zvk_common/src/webrtc/stack/sdp/sdp.h"

namespace zvk_common::webrtc::stack::peer_connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs a task on ex and blocks the calling thread until it ends; an exception from the task comes
// out of get(). Call it from a thread that ex does not depend on, as the test thread here:
// blocking the last free worker of ex would leave nothing to finish the task.
template <class T>
T await_on(asio::any_io_executor ex, Task<T> task) {
  auto f = asio::co_spawn(ex, std::move(task), asio::use_future);
  return f.get();
}

// Test bytes that depend on both the length and the position, so a shifted, cut or swapped message
// does not compare equal. For size 100 the bytes start 100, 107, 114, and index 22 wraps to (100 +
// 154) % 251 = 3. Size 0 gives an empty vector.
Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((size + i * 7) % 251);
  return b;
}

// One of ours on a pool of two threads, its events recorded. The handlers
// hold the record, not the Peer: the pool may still run them as it goes.
struct Record {
  // Guards the lists and the flag below. opened_tx is used without it: it is set before a handler
  // is registered and not replaced afterwards.
  std::mutex mutex;
  std::vector<std::string> candidates;
  // Set by the null candidate that ends gathering; once true, candidates is complete.
  bool gathered = false;
  std::vector<PeerConnectionState> states;
  std::vector<DataChannelPtr> remote;
  // The thread of each call to the three handlers registered in Peer, repeats included, for the
  // test of where handlers run.
  std::vector<std::thread::id> threads;
  Queue<DataChannelPtr>::Sender opened_tx;
};

struct Peer {
  asio::any_io_executor ex;
  PeerConnectionPtr pc;
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  Queue<DataChannelPtr>::Receiver opened_rx;

  // Blocks until the connection exists, then registers the handlers, so no event can be missed
  // through a later negotiation. The queue's ends are split: the sender goes to the record for the
  // handlers, the receiver stays here for next_open.
  Peer(asio::any_io_executor e, std::uint64_t max_message = kDefaultMaxMessageSize, Configuration config = {}) : ex(e) {
    auto [tx, rx] = Queue<DataChannelPtr>::make();
    rec->opened_tx = std::move(tx);
    opened_rx = std::move(rx);
    auto stack = make_webrtc_stack();
    // Built as the concrete Settings, not through new_setting_engine, because max_message_size is
    // not part of the SettingEngine interface.
    auto engine = std::make_unique<Settings>();
    engine->detach_data_channels();
    engine->max_message_size = max_message;
    auto api = stack->new_api(std::move(engine), ex);
    EXPECT_TRUE(api);
    auto made = await_on(ex, (*api)->new_peer_connection(std::move(config)));
    EXPECT_TRUE(made) << made.error().text();
    pc = *made;
    auto rec_ = rec;
    // Adds the "candidate:" prefix to the text, which is the form negotiate later passes to
    // add_ice_candidate.
    pc->on_ice_candidate([rec_](IceCandidatePtr c) -> Task<void> {
      std::lock_guard lock(rec_->mutex);
      rec_->threads.push_back(std::this_thread::get_id());
      if (!c) rec_->gathered = true;
      else rec_->candidates.push_back("candidate:" + c->text().value());
      co_return;
    });
    pc->on_state_change([rec_](PeerConnectionState s) -> Task<void> {
      std::lock_guard lock(rec_->mutex);
      rec_->threads.push_back(std::this_thread::get_id());
      rec_->states.push_back(s);
      co_return;
    });
    pc->on_data_channel([rec_](DataChannelPtr c) -> Task<void> {
      {
        std::lock_guard lock(rec_->mutex);
        rec_->threads.push_back(std::this_thread::get_id());
        rec_->remote.push_back(c);
      }
      // The open handler holds the channel weakly, so it does not own the channel it is registered
      // on; the record's remote list keeps it alive. If the lock fails, nothing is queued.
      std::weak_ptr<DataChannel> weak = c;
      c->on_open([rec_, weak]() -> Task<void> {
        if (auto ch = weak.lock()) rec_->opened_tx.send(ch);
        co_return;
      });
      co_return;
    });
  }
  std::vector<std::string> candidates() {
    std::lock_guard lock(rec->mutex);
    return rec->candidates;
  }
  // Polls every 5 ms and drops the mutex between looks, since the candidate handler needs it to
  // set the flag. Returns false once the limit passes.
  bool wait_gathered(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(rec->mutex);
        if (rec->gathered) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int count(PeerConnectionState s) {
    std::lock_guard lock(rec->mutex);
    return static_cast<int>(std::count(rec->states.begin(), rec->states.end(), s));
  }
  // Blocks, with no time limit, until a channel of this peer opens; null if the queue yields no
  // channel. The coroutine reads this through a temporary lambda, which stays alive because
  // await_on does not return before the coroutine has ended.
  DataChannelPtr next_open() {
    auto r = await_on(ex, [this]() -> Task<std::optional<DataChannelPtr>> {
      auto got = co_await opened_rx.receive();
      co_return got.second;
    }());
    return r ? *r : nullptr;
  }
};

// Offer, answer and every candidate passed between two of ours.
void negotiate(Peer& a, Peer& b, DataChannelPtr* bootstrap) {
  // The channel goes out through a pointer because the ASSERT macros need a function returning
  // void. It is created before the offer so that the offer has a data channel to describe.
  auto ch = await_on(a.ex, a.pc->create_data_channel("bootstrap", {}));
  ASSERT_TRUE(ch) << ch.error().text();
  *bootstrap = *ch;
  // on_data_channel reports channels from the other side, so the local one needs its own open
  // handler. It feeds the same queue, which lets next_open work alike on both peers.
  std::weak_ptr<DataChannel> weak = *ch;
  (*ch)->on_open([rec = a.rec, weak]() -> Task<void> {
    if (auto c = weak.lock()) rec->opened_tx.send(c);
    co_return;
  });
  auto offer = await_on(a.ex, a.pc->create_offer());
  ASSERT_TRUE(offer);
  // Each description is set on its maker first and on the other peer next. The answer can be
  // created only once b holds the offer.
  ASSERT_TRUE(await_on(a.ex, a.pc->set_local_description(*offer)));
  ASSERT_TRUE(await_on(b.ex, b.pc->set_remote_description(*offer)));
  auto answer = await_on(b.ex, b.pc->create_answer());
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(await_on(b.ex, b.pc->set_local_description(*answer)));
  ASSERT_TRUE(await_on(a.ex, a.pc->set_remote_description(*answer)));
  // Waiting for both sides makes the candidate lists final before they are copied. By now both
  // peers also have their remote description, which the candidates belong to.
  ASSERT_TRUE(a.wait_gathered());
  ASSERT_TRUE(b.wait_gathered());
  // The results are dropped: one refused candidate need not stop the connection, and a failed
  // connection shows up later in the tests.
  for (auto& c : a.candidates()) (void)await_on(b.ex, b.pc->add_ice_candidate(c));
  for (auto& c : b.candidates()) (void)await_on(a.ex, a.pc->add_ice_candidate(c));
}

TEST(PeerConnection, OfferHoldsItsLinesAndCandidatesComeAfterSetLocal) {
  asio::thread_pool pool(2);
  Peer a(pool.get_executor());
  auto ch = await_on(a.ex, a.pc->create_data_channel("bootstrap", {}));
  ASSERT_TRUE(ch);
  auto offer = await_on(a.ex, a.pc->create_offer());
  ASSERT_TRUE(offer);
  // regex_match must cover the entire text, so a missing, extra or reordered line fails. The
  // fingerprint is 31 pairs with a colon plus a last pair, the 32 bytes of a SHA-256 digest.
  const std::regex shape(
      "v=0\r\no=- [0-9]+ 2 IN IP4 127\\.0\\.0\\.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0\\.0\\.0\\.0\r\n"
      "a=ice-ufrag:[A-Za-z0-9+/]{16}\r\na=ice-pwd:[A-Za-z0-9+/]{32}\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}\r\na=setup:actpass\r\na=mid:0\r\n"
      "a=sctp-port:5000\r\na=max-message-size:262144\r\n");
  EXPECT_TRUE(std::regex_match(offer->sdp, shape)) << offer->sdp;
  // The fingerprint is the certificate's, as openssl computes it.
  zvk_testing::TempDir dir;
  std::string pem_file = dir / "cert.pem";
  {
    // The inner scope closes the stream, so the PEM is flushed to disk before openssl opens it.
    std::ofstream f(pem_file);
    f << certificate_pem(a.pc);
  }
  auto x509 = platform::run_process("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", pem_file}, 20s);
  ASSERT_TRUE(x509 && x509->exit_status == 0);
  // openssl prints a label, an equals sign and the digest. The part after the sign loses its line
  // ending so that it can be matched against the SDP line with its own CRLF.
  auto eq = x509->out.find('=');
  ASSERT_NE(eq, std::string::npos) << x509->out;
  std::string digest = x509->out.substr(eq + 1);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  EXPECT_NE(offer->sdp.find("a=fingerprint:sha-256 " + digest + "\r\n"), std::string::npos) << x509->out;
  // Gives gathering that started too early time to show up before the list is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(a.candidates().empty());  // nothing gathers before set_local_description
  ASSERT_TRUE(await_on(a.ex, a.pc->set_local_description(*offer)));
  EXPECT_TRUE(a.wait_gathered());
}

TEST(PeerConnection, BadServersFailCreation) {
  asio::thread_pool pool(2);
  auto stack = make_webrtc_stack();
  auto api = stack->new_api(stack->new_setting_engine(), pool.get_executor());
  ASSERT_TRUE(api);
  struct Case {
    IceServer server;
    std::string error;
  };
  // The first two URLs are malformed; the third is well formed but has an empty credential, so a
  // username alone is not enough.
  for (const auto& c : std::vector<Case>{
           {{{"foo:x"}, "", ""}, "invalid ICE server URL: foo:x"},
           {{{"stun:"}, "", ""}, "invalid ICE server URL: stun:"},
           {{{"turn:127.0.0.1:3478"}, "user", ""}, "TURN server turn:127.0.0.1:3478 needs a username and a credential"},
       }) {
    auto r = await_on(pool.get_executor(), (*api)->new_peer_connection({{c.server}, IceTransportPolicy::All}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(PeerConnection, RefusedRemoteDescriptionChangesNothingAndCloseIsOnce) {
  asio::thread_pool pool(2);
  Peer offerer(pool.get_executor());
  Peer answerer(pool.get_executor());
  (void)await_on(offerer.ex, offerer.pc->create_data_channel("bootstrap", {}));
  auto offer = await_on(offerer.ex, offerer.pc->create_offer());
  ASSERT_TRUE(offer);
  auto without = *offer;
  // Removes the whole line with its CRLF and leaves the rest of a valid offer, so the missing
  // fingerprint is the one reason for refusal.
  without.sdp = std::regex_replace(without.sdp, std::regex("a=fingerprint:[^\r]*\r\n"), "");
  auto r = await_on(answerer.ex, answerer.pc->set_remote_description(without));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SDP has no DTLS fingerprint (a=fingerprint)");
  // Still stable: an answer cannot be made, and the good offer is taken.
  EXPECT_FALSE(await_on(answerer.ex, answerer.pc->create_answer()));
  EXPECT_TRUE(await_on(answerer.ex, answerer.pc->set_remote_description(*offer)));
  auto rollback = await_on(answerer.ex, answerer.pc->set_remote_description({SdpType::Rollback, offer->sdp}));
  EXPECT_EQ(rollback.error().text(), "rollback descriptions are not supported");

  EXPECT_TRUE(await_on(answerer.ex, answerer.pc->close()));
  EXPECT_TRUE(await_on(answerer.ex, answerer.pc->close()));
  // Leaves time for a second Closed event to arrive; without the pause a duplicate could come
  // after the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answerer.count(PeerConnectionState::Closed), 1);
  EXPECT_EQ(answerer.pc->state(), PeerConnectionState::Closed);
}

TEST(PeerConnectionLive, TwoOfOursCarryWholeMessagesAndACloseEndsTheOtherRead) {
  ZVK_NEED_ICE_NETWORK();
  asio::thread_pool pool(2);
  // The raised limit on both sides lets the 1000000-byte message through; the default of 262144
  // would refuse it.
  Peer a(pool.get_executor(), 1048576);
  Peer b(pool.get_executor(), 1048576);
  DataChannelPtr bootstrap;
  negotiate(a, b, &bootstrap);
  auto local = a.next_open();
  auto remote = b.next_open();
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(remote->label(), "bootstrap");
  EXPECT_TRUE(remote->ordered());
  EXPECT_FALSE(remote->max_retransmits());
  EXPECT_FALSE(remote->max_packet_lifetime_ms());
  EXPECT_EQ(remote->protocol(), "");
  auto ra = await_on(a.ex, local->detach());
  auto rb = await_on(b.ex, remote->detach());
  ASSERT_TRUE(ra && rb);
  // A second detach must hand back the same stream object, not another reader of the same
  // messages.
  auto again = await_on(b.ex, remote->detach());
  EXPECT_EQ(again->get(), rb->get());

  // 2097152 bytes, twice the message limit, so no accepted message is too large for it.
  Bytes buffer(2 << 20);
  for (std::size_t size : {0u, 1u, 60000u, 65536u, 1000000u}) {
    Bytes m = pattern(size);
    ASSERT_TRUE(await_on(a.ex, (*ra)->write(m))) << size;
    auto n = await_on(b.ex, (*rb)->read(buffer));
    // Two layers: the result says whether the read worked, the optional whether there was a
    // message. An empty message is a present value of 0, distinct from the empty optional that
    // marks the end.
    ASSERT_TRUE(n && *n) << size;
    ASSERT_EQ(**n, size);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), buffer.begin()));
  }
  // Too small a buffer: refused, and the message stays for a larger one.
  Bytes m = pattern(100);
  ASSERT_TRUE(await_on(b.ex, (*rb)->write(m)));
  Bytes small(10);
  auto refused = await_on(a.ex, (*ra)->read(small));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "message of 100 bytes does not fit a 10-byte buffer");
  auto whole = await_on(a.ex, (*ra)->read(buffer));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, 100u);
  // One byte over the limit of 1048576, to pin the boundary.
  Bytes big = pattern(1048577);
  auto over = await_on(a.ex, (*ra)->write(big));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "message of 1048577 bytes is over the peer's max-message-size of 1048576");

  EXPECT_GE(a.count(PeerConnectionState::Connected), 1);
  ASSERT_TRUE(await_on(a.ex, a.pc->close()));
  // The close at a reaches b as a successful read with no value, not as an error.
  auto end = await_on(b.ex, (*rb)->read(buffer));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(PeerConnectionLive, HandlersRunOnTheStackThreadsAndOperationsResumeTheirCaller) {
  ZVK_NEED_ICE_NETWORK();
  asio::thread_pool pool(2);
  std::vector<std::thread::id> workers;
  std::mutex m;
  // Collects the ids of the pool's threads. The sleep keeps one worker busy so that the other
  // takes jobs too: eight jobs of 20 ms on two threads take about 80 ms, well within the 200 ms
  // wait below. After that the list is no longer written and is read without the lock.
  for (int i = 0; i < 8; ++i)
    asio::post(pool, [&] {
      std::lock_guard lock(m);
      workers.push_back(std::this_thread::get_id());
      std::this_thread::sleep_for(20ms);
    });
  std::this_thread::sleep_for(200ms);
  Peer a(pool.get_executor());
  Peer b(pool.get_executor());
  DataChannelPtr bootstrap;
  negotiate(a, b, &bootstrap);
  ASSERT_TRUE(a.next_open());
  ASSERT_TRUE(b.next_open());
  for (auto* p : {&a, &b}) {
    std::lock_guard lock(p->rec->mutex);
    EXPECT_FALSE(p->rec->threads.empty());
    for (auto id : p->rec->threads) EXPECT_NE(std::find(workers.begin(), workers.end(), id), workers.end());
  }
  // A third thread's own context: the operation resumes there.
  asio::io_context third;
  std::thread::id resumed;
  // Spawned before the thread starts, so run() finds work and does not return at once. The channel
  // is created by a connection living on the pool, yet the code after co_await must run on the
  // thread of third.
  auto f = asio::co_spawn(third, [&]() -> Task<void> {
    std::string label = "more";
    DataChannelInit init;
    auto made = a.pc->create_data_channel(label, init);
    auto channel = co_await std::move(made);
    resumed = std::this_thread::get_id();
    (void)channel;
  }, asio::use_future);
  std::thread t([&] { third.run(); });
  // Read before join, since a joined thread object no longer has the id.
  auto me = t.get_id();
  t.join();
  f.get();
  EXPECT_EQ(resumed, me);
}

// The foreign peers, joined to ours (or to each other) by the pairing tool.
struct Run {
  // Stays -1 when the pairing tool could not be run to an exit status; err then holds the reason.
  int status = -1;
  std::string err;
};

// Passes both command lines to the tool as "-- offerer... -- answerer...", with 90 seconds for the
// whole exchange.
Run pair(const std::vector<std::string>& offerer, const std::vector<std::string>& answerer) {
  std::vector<std::string> args = {zvk_testing::source_dir() + "/tests/tools/pair_peers.py", "--"};
  args.insert(args.end(), offerer.begin(), offerer.end());
  args.push_back("--");
  args.insert(args.end(), answerer.begin(), answerer.end());
  auto r = platform::run_process("/usr/bin/python3", args, 90s);
  if (!r) return {-1, r.error()};
  return {r->exit_status, r->err};
}

// These three helpers turn flags into a full command line by putting the program, and its
// interpreter where there is one, in front.
std::vector<std::string> ours(std::vector<std::string> flags) {
  flags.insert(flags.begin(), zvk_testing::binary_dir() + "/tests/webrtc_peer");
  return flags;
}
std::vector<std::string> aiortc(std::vector<std::string> flags) {
  flags.insert(flags.begin(), {"/usr/bin/python3", zvk_testing::source_dir() + "/tests/tools/aiortc_peer.py"});
  return flags;
}
std::vector<std::string> wrtc(std::vector<std::string> flags) {
  flags.insert(flags.begin(), {"/usr/bin/node", zvk_testing::source_dir() + "/tests/tools/wrtc/peer.js"});
  return flags;
}

// Checks the two files first and starts Python last, as that is the slow check. why is written
// only when the result is false.
bool have_foreign_peers(std::string* why) {
  if (::access("/usr/bin/node", X_OK) != 0) *why = "no /usr/bin/node";
  else if (::access((zvk_testing::source_dir() + "/tests/tools/wrtc/node_modules/@roamhq/wrtc").c_str(), F_OK) != 0)
    *why = "no @roamhq/wrtc (run scripts/install-deps)";
  else if (auto r = platform::run_process("/usr/bin/python3", {"-c", "import aiortc"}, 20s); !r || r->exit_status != 0)
    *why = "no python3-aiortc";
  else
    return true;
  return false;
}

// A macro rather than a function, so that the checks expand in the test body itself.
#define NEED_PEERS()                                   \
  do {                                                 \
    ZVK_NEED_ICE_NETWORK();                            \
    std::string why_;                                  \
    ZVK_NEED(have_foreign_peers(&why_), why_);         \
  } while (0)

// A baseline without our stack: if this fails, look at the pairing tool or the installed peers
// before the stack.
TEST(PeerConnectionInterop, ForeignPeersWithEachOther) {
  NEED_PEERS();
  auto r = pair(wrtc({"--offer", "--send", "0,1,60000,65536"}), aiortc({"--answer", "--echo"}));
  EXPECT_EQ(r.status, 0) << r.err;
  r = pair(aiortc({"--offer", "--send", "0,1,60000,65536"}), wrtc({"--answer", "--echo"}));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(PeerConnectionInterop, EachForeignPeerAgainstOursBothRolesBothSending) {
  NEED_PEERS();
  const std::string sizes = "0,1,60000,65536";
  using Maker = std::vector<std::string> (*)(std::vector<std::string>);
  // Four runs for each foreign peer: ours offers or answers, and in each role sends or echoes.
  for (auto [name, foreign] : {std::pair<const char*, Maker>{"aiortc", aiortc}, {"libwebrtc", wrtc}}) {
    // Names the peer in failure messages, since the same lines run for both.
    SCOPED_TRACE(name);
    auto r = pair(ours({"--offer", "--send", sizes}), foreign({"--answer", "--echo"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Our offerer's "bootstrap" reaches it ordered, reliable, protocol "".
    EXPECT_TRUE(r.err.find("channel bootstrap open (ordered true, maxRetransmits 65535, maxPacketLifeTime 65535, "
                           "protocol \"\")") != std::string::npos ||
                r.err.find("channel bootstrap open (ordered True, maxRetransmits None, maxPacketLifeTime None, "
                           "protocol \"\")") != std::string::npos)
        << r.err;
    r = pair(ours({"--offer", "--echo"}), foreign({"--answer", "--send", sizes}));
    EXPECT_EQ(r.status, 0) << r.err;
    r = pair(foreign({"--offer", "--send", sizes}), ours({"--answer", "--echo"}));
    EXPECT_EQ(r.status, 0) << r.err;
    r = pair(foreign({"--offer", "--echo"}), ours({"--answer", "--send", sizes}));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(PeerConnectionInterop, OverThePeersLimitTheWriteFailsAndTheNextMessageArrives) {
  NEED_PEERS();
  // The first message is over the limit and must fail at the writer; the 5-byte one after it shows
  // that the channel still works.
  auto r = pair(ours({"--offer", "--send", "1000000,5"}), wrtc({"--answer", "--echo"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("write failed: message of 1000000 bytes is over the peer's max-message-size of 262144"),
            std::string::npos)
      << r.err;
  // This peer's limit is 65536, so 65537 is the smallest size that must be refused.
  r = pair(ours({"--offer", "--send", "65537,1000000,5"}), aiortc({"--answer", "--echo"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("write failed: message of 65537 bytes is over the peer's max-message-size of 65536"),
            std::string::npos)
      << r.err;
  // With both sides raised to 1048576, the 1000000 bytes refused above now pass.
  r = pair(ours({"--offer", "--max-message-size", "1048576", "--send", "1000000"}),
           ours({"--answer", "--max-message-size", "1048576", "--echo"}));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(PeerConnectionInterop, RemoteChannelsOfOtherKindsKeepTheirOptions) {
  NEED_PEERS();
  // null means that no limit was set, so an unordered channel must still report both limits as
  // null.
  auto r = pair(aiortc({"--offer", "--echo", "--channel", "u:unordered"}), ours({"--answer", "--send", "5"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("remote channel u (ordered false, maxRetransmits null, maxPacketLifeTime null"),
            std::string::npos)
      << r.err;
  // A limit of 0 retransmits must arrive as 0 and not as null: one forbids resending, the other
  // leaves the channel reliable.
  r = pair(wrtc({"--offer", "--echo", "--channel", "r:retransmits=0", "--channel", "l:lifetime=1000"}),
           ours({"--answer", "--send", "5"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("remote channel r (ordered true, maxRetransmits 0, maxPacketLifeTime null"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("remote channel l (ordered true, maxRetransmits null, maxPacketLifeTime 1000"),
            std::string::npos)
      << r.err;
}

TEST(PeerConnectionInterop, RelayOnlyThroughCoturnReachesLibwebrtc) {
  NEED_PEERS();
  zvk_testing::TempDir dir;
  auto coturn = zvk_testing::daemons::start_coturn(dir.path(), {.user = {"user", "secret"}});
  ASSERT_TRUE(coturn);
  auto r = pair(ours({"--offer", "--relay", "--ice-server", "turn:127.0.0.1:3478", "--ice-username", "user",
                      "--ice-credential", "secret", "--send", "1,60000"}),
                wrtc({"--answer", "--echo"}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t locals = 0;
  // The error text holds lines from more than one program, so the prefix picks out our peer's
  // local candidates. Each must be a relay one, as a host candidate would mean the relay-only
  // policy was not kept.
  std::istringstream lines(r.err);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("webrtc_peer: local candidate: ") == std::string::npos) continue;
    ++locals;
    EXPECT_NE(l.find(" typ relay"), std::string::npos) << l;
  }
  // Without this the test would pass when no candidate line was found at all.
  EXPECT_GT(locals, 0u) << r.err;
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::peer_connection
