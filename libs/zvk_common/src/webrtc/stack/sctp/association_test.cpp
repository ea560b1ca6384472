/*
 * Drives two associations against each other over a simulated link and checks what arrives, which
 * events appear and what the counters say. Most tests build a Pair, connect it, queue messages on
 * side 0 (`a()`) and read them at side 1 (`b()`). A `filter` sees packets with their sending side
 * and drops one by returning false; `inject` hands a forged packet straight to a side. Time comes
 * from `pair.now()`, so exact timer values can be compared. A filter meant to see the handshake
 * has to be set before `connect()`.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/association.h"

#include <gtest/gtest.h>

#include <numeric>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/pair_harness_test.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {

using testing::LinkConditions;
using testing::Pair;
using namespace std::chrono_literals;

// The flag selects just the congestion settings; the other fields keep their defaults, such as the
// 1 MiB receive window and 262144-byte message limits. Tests that need a tighter or wider limit
// change the returned copy.
AssociationConfig config(std::uint8_t flag) {
  AssociationConfig c;
  c.congestion = congestion_settings(flag);
  return c;
}

// Equal arguments give equal bytes, so a test can rebuild the expected message instead of storing
// it. The arithmetic wraps modulo 2^32. Bytes come from the top of `x` because the low bits of
// such a generator repeat after short periods.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = std::uint8_t(x >> 24);
  }
  return b;
}

// The first chunk type of a packet, or -1.
int first_chunk(const Bytes& p) { return p.size() > 12 ? p[12] : -1; }
// Looks through the whole packet, since DATA can be bundled behind another chunk such as a SACK,
// where `first_chunk` would miss it. A packet that does not parse counts as having no data.
bool has_data(const Bytes& p) {
  auto parsed = parse_packet(p);
  if (!parsed) return false;
  for (auto& c : parsed->chunks)
    if (c.type == chunk_type::Data) return true;
  return false;
}
// Empty both for a packet that does not parse and for one without DATA. With several DATA chunks
// bundled, just the first one's TSN is reported.
std::optional<std::uint32_t> first_tsn(const Bytes& p) {
  auto parsed = parse_packet(p);
  if (!parsed) return std::nullopt;
  for (auto& c : parsed->chunks)
    if (c.type == chunk_type::Data) return decode_data(c)->tsn;
  return std::nullopt;
}

template <class E>
std::size_t count_events(Pair& pair, int side) {
  std::size_t n = 0;
  // `holds_alternative` adds 0 or 1. The count covers the side's whole event list, not what came
  // since the last call.
  for (auto& e : pair.events(side)) n += std::holds_alternative<E>(e);
  return n;
}

TEST(Association, ReportsItsValuesAndModePerFlag) {
  for (std::uint8_t flag : {0, 1}) {
    Association a(config(flag), Role::Client, Clock::now());
    // Read before `start()`, so these are configured values and starting estimates that no
    // measurement has touched.
    AssociationStats s = a.stats();
    EXPECT_EQ(s.flag, flag);
    EXPECT_EQ(s.initial_rto_ms, 500);
    EXPECT_EQ(s.rto_ms, 500);
    EXPECT_EQ(s.min_rto_ms, flag ? 100 : 400);
    EXPECT_EQ(s.max_rto_ms, 60000);
    EXPECT_EQ(s.rttvar_floor_ms, flag ? 10.0 : 27.5);
    EXPECT_EQ(s.initial_cwnd, 4380u);
    EXPECT_EQ(s.cwnd, 4380u);
    EXPECT_EQ(s.max_bytes_in_flight, 1048576u);
    EXPECT_EQ(s.max_chunks_in_flight, 1023u);
  }
}

// With R = 80 ms the first sample sets SRTT = 80 and RTTVAR = R/2 = 40, so RTO = 80 + 4 × 40 = 240
// ms. Flag 1 keeps that; flag 0 raises it to its 400 ms minimum.
TEST(Association, FirstSampleOverThePath) {
  for (std::uint8_t flag : {0, 1}) {
    Pair pair(config(flag), Role::Client, config(flag), Role::Server);
    pair.set_link(0, LinkConditions{0, 0, 40ms, 40ms});
    pair.set_link(1, LinkConditions{0, 0, 40ms, 40ms});
    ASSERT_TRUE(pair.connect());
    // Two packets: the second draws an immediate SACK, so R is the path's 80 ms.
    Bytes m(1000, 1);
    ASSERT_TRUE(pair.a().send(1, 53, m, false, pair.now()));
    ASSERT_TRUE(pair.a().send(1, 53, m, false, pair.now()));
    // An `srtt_ms` of 0 means no sample yet, so this stops at the first one, before later samples
    // can move RTTVAR away from R/2.
    ASSERT_TRUE(pair.run_until([&] { return pair.a().stats().srtt_ms != 0; }, 5s));
    auto s = pair.a().stats();
    EXPECT_EQ(s.srtt_ms, 80u);
    EXPECT_EQ(s.rttvar_ms, 40.0);
    EXPECT_EQ(s.rto_ms, flag ? 240.0 : 400.0);
  }
}

// On a constant path RTTVAR sinks to its floor, leaving RTO = SRTT + 4 × floor, but not below the
// minimum. Flag 1: 50 + 40 = 90, raised to 100, and 300 + 40 = 340. Flag 0: 50 + 110 = 160, raised
// to 400, and 300 + 110 = 410.
TEST(Association, SteadyPathEndsAtTheTableValues) {
  struct Case {
    std::uint8_t flag;
    std::chrono::milliseconds one_way;
    double rto;
  } cases[] = {{1, 25ms, 100}, {0, 25ms, 400}, {1, 150ms, 340}, {0, 150ms, 410}};
  for (const Case& c : cases) {
    Pair pair(config(c.flag), Role::Client, config(c.flag), Role::Server);
    pair.set_link(0, LinkConditions{0, 0, c.one_way, c.one_way});
    pair.set_link(1, LinkConditions{0, 0, c.one_way, c.one_way});
    ASSERT_TRUE(pair.connect());
    Bytes m(500, 2);
    // A steady sample shrinks RTTVAR by a quarter. From 150 ms at the slower path it takes about
    // ten samples to fall below 10 ms, so 60 rounds leave ample margin.
    for (int round = 0; round < 60; ++round) {
      ASSERT_TRUE(pair.a().send(1, 53, m, false, pair.now()));
      // The second message draws an immediate SACK, which keeps the 200 ms SACK delay out of the
      // measured round trip.
      ASSERT_TRUE(pair.a().send(1, 53, m, false, pair.now()));
      pair.run_until([&] { return pair.a().stats().bytes_in_flight == 0; }, 10s);
    }
    EXPECT_EQ(pair.a().stats().rto_ms, c.rto) << int(c.flag) << " " << c.one_way.count();
  }
}

// Without a sample the timer starts at the initial 500 ms and doubles at each expiry: six
// doublings give 32000 ms, and the next, 64000, is cut to the 60000 ms maximum.
TEST(Association, T3BacksOffToTheCeilingWithoutSamples) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  ASSERT_TRUE(pair.connect());
  std::vector<TimePoint> sends;
  pair.filter = [&](int from, const Bytes& p) {
    if (from == 0 && has_data(p)) {
      sends.push_back(pair.now());
      return false;  // black hole
    }
    return true;
  };
  ASSERT_TRUE(pair.a().send(1, 53, Bytes(100, 1), false, pair.now()));
  // The ten gaps checked below add up to 63.5 s + 3 × 60 s = 243.5 s, so five minutes hold all
  // eleven transmissions.
  pair.run_for(std::chrono::minutes(5));
  ASSERT_GE(sends.size(), 10u);
  std::vector<long> gaps;
  for (std::size_t i = 1; i < 11 && i < sends.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sends[i] - sends[i - 1]).count());
  EXPECT_EQ(gaps, (std::vector<long>{500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  // Karn: nothing retransmitted gave a sample.
  pair.filter = nullptr;
  // The next repeat now gets through. Its acknowledgement could belong to an earlier transmission,
  // so SRTT must stay 0, which also shows that the handshake gives no sample.
  pair.run_until([&] { return pair.messages(1).size() == 1; }, 2min);
  EXPECT_EQ(pair.a().stats().srtt_ms, 0u);
}

// `message` is the payload size of one message, small enough to travel as a single chunk; `chunks`
// is how many may be in flight before sending stops.
struct LimitCase {
  std::uint8_t flag;
  std::size_t message;
  std::size_t chunks;
};

TEST(Association, LimitsOnNewChunksPerFlag) {
  // Flag 1 stops at the chunk or byte limit: 1024 chunks, as one more may leave while 1023 are
  // out, or 953 × 1100 = 1048300 bytes, since one more would pass 1048576. Flag 0 stops at the
  // initial cwnd of 4380 bytes: 4 × 1095 fits exactly, while 4 × 1096 = 4384 does not.
  const LimitCase cases[] = {{1, 1000, 1024}, {1, 1100, 953}, {0, 1095, 4}, {0, 1096, 3}};
  for (const LimitCase& c : cases) {
    AssociationConfig cb = config(c.flag);
    // Four times the sender's byte limit, so that the peer's window is not what stops the sender.
    cb.receive_window = 4 * 1048576;
    Pair pair(config(c.flag), Role::Client, cb, Role::Server);
    ASSERT_TRUE(pair.connect());
    pair.filter = [](int from, const Bytes& p) { return !(from == 0 && has_data(p)); };
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(pair.a().send(1, 53, Bytes(c.message, 3), false, pair.now()));
    // Long enough for the paced bursts, since 1024 packets in groups of 32 at 500 µs take about 16
    // ms, yet shorter than the 500 ms RTO, so no expiry disturbs the in-flight counts.
    pair.run_for(100ms);
    auto s = pair.a().stats();
    EXPECT_EQ(s.peer_rwnd, 4u * 1048576);
    EXPECT_EQ(s.chunks_in_flight, c.chunks) << int(c.flag) << " " << c.message;
    EXPECT_EQ(s.bytes_in_flight, c.chunks * c.message);
  }
}

// A 1100-byte chunk does not fit a 1000-byte window and is neither cut down nor sent as a probe,
// even with nothing in flight. `send()` still accepts it, because the sender's message limit is
// separate from the window.
TEST(Association, ChunkLargerThanThePeerWindowWaits) {
  AssociationConfig cb = config(1);
  cb.receive_window = 1000;
  cb.max_message_size = 1000;
  Pair pair(config(1), Role::Client, cb, Role::Server);
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.a().send(1, 53, Bytes(1100, 4), false, pair.now()));
  pair.run_for(30s);
  EXPECT_EQ(pair.a().stats().chunks_in_flight, 0u);
  EXPECT_TRUE(pair.messages(1).empty());
  // The window does not shrink the chunk: a message that fits goes, at once.
  AssociationConfig cc = config(1);
  cc.receive_window = 1000;
  cc.max_message_size = 1000;
  Pair fits(config(1), Role::Client, cc, Role::Server);
  ASSERT_TRUE(fits.connect());
  // Exactly fills the window, so the check for room has to be inclusive.
  ASSERT_TRUE(fits.a().send(2, 53, Bytes(1000, 4), false, fits.now()));
  EXPECT_TRUE(fits.run_until([&] { return fits.messages(1).size() == 1; }, 1s));
}

// The parameter says whether the first SACK that reopens the window is lost.
class ZeroWindow : public ::testing::TestWithParam<bool> {};

TEST_P(ZeroWindow, NothingGoesUntilTheUpdateThenAllArrives) {
  bool drop_first_update = GetParam();
  AssociationConfig cb = config(1);
  cb.receive_window = 8000;
  cb.max_message_size = 8000;
  Pair pair(config(1), Role::Client, cb, Role::Server);
  ASSERT_TRUE(pair.connect());
  // Without `consume()` the delivered messages keep occupying the window: eight of 1000 bytes fill
  // the 8000, and the other twelve wait at the sender.
  pair.auto_consume[1] = false;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pair.a().send(1, 53, pattern(1000, i), false, pair.now()));
  pair.run_for(2s);
  std::size_t first = pair.messages(1).size();
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(pair.b().stats().local_rwnd, 0u);
  std::size_t sent_before = pair.packets_sent(0);
  pair.run_for(30s);
  EXPECT_EQ(pair.messages(1).size(), first) << "nothing while the window is shut";
  EXPECT_EQ(pair.packets_sent(0), sent_before) << "and no probe either";

  int dropped = 0;
  // With nothing in flight the sender has no retransmission to draw another SACK, so a lost window
  // update would stall both sides for good. The receiver has to repeat it by its own timer.
  if (drop_first_update) {
    pair.filter = [&](int from, const Bytes& p) {
      if (from == 1 && first_chunk(p) == chunk_type::Sack && dropped == 0) {
        ++dropped;
        return false;
      }
      return true;
    };
  }
  pair.auto_consume[1] = true;
  std::size_t total = 0;
  for (auto& m : pair.messages(1)) total += m.data.size();
  // The messages read while consuming was off must be given back by hand. Their 8 × 1000 bytes
  // reopen the whole window at once.
  pair.b().consume(total, pair.now());
  pair.collect();
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(1).size() == 20; }, 30s));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pair.messages(1)[i].data, pattern(1000, i));
  EXPECT_EQ(dropped, drop_first_update ? 1 : 0);
  if (drop_first_update) {
    EXPECT_GE(pair.b().stats().window_update_repeats, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(FirstUpdate, ZeroWindow, ::testing::Values(false, true));

// The parameter is the congestion flag, so both settings face the same kind of link.
class LossyPath : public ::testing::TestWithParam<int> {};

TEST_P(LossyPath, ThousandMessagesArriveWholeOnceInOrder) {
  std::uint8_t flag = std::uint8_t(GetParam());
  Pair pair(config(flag), Role::Client, config(flag), Role::Server, 42 + flag);
  LinkConditions lossy{0.10, 0.01, 2ms, 30ms, 50e6};
  pair.set_link(0, lossy);
  pair.set_link(1, lossy);
  ASSERT_TRUE(pair.connect());
  // Fixed seeds here and in the Pair make a failing run repeatable.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(1, 262144);
  std::vector<Bytes> sent;
  std::size_t next = 0;
  // Tops up the send queue and is called again whenever the wait condition is evaluated. The size
  // is checked before sending, so the queue can pass 1 MiB by up to one message.
  auto feed = [&] {
    while (next < 1000 && pair.a().buffered_amount() < 1048576) {
      sent.push_back(pattern(size(rng), std::uint32_t(next)));
      ASSERT_TRUE(pair.a().send(std::uint16_t(next % 3), 53, sent.back(), false, pair.now()));
      ++next;
    }
  };
  feed();
  ASSERT_TRUE(pair.run_until(
      [&] {
        feed();
        return pair.messages(1).size() == 1000;
      },
      std::chrono::hours(2)));
  // In order per stream, whole and once.
  std::vector<std::vector<std::size_t>> per_stream(3);
  // Order is promised within a stream, not between streams, so each stream gets its own list of
  // expected indices. Stream 1, for example, expects messages 1, 4, 7 and so on.
  for (std::size_t i = 0; i < 1000; ++i) per_stream[i % 3].push_back(i);
  std::vector<std::size_t> at(3, 0);
  for (auto& m : pair.messages(1)) {
    ASSERT_LT(m.stream, 3);
    // Takes the stream's next expected index. A lost, repeated or swapped message would shift the
    // sequence and fail the comparison below.
    std::size_t idx = per_stream[m.stream][at[m.stream]++];
    ASSERT_EQ(m.data, sent[idx]) << "message " << idx;
  }
  // Proves that the link really lost something and that the repair code ran.
  EXPECT_GT(pair.a().stats().retransmissions, 0u);
}

INSTANTIATE_TEST_SUITE_P(Flags, LossyPath, ::testing::Values(0, 1));

TEST(Association, SingleDropIsRepairedByFastRetransmit) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  ASSERT_TRUE(pair.connect());
  std::optional<std::uint32_t> victim;
  pair.filter = [&](int from, const Bytes& p) {
    if (from != 0 || !has_data(p)) return true;
    auto tsn = first_tsn(p);
    if (!victim) {
      // Picks the third chunk. At 1000 bytes a packet holds one message, so dropping it opens a
      // one-TSN gap with many later chunks to report it missing.
      victim = *tsn + 2;
      return true;
    }
    // Drops the first transmission; once the retransmission counter has risen, the repeat passes.
    return !(tsn == victim && pair.a().stats().retransmissions == 0);
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pair.a().send(1, 53, pattern(1000, i), false, pair.now()));
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(1).size() == 20; }, 10s));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pair.messages(1)[i].data, pattern(1000, i));
  auto s = pair.a().stats();
  EXPECT_EQ(s.fast_retransmissions, 1u);
  // No expiry means the gap reports alone triggered the repair.
  EXPECT_EQ(s.t3_expiries, 0u);
}

// The fifth packet is the last, so no later chunk can expose the gap and fast retransmit has
// nothing to act on. The repeat is data packet number six and passes the filter.
TEST(Association, TailDropIsRepairedByT3) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  ASSERT_TRUE(pair.connect());
  int data_packets = 0;
  pair.filter = [&](int from, const Bytes& p) {
    if (from == 0 && has_data(p)) return ++data_packets != 5;
    return true;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pair.a().send(1, 53, pattern(1000, i), false, pair.now()));
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(1).size() == 5; }, 10s));
  auto s = pair.a().stats();
  EXPECT_EQ(s.fast_retransmissions, 0u);
  EXPECT_EQ(s.t3_expiries, 1u);
  EXPECT_EQ(pair.messages(1)[4].data, pattern(1000, 4));
}

TEST(Association, StreamResetEndsOneStreamAfterItsMessages) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  ASSERT_TRUE(pair.connect());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pair.a().send(2, 53, pattern(3000, i), false, pair.now()));
    ASSERT_TRUE(pair.a().send(4, 53, pattern(10, i), false, pair.now()));
  }
  // Called while messages may still be queued. The reset has to wait for them, or the receiver
  // would see the stream end before its data.
  pair.a().reset_streams({2}, pair.now());
  EXPECT_FALSE(pair.a().send(2, 53, Bytes(1, 0), false, pair.now())) << "no sends while resetting";
  pair.collect();
  ASSERT_TRUE(pair.run_until([&] { return count_events<event::IncomingReset>(pair, 1) == 1; }, 5s));
  // Every message of stream 2 came before its end.
  std::size_t on2 = 0;
  bool end_seen = false;
  for (auto& e : pair.events(1)) {
    if (auto* m = std::get_if<event::Message>(&e); m && m->stream == 2) {
      EXPECT_FALSE(end_seen);
      ++on2;
    }
    if (auto* r = std::get_if<event::IncomingReset>(&e)) {
      EXPECT_EQ(r->streams, std::vector<std::uint16_t>{2});
      end_seen = true;
    }
  }
  EXPECT_EQ(on2, 10u);
  // The peer answers with its own reset (a channel closes both ways).
  pair.b().reset_streams({2}, pair.now());
  pair.collect();
  ASSERT_TRUE(pair.run_until([&] { return count_events<event::IncomingReset>(pair, 0) == 1; }, 5s));
  ASSERT_TRUE(pair.run_until([&] { return count_events<event::OutgoingReset>(pair, 0) == 1; }, 5s));
  // The other stream goes on, and the reset stream starts afresh.
  ASSERT_TRUE(pair.a().send(4, 53, Bytes(5, 9), false, pair.now()));
  // Numbering on stream 2 restarts at SSN 0. This message is delivered only if the receiver put
  // its expected SSN back to 0 as well; otherwise it would wait for its turn.
  ASSERT_TRUE(pair.a().send(2, 50, Bytes(7, 8), false, pair.now()));
  // 20 messages from before the reset plus these two.
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(1).size() == 22; }, 5s));
  EXPECT_EQ(pair.messages(1)[21].stream, 2);
  EXPECT_EQ(pair.messages(1)[21].ppid, 50u);
}

TEST(Association, AbortEndsEverythingAtOnce) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  ASSERT_TRUE(pair.connect());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pair.a().send(1, 53, Bytes(2000, 1), false, pair.now()));
  pair.a().abort("test over");
  pair.collect();
  // The aborting side closes without waiting for an answer, and messages still queued are given
  // up.
  EXPECT_TRUE(pair.a().closed());
  ASSERT_TRUE(pair.run_until([&] { return pair.b().closed(); }, 5s));
  auto& last = pair.events(1).back();
  ASSERT_TRUE(std::holds_alternative<event::Closed>(last));
  EXPECT_TRUE(std::get<event::Closed>(last).aborted);
}

TEST(Association, ShutdownWaitsForOutstandingData) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  pair.set_link(0, LinkConditions{0.05, 0, 1ms, 5ms});
  ASSERT_TRUE(pair.connect());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pair.a().send(1, 53, pattern(5000, i), false, pair.now()));
  // Refuses new messages at once but lets the 250000 bytes already accepted finish, including the
  // repeats that the 5 % loss calls for.
  pair.a().shutdown(pair.now());
  EXPECT_FALSE(pair.a().send(1, 53, Bytes(1, 0), false, pair.now()));
  pair.collect();
  ASSERT_TRUE(pair.run_until([&] { return pair.a().closed() && pair.b().closed(); }, 60s));
  ASSERT_EQ(pair.messages(1).size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(pair.messages(1)[i].data, pattern(5000, i));
  // A graceful end must be reported as not aborted on both sides, unlike the result of `abort()`.
  EXPECT_FALSE(std::get<event::Closed>(pair.events(0).back()).aborted);
  EXPECT_FALSE(std::get<event::Closed>(pair.events(1).back()).aborted);
}

// Two clients send their INITs at once and two servers both after 500 ms. With 30 ms each way the
// INITs pass each other on the link. The last case is the ordinary handshake.
TEST(Association, CrossingInitsMakeOneAssociation) {
  struct Case {
    Role a, b;
  } cases[] = {{Role::Client, Role::Client}, {Role::Server, Role::Server}, {Role::Client, Role::Server}};
  for (auto c : cases) {
    Pair pair(config(1), c.a, config(1), c.b);
    pair.set_link(0, LinkConditions{0, 0, 30ms, 30ms});
    pair.set_link(1, LinkConditions{0, 0, 30ms, 30ms});
    ASSERT_TRUE(pair.connect());
    // Runs well past the 500 ms server delay, so a late INIT or a repeated handshake chunk would
    // show up as a second Established event.
    pair.run_for(3s);
    EXPECT_EQ(count_events<event::Established>(pair, 0), 1u);
    EXPECT_EQ(count_events<event::Established>(pair, 1), 1u);
    ASSERT_TRUE(pair.a().send(1, 53, Bytes(10, 1), false, pair.now()));
    ASSERT_TRUE(pair.b().send(1, 53, Bytes(10, 2), false, pair.now()));
    EXPECT_TRUE(pair.run_until([&] { return pair.messages(0).size() == 1 && pair.messages(1).size() == 1; }, 5s));
  }
}

TEST(Association, ServerStartsAloneWhenNoInitCame) {
  Pair pair(config(1), Role::Server, config(1), Role::Server);
  std::vector<TimePoint> inits;
  pair.filter = [&](int, const Bytes& p) {
    if (first_chunk(p) == chunk_type::Init) inits.push_back(pair.now());
    return true;
  };
  TimePoint t0 = pair.now();
  ASSERT_TRUE(pair.connect());
  ASSERT_FALSE(inits.empty());
  // Neither side is a client, so the first INIT has to wait for the default `server_init_delay`.
  EXPECT_EQ(inits[0] - t0, 500ms);
}

TEST(Association, BadInputIsDroppedAndTheAssociationStays) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  std::optional<Bytes> cookie_echo;
  pair.filter = [&](int from, const Bytes& p) {
    if (from == 0 && first_chunk(p) == chunk_type::CookieEcho && !cookie_echo) cookie_echo = p;
    return true;
  };
  ASSERT_TRUE(pair.connect());
  pair.filter = nullptr;
  ASSERT_TRUE(cookie_echo);
  ASSERT_TRUE(pair.a().send(1, 53, pattern(100, 1), false, pair.now()));
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(1).size() == 1; }, 5s));
  // Taken before the template message below is sent, which is why the final count is expected to
  // be one higher.
  std::size_t events = pair.events(1).size();

  // A DATA packet to forge from: A's own tags and ports.
  Bytes good;
  pair.filter = [&](int from, const Bytes& p) {
    if (from == 0 && has_data(p) && good.empty()) good = p;
    return true;
  };
  ASSERT_TRUE(pair.a().send(1, 53, pattern(100, 2), false, pair.now()));
  pair.run_until([&] { return pair.messages(1).size() == 2; }, 5s);
  ASSERT_FALSE(good.empty());
  auto tsn = *first_tsn(good);
  // Builds DATA with a chosen tag and TSN from a real packet's header, so one property at a time
  // can be made wrong.
  auto make = [&](std::uint32_t tag, std::uint32_t t, bool corrupt) {
    auto h = parse_packet(good)->header;
    h.verification_tag = tag;
    PacketBuilder b(h);
    b.add_data(data_flag::Begin | data_flag::End, t, 1, 99, 53, pattern(10, 3));
    Bytes p = std::move(b).finish();
    // Changed after `finish()`, so the checksum no longer matches the contents.
    if (corrupt) p[p.size() - 1] ^= 0x55;
    return p;
  };
  std::uint32_t tag = parse_packet(good)->header.verification_tag;
  pair.inject(1, make(tag, tsn + 100, true));      // bad checksum
  pair.inject(1, make(tag ^ 1, tsn + 100, false));  // wrong tag
  Bytes past = make(tag, tsn + 100, false);
  // Byte 14 is the high byte of the chunk length, after the 12-byte header, the type and the
  // flags. The length 26 (0x001A) becomes 0x7F1A = 32538. Resealing makes the checksum valid
  // again, so the packet gets as far as the length check.
  past[14] = 0x7F;  // DATA chunk length past the packet
  seal_packet(past);
  pair.inject(1, past);
  // A COOKIE-ECHO with one bit of its cookie changed.
  Bytes tampered = *cookie_echo;
  // The cookie starts at byte 16, so this changes its fifth byte. With the packet resealed, the
  // cookie's own integrity check has to refuse it.
  tampered[20] ^= 0x01;
  seal_packet(tampered);
  pair.inject(1, tampered);
  // The original cookie once more: a repeat, answered with a COOKIE-ACK only.
  pair.inject(1, *cookie_echo);
  pair.run_for(2s);
  EXPECT_EQ(pair.events(1).size(), events + 1) << "only the second real message";
  EXPECT_EQ(count_events<event::Established>(pair, 1), 1u);
  EXPECT_TRUE(pair.b().established());
  ASSERT_TRUE(pair.a().send(1, 53, pattern(100, 4), false, pair.now()));
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(1).size() == 3; }, 5s));
  EXPECT_EQ(pair.messages(1)[2].data, pattern(100, 4));
}

// The top two bits of an unknown type decide what happens to the rest of the packet: 00 and 01
// stop processing, 10 and 11 skip the chunk and go on. The DATA placed behind it shows which
// happened.
TEST(Association, UnknownChunksFollowTheirHighBits) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  Bytes good;
  pair.filter = [&](int from, const Bytes& p) {
    if (from == 0 && has_data(p) && good.empty()) good = p;
    return true;
  };
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.a().send(1, 53, pattern(10, 1), false, pair.now()));
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(1).size() == 1; }, 5s));
  auto tsn = *first_tsn(good);
  auto h = parse_packet(good)->header;
  struct Case {
    std::uint8_t type;
    bool delivered;
  } cases[] = {{0x3E, false}, {0x7E, false}, {0xBE, true}, {0xFE, true}};
  std::uint32_t next = tsn + 1;
  std::size_t expect = 1;
  for (auto c : cases) {
    PacketBuilder b(h);
    b.add_chunk(c.type, 0, pattern(6, 1));
    // TSN and SSN advance only after a delivery, since a dropped packet uses up neither. Both
    // refused cases and the first accepted one therefore carry TSN `tsn + 1` and SSN 0.
    b.add_data(data_flag::Begin | data_flag::End, next, 7, std::uint16_t(next - tsn - 1), 53, pattern(4, next));
    pair.inject(1, std::move(b).finish());
    if (c.delivered) {
      ++expect;
      ++next;
    }
    EXPECT_EQ(pair.messages(1).size(), expect) << int(c.type);
  }
}

TEST(Association, TooLargeIncomingMessageResetsItsStream) {
  log::Capture capture;
  AssociationConfig ca = config(1), cb = config(1);
  ca.remote_max_message_size = 0;  // no limit known: the receiver must hold the line
  cb.max_message_size = 10000;
  Pair pair(ca, Role::Client, cb, Role::Server, 3);
  // Loss makes fragments of the large message arrive with gaps and repeats, so discarding must
  // also work for pieces that come late.
  pair.set_link(0, LinkConditions{0.1, 0, 1ms, 10ms});
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.a().send(1, 53, pattern(100, 1), false, pair.now()));
  ASSERT_TRUE(pair.a().send(1, 53, pattern(30000, 2), false, pair.now()));
  ASSERT_TRUE(pair.a().send(1, 53, pattern(100, 3), false, pair.now()));
  ASSERT_TRUE(pair.a().send(5, 53, pattern(9000, 4), false, pair.now()));
  // The receiver answers by resetting its own outgoing side of stream 1, which the sender sees as
  // an IncomingReset.
  ASSERT_TRUE(pair.run_until([&] { return count_events<event::IncomingReset>(pair, 0) == 1; }, 20s));
  EXPECT_TRUE(capture.contains("over the 10000-byte limit"));
  pair.run_for(5s);
  std::vector<Bytes> on1, on5;
  for (auto& m : pair.messages(1)) (m.stream == 1 ? on1 : on5).push_back(m.data);
  // The 30000-byte message is dropped but its SSN counts as passed; otherwise the third message
  // would wait for it forever. Stream 5 stays below the limit and is untouched.
  EXPECT_EQ(on1, (std::vector<Bytes>{pattern(100, 1), pattern(100, 3)}));
  EXPECT_EQ(on5, (std::vector<Bytes>{pattern(9000, 4)}));
  EXPECT_TRUE(pair.a().established());
  EXPECT_TRUE(pair.b().established());
}

TEST(Association, MessageOverThePeersLimitIsRefused) {
  AssociationConfig ca = config(1);
  ca.remote_max_message_size = 1000;
  Pair pair(ca, Role::Client, config(1), Role::Server);
  ASSERT_TRUE(pair.connect());
  auto r = pair.a().send(1, 53, Bytes(1001, 0), false, pair.now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "message of 1001 bytes is over the peer's limit of 1000 bytes");
  // A refused message leaves nothing in the queue. The 1000-byte send after it shows that the
  // limit is inclusive.
  EXPECT_EQ(pair.a().buffered_amount(), 0u);
  EXPECT_TRUE(pair.a().send(1, 53, Bytes(1000, 0), false, pair.now()));
}

TEST(Association, ReceivedForwardTsnSkipsWhatThePeerGaveUp) {
  Pair pair(config(1), Role::Client, config(1), Role::Server);
  ASSERT_TRUE(pair.connect());
  Bytes first;
  bool drop = true;
  pair.filter = [&](int from, const Bytes& p) {
    if (from == 0 && has_data(p) && first.empty()) {
      first = p;
      return !drop;
    }
    // Repeats of the first chunk are recognised by TSN and dropped too, so the gap cannot close by
    // retransmission. The test needs that message alone in its packet, or others would be lost
    // with it.
    if (from == 0 && has_data(p) && first_tsn(p) == first_tsn(first)) return false;  // never repaired
    return true;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pair.a().send(6, 53, pattern(50, i), false, pair.now()));
  pair.run_for(50ms);
  EXPECT_TRUE(pair.messages(1).empty()) << "ordered: all wait for the first";
  auto h = parse_packet(first)->header;
  PacketBuilder b(h);
  // Moves the receiver's cumulative TSN past the lost chunk and marks SSN 0 of stream 6 as
  // skipped. SSNs 1 to 3, already received, become deliverable at once.
  b.add_chunk(chunk_type::ForwardTsn, 0, encode_forward_tsn({*first_tsn(first), {{6, 0}}}));
  pair.inject(1, std::move(b).finish());
  ASSERT_EQ(pair.messages(1).size(), 3u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(pair.messages(1)[i - 1].data, pattern(50, i));
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sctp
