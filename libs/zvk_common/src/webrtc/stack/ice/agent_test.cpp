/*
 * Runs the ICE agent on simulated networks and clocks and checks what it sends, selects and
 * reports. Most tests wrap an agent in a peer that feeds it datagrams and timer calls from the
 * network, then drains the agent's queues back into the network and into recorded lists. Peers are
 * introduced by copying credentials and candidate text across, and simulated time then runs until
 * a condition or a limit is reached. The relay-only, redundancy and nomination tests skip the peer
 * and call the agent directly, so there the test itself supplies the time and any replies.
 */
#include "libs/zvk_common/src/webrtc/stack/ice/agent.h"

#include <gtest/gtest.h>

#include "libs/testing/simnet/simnet.h"

namespace zvk_common::webrtc::stack::ice {
namespace {

using namespace std::chrono_literals;
using zvk_testing::simnet::LinkConditions;
using zvk_testing::simnet::SimNetwork;

Endpoint ep(const char* a, unsigned short port) { return Endpoint(boost::asio::ip::make_address(a), port); }

// One agent on the simulated network, each host address a base.
struct Peer {
  // Held by reference, so the network must outlive the peer; the tests declare it first.
  SimNetwork& net;
  IceAgent agent;
  // The index in this list is the base number given to the agent, which pump uses to turn a
  // Transmit back into a source address.
  std::vector<Endpoint> bases;
  // Every state event in order, so that tests can compare the whole history and not just the final
  // state.
  std::vector<PathState> states;
  std::vector<Bytes> data;
  std::vector<std::string> candidates;

  // The callbacks registered here capture this, so a Peer has to stay where it was built while the
  // network runs.
  Peer(SimNetwork& n, bool controlling, std::vector<Endpoint> hosts, AgentSettings s = {})
      : net(n), agent(controlling, s), bases(std::move(hosts)) {
    for (std::size_t i = 0; i < bases.size(); ++i) {
      const int base = static_cast<int>(i);
      net.bind(bases[i], [this, base](const Endpoint& from, ByteView b) {
        agent.on_datagram(base, from, b, net.now());
        pump();
      });
      Candidate c;
      c.foundation = std::to_string(i + 1);
      // Each further address gets a local preference one lower, which gives every host candidate
      // its own priority: 2130706431 for the first, 2130706175 for the second.
      c.priority = candidate_priority(CandidateType::Host, static_cast<std::uint16_t>(65535 - i));
      c.address = bases[i];
      c.type = CandidateType::Host;
      // Only candidates the agent accepted are kept, as these are what learn passes to the other
      // side.
      if (agent.add_local_candidate(base, c, bases[i], net.now())) candidates.push_back(c.to_string());
    }
    agent.local_gathering_done(net.now());
    // The network asks for the deadline through the callback, so it follows whatever the agent
    // last scheduled. The agent only queues its output, hence the pump after each timer call.
    net.add_timer_source([this] { return agent.next_deadline(); },
                         [this](zvk_testing::simnet::TimePoint t) {
                           agent.on_timer(t);
                           pump();
                         });
  }
  // Has to follow any agent call that may queue something, or the datagrams never reach the
  // network and the events are not recorded. Selection events are taken off the queue and ignored.
  void pump() {
    while (auto t = agent.poll_transmit()) net.send(bases[static_cast<std::size_t>(t->base)], t->to, t->bytes);
    while (auto e = agent.poll_event()) {
      if (auto* s = std::get_if<StateEvent>(&*e)) states.push_back(s->state);
      if (auto* d = std::get_if<DataEvent>(&*e)) data.push_back(d->bytes);
    }
  }
  // Works in one direction only: the other peer learns nothing from this call. A test can
  // therefore leave one side uninformed.
  void learn(Peer& other) {
    agent.set_remote_credentials(other.agent.local_credentials(), net.now());
    for (const auto& c : other.candidates) EXPECT_TRUE(agent.add_remote_candidate(c, net.now()).has_value());
    pump();
  }
};

void introduce(Peer& a, Peer& b) {
  a.learn(b);
  b.learn(a);
}

bool both_connected(Peer& a, Peer& b) {
  return a.agent.state() == PathState::Connected && b.agent.state() == PathState::Connected;
}

TEST(IceAgent, TwoAgentsConnectOverEachFamily) {
  for (auto [x, y] : {std::pair{"10.0.0.1", "10.0.0.2"}, std::pair{"2001:db8::1", "2001:db8::2"}}) {
    SCOPED_TRACE(x);
    SimNetwork net(3);
    Peer a(net, true, {ep(x, 5000)});
    Peer b(net, false, {ep(y, 6000)});
    introduce(a, b);
    ASSERT_TRUE(net.run_until([&] { return both_connected(a, b); }, 5s));
    EXPECT_EQ(a.agent.selected_remote(), ep(y, 6000));
    EXPECT_EQ(b.agent.selected_remote(), ep(x, 5000));
    const Bytes hello{0x16, 0xfe, 0xfd, 1, 2, 3};
    EXPECT_TRUE(a.agent.send(hello));
    // send only queues the datagram on the agent; the pump hands it to the network.
    a.pump();
    net.run_for(100ms);
    ASSERT_EQ(b.data.size(), 1u);
    EXPECT_EQ(b.data[0], hello);
    // An exact match, so a repeated or an extra state change fails the test as well.
    EXPECT_EQ(a.states, (std::vector<PathState>{PathState::Checking, PathState::Connected}));
    EXPECT_EQ(b.states, (std::vector<PathState>{PathState::Checking, PathState::Connected}));
  }
}

TEST(IceAgent, ConnectsOnLossyReorderingNetworkBySeed) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(seed);
    // With 30% loss each way, a request and its answer both arrive only about 0.7 × 0.7 = 49% of
    // the time, so connecting depends on retransmissions. The delay spread and the duplicates also
    // bring answers late or twice.
    SimNetwork net(seed, LinkConditions{.loss = 0.3, .min_delay = 5ms, .max_delay = 80ms, .duplicate = 0.1});
    Peer a(net, true, {ep("10.0.0.1", 5000), ep("2001:db8::1", 5001)});
    Peer b(net, false, {ep("10.0.0.2", 6000), ep("2001:db8::2", 6001)});
    introduce(a, b);
    ASSERT_TRUE(net.run_until([&] { return both_connected(a, b); }, 30s));
    // The two ends must agree on one pair: the local candidate of a is the remote candidate of b.
    EXPECT_EQ(a.agent.selected()->first, b.agent.selected()->second);
  }
}

TEST(IceAgent, TowardSilenceAPairSendsTheCapThenFails) {
  // The first case sets its own cap; the second leaves it unset and expects the default of 7.
  for (auto [cap, want] : {std::pair<std::optional<std::uint32_t>, std::size_t>{74, 74}, {std::nullopt, 7}}) {
    SimNetwork net(9);
    AgentSettings s;
    s.max_binding_requests = cap;
    Peer a(net, true, {ep("10.0.0.1", 5000)}, s);
    const Endpoint silent = ep("10.0.0.9", 7000);
    a.agent.set_remote_credentials({"abcd", "0123456789012345678901234"}, net.now());
    ASSERT_TRUE(a.agent.add_remote_candidate("1 1 udp 2130706431 10.0.0.9 7000 typ host", net.now()).has_value());
    a.pump();
    // Retransmissions are at most rto_max (2 s) apart, so even 74 requests take about two and a
    // half minutes. The rest of the hour shows that nothing more is sent once the pair has failed.
    net.run_for(std::chrono::hours(1));
    // Counted on the network and again by the agent, so a request that was counted but not sent
    // would show up.
    EXPECT_EQ(net.sent_count(ep("10.0.0.1", 5000), silent), want);
    EXPECT_EQ(a.agent.requests_on(0, silent), want);
    EXPECT_EQ(a.agent.state(), PathState::Failed);
  }
}

TEST(IceAgent, RoleConflictEndsWithOneOfEach) {
  // Both peers start in the same role, first both controlling and then both controlled.
  for (bool both_controlling : {true, false}) {
    SCOPED_TRACE(both_controlling);
    SimNetwork net(11);
    Peer a(net, both_controlling, {ep("10.0.0.1", 5000)});
    Peer b(net, both_controlling, {ep("10.0.0.2", 6000)});
    introduce(a, b);
    ASSERT_TRUE(net.run_until([&] { return both_connected(a, b); }, 10s));
    // One side must have switched, and the counter below shows that it came about through a
    // detected conflict.
    EXPECT_NE(a.agent.controlling(), b.agent.controlling());
    EXPECT_GT(a.agent.counters().role_conflicts + b.agent.counters().role_conflicts, 0u);
  }
}

TEST(IceAgent, AnswersChecksBeforeTheRemoteUfragIsKnownAndLearnsPeerReflexive) {
  SimNetwork net(5);
  Peer a(net, true, {ep("10.0.0.1", 5000)});
  Peer b(net, false, {ep("10.0.0.2", 6000)});
  // a knows everything about b; b knows nothing yet.
  a.learn(b);
  net.run_for(300ms);
  EXPECT_TRUE(b.agent.knows_remote(ep("10.0.0.1", 5000)));  // peer-reflexive from a's check
  // Only a's check can have moved b out of New, since b has been given neither credentials nor
  // candidates.
  EXPECT_EQ(b.agent.state(), PathState::Checking);
  // Only the credentials are handed over. b never receives a's candidate, so its pair rests on the
  // address it learnt from the check.
  b.agent.set_remote_credentials(a.agent.local_credentials(), net.now());
  ASSERT_TRUE(net.run_until([&] { return both_connected(a, b); }, 5s));
}

TEST(IceAgent, ConsentLostThenRestored) {
  struct Case {
    std::optional<std::chrono::seconds> restore_at;
    std::vector<PathState> want;
  } cases[] = {
      {std::nullopt, {PathState::Checking, PathState::Connected, PathState::Disconnected, PathState::Failed}},
      {20s, {PathState::Checking, PathState::Connected, PathState::Disconnected, PathState::Connected}},
  };
  for (const auto& c : cases) {
    SimNetwork net(13);
    Peer a(net, true, {ep("10.0.0.1", 5000)});
    Peer b(net, false, {ep("10.0.0.2", 6000)});
    introduce(a, b);
    ASSERT_TRUE(net.run_until([&] { return both_connected(a, b); }, 5s));
    const auto cut_at = net.now();
    // The cut applies to whole addresses, so the port in these endpoints is a mere filler.
    net.set_cut(ep("10.0.0.1", 0).address(), ep("10.0.0.2", 0).address(), true);
    std::optional<zvk_testing::simnet::TimePoint> disconnected_at, failed_at;
    net.add_timer_source([&]() -> std::optional<zvk_testing::simnet::TimePoint> {
      // The deadline is offered only while it lies ahead. Once the cut is lifted this returns
      // nothing, so the timer fires a single time.
      if (c.restore_at && net.now() < cut_at + *c.restore_at) return cut_at + *c.restore_at;
      return std::nullopt;
    }, [&](zvk_testing::simnet::TimePoint) {
      net.set_cut(ep("10.0.0.1", 0).address(), ep("10.0.0.2", 0).address(), false);
    });
    // Stepping by 10 ms means a state change is noticed up to 10 ms late, which the 20 ms of slack
    // in the upper bounds covers.
    while (net.now() < cut_at + 60s) {
      net.run_for(10ms);
      if (!disconnected_at && a.agent.state() == PathState::Disconnected) disconnected_at = net.now();
      if (!failed_at && a.agent.state() == PathState::Failed) failed_at = net.now();
    }
    // In the restored case the last answer is at most about 20 + 6 = 26 s old when the link
    // returns, short of the 30 s failed_after, so the agent recovers without passing through
    // Failed.
    EXPECT_EQ(a.states, c.want);
    ASSERT_TRUE(disconnected_at);
    // The last answer came at most one consent interval (with jitter) before the cut.
    EXPECT_GE(*disconnected_at - cut_at, 4s);
    // Consent requests are 5 s ± 20% apart, so the last answer may be up to 6 s old at the cut.
    // Disconnected follows 10 s after that answer, which gives 10 - 6 = 4 s at the earliest and 10
    // s at the latest.
    EXPECT_LE(*disconnected_at - cut_at, 10s + 20ms);
    if (!c.restore_at) {
      ASSERT_TRUE(failed_at);
      EXPECT_LE(*failed_at - cut_at, 30s + 20ms);
      // The same reckoning with failed_after: 30 - 6 = 24 s at the earliest.
      EXPECT_GE(*failed_at - cut_at, 24s);
      EXPECT_FALSE(a.agent.send(Bytes{1}));
    } else {
      EXPECT_EQ(a.agent.state(), PathState::Connected);
    }
  }
}

TEST(IceAgent, BadChecksDrawErrorsAndChangeNothing) {
  SimNetwork net(17);
  // Controlled, so that the IceControlling attribute in the checks below causes no role conflict
  // and each check is judged on its own defect.
  Peer a(net, false, {ep("10.0.0.1", 5000)});
  const Endpoint attacker = ep("10.0.0.66", 4000);
  std::vector<stun::Message> replies;
  net.bind(attacker, [&](const Endpoint&, ByteView b) { replies.push_back(stun::decode(b).value()); });
  // Builds a signed binding request that is well formed apart from what the arguments spoil, and
  // runs the network long enough for the reply to arrive.
  auto check = [&](std::string user, std::string key, bool unknown_attr) {
    stun::Message m;
    m.transaction_id = stun::random_transaction_id();
    m.add(stun::attr::Username, user);
    m.add_u32(stun::attr::Priority, 1);
    m.add_u64(stun::attr::IceControlling, 1);
    // Attribute types below 0x8000 must be understood by the receiver, so this one calls for a 420
    // reply listing it.
    if (unknown_attr) m.add(0x7001, "x");
    net.send(attacker, ep("10.0.0.1", 5000),
             stun::encode(m, {.integrity_key = stun::short_term_key(key), .fingerprint = true}));
    net.run_for(10ms);
  };
  const auto& cred = a.agent.local_credentials();
  check("wrong:peer", cred.pwd, false);
  check(cred.ufrag + ":peer", "bad password", false);
  check(cred.ufrag + ":peer", cred.pwd, true);
  // Six bytes are shorter than the 20-byte STUN header, so this draws no reply. It still counts as
  // dropped, which is why three replies go with four drops.
  net.send(attacker, ep("10.0.0.1", 5000), Bytes{0, 1, 0, 0, 1, 2});
  net.run_for(10ms);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].error()->code, 401);
  EXPECT_EQ(replies[1].error()->code, 401);
  EXPECT_EQ(replies[2].error()->code, 420);
  EXPECT_EQ(replies[2].find(stun::attr::UnknownAttributes)->value, (Bytes{0x70, 0x01}));
  EXPECT_EQ(a.agent.counters().dropped, 4u);
  // A refused check must not create a peer-reflexive candidate, nor move the agent out of New.
  EXPECT_FALSE(a.agent.knows_remote(attacker));
  EXPECT_EQ(a.agent.state(), PathState::New);
  // A bad remote candidate is reported; the agent goes on.
  auto r = a.agent.add_remote_candidate("1 1 udp x 10.0.0.2 1 typ host", net.now());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid ICE candidate: bad priority x");
  EXPECT_TRUE(a.agent.add_remote_candidate("1 1 udp 1 abc.local 1 typ host", net.now()).has_value());
}

TEST(IceAgent, RelayOnlyPairsRelaysAlone) {
  SimNetwork net(19);
  AgentSettings s;
  s.relay_only = true;
  // Used without a Peer: the network here supplies nothing but the time.
  IceAgent agent(true, s);
  Candidate host{"1", 1, candidate_priority(CandidateType::Host, 65535), ep("10.0.0.1", 5000), CandidateType::Host, {}};
  Candidate relay{"2", 1, candidate_priority(CandidateType::Relay, 65535), ep("10.0.0.100", 50000),
                  CandidateType::Relay, ep("10.0.0.1", 5000)};
  EXPECT_FALSE(agent.add_local_candidate(0, host, host.address, net.now()));
  EXPECT_TRUE(agent.add_local_candidate(1, relay, relay.address, net.now()));
  agent.set_remote_credentials({"abcd", "0123456789012345678901234"}, net.now());
  ASSERT_TRUE(agent.add_remote_candidate("1 1 udp 2130706431 10.0.0.2 7000 typ host", net.now()).has_value());
  // No time has passed, so this single call must make the first check due at once.
  agent.on_timer(net.now());
  auto t = agent.poll_transmit();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base, 1);
  // A second datagram would mean that the refused host candidate had been paired too.
  EXPECT_FALSE(agent.poll_transmit());
}

TEST(IceAgent, RedundantReflexiveCandidateIsDropped) {
  IceAgent agent(true);
  const auto now = zvk_testing::simnet::kStart;
  Candidate host{"1", 1, candidate_priority(CandidateType::Host, 65535), ep("10.0.0.1", 5000), CandidateType::Host, {}};
  ASSERT_TRUE(agent.add_local_candidate(0, host, host.address, now));
  // A reflexive address equal to the base address adds no new path, so the agent refuses it.
  Candidate same{"3", 1, candidate_priority(CandidateType::ServerReflexive, 65535), ep("10.0.0.1", 5000),
                 CandidateType::ServerReflexive, ep("10.0.0.1", 5000)};
  EXPECT_FALSE(agent.add_local_candidate(0, same, host.address, now));
  Candidate mapped = same;
  mapped.address = ep("203.0.113.5", 6000);
  EXPECT_TRUE(agent.add_local_candidate(0, mapped, host.address, now));
  // The mapped address was accepted just above, so the same candidate on the same base is now a
  // duplicate.
  EXPECT_FALSE(agent.add_local_candidate(0, mapped, host.address, now));
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice

namespace zvk_common::webrtc::stack::ice {
namespace {

// The remote controlling agent played by hand: it nominates one pair, then a
// better one; the controlled agent follows.
TEST(IceAgent, ControlledFollowsALaterBetterNomination) {
  auto now = zvk_testing::simnet::kStart;
  IceAgent b(false);
  const Credentials remote{"rrrr", "pppppppppppppppppppppppp"};
  b.set_remote_credentials(remote, now);
  Candidate host{"1", 1, candidate_priority(CandidateType::Host, 65535), ep("10.0.0.2", 6000), CandidateType::Host, {}};
  ASSERT_TRUE(b.add_local_candidate(0, host, host.address, now));
  const Endpoint low = ep("10.0.0.1", 5001), high = ep("10.0.0.1", 5000);
  // Plays a nominating check from the remote side: the username starts with b's ufrag and the key
  // is b's password. b was given no remote candidates, so it learns each address from the check,
  // with the priority carried in it.
  auto check_from = [&](const Endpoint& from, std::uint32_t priority) {
    stun::Message m;
    m.transaction_id = stun::random_transaction_id();
    m.add(stun::attr::Username, b.local_credentials().ufrag + ":" + remote.ufrag);
    m.add_u32(stun::attr::Priority, priority);
    m.add_u64(stun::attr::IceControlling, 42);
    m.add_flag(stun::attr::UseCandidate);
    b.on_datagram(0, from, stun::encode(m, {.integrity_key = stun::short_term_key(b.local_credentials().pwd),
                                             .fingerprint = true}), now);
  };
  // Answers every request b sends, as the remote agent would.
  auto answer_all = [&] {
    // Twenty steps of 50 ms make one second of simulated time, enough for b to pace out its own
    // checks and stay well within the consent limits.
    for (int round = 0; round < 20; ++round) {
      now += 50ms;
      b.on_timer(now);
      while (auto t = b.poll_transmit()) {
        auto m = stun::decode(t->bytes);
        // b also queues its replies to check_from; only its requests need an answer.
        if (!m || m->cls != stun::Class::Request) continue;
        stun::Message r;
        r.cls = stun::Class::Success;
        r.transaction_id = m->transaction_id;
        // Reporting b's own host address means that no new local reflexive address is learnt. The
        // answer is signed with the remote password and comes from the address b sent to, as b
        // expects.
        r.add_xor_address(stun::attr::XorMappedAddress, host.address);
        b.on_datagram(0, t->to, stun::encode(r, {.integrity_key = stun::short_term_key(remote.pwd), .fingerprint = true}),
                      now);
      }
    }
  };
  check_from(low, 1000);
  answer_all();
  ASSERT_EQ(b.selected_remote(), low);
  // Pair priority is led by the smaller of the two candidate priorities, here 2000000000 against
  // 1000 before, so this pair outranks the selected one.
  check_from(high, 2000000000);
  answer_all();
  EXPECT_EQ(b.selected_remote(), high);
  int selections = 0;
  while (auto e = b.poll_event()) selections += std::holds_alternative<SelectedEvent>(*e);
  // One selection for each of the two nominations; repeated checks on a pair already selected must
  // not report it again.
  EXPECT_EQ(selections, 2);
  EXPECT_EQ(b.state(), PathState::Connected);
  // A worse nomination later changes nothing.
  check_from(low, 1000);
  answer_all();
  EXPECT_EQ(b.selected_remote(), high);
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice
