/*
 * Tests two ChannelSets talking to each other over a pair of associations. The fixture runs both
 * sets after every step of the pair and stores their events per side, so each test acts on a set,
 * runs until the expected events have arrived and then checks the stored history. Covered are id
 * parity, message kinds, closing behind queued data and refused OPENs.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/channels.h"

#include <gtest/gtest.h>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/pair_harness_test.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {

using testing::LinkConditions;
using testing::Pair;
using namespace std::chrono_literals;

// Two channel sets over a pair: a is the DTLS client.
struct Channels {
  // Declared before the sets because they hold references to its two associations.
  Pair pair{AssociationConfig{}, Role::Client, AssociationConfig{}, Role::Server};
  ChannelSet sets[2] = {ChannelSet(pair.a(), true), ChannelSet(pair.b(), false)};
  std::vector<ChannelEvent> events[2];

  Channels() {
    pair.poll_events[0] = pair.poll_events[1] = false;
    // The callback captures this, so a fixture must stay where it was built.
    pair.after_step = [this] {
      for (int i = 0; i < 2; ++i) {
        sets[i].process(pair.now());
        while (auto e = sets[i].poll_event()) {
          // Plays the application's part by giving back each message's bytes. Without it the
          // receive window would fill up over a long transfer.
          if (auto* m = std::get_if<channel_event::Message>(&*e)) pair.at(i).consume(m->wire_bytes, pair.now());
          events[i].push_back(std::move(*e));
        }
      }
    };
  }
  // Copies all events of one type in arrival order. The history is never cleared, so the counts in
  // the tests are totals since the fixture was built.
  template <class E>
  std::vector<E> all(int side) {
    std::vector<E> out;
    for (auto& e : events[side])
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  bool run(const std::function<bool()>& pred) { return pair.run_until(pred, 10s); }
};

TEST(ChannelSet, OpensWithParityAndCarriesTextBinaryAndEmpty) {
  Channels c;
  ASSERT_TRUE(c.pair.connect());
  ChannelParams p{"bootstrap", "proto", true, std::nullopt, std::nullopt, 0};
  auto id = c.sets[0].open(p, c.pair.now());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0);
  auto id2 = c.sets[0].open(ChannelParams{"second"}, c.pair.now());
  // The first channel has no ACK yet, but open() records it at once, so id 0 is already taken.
  EXPECT_EQ(*id2, 2);
  ChannelParams unordered{"u"};
  unordered.ordered = false;
  ChannelParams limited{"l"};
  limited.max_retransmits = 3;
  EXPECT_FALSE(c.sets[0].open(unordered, c.pair.now()));
  EXPECT_FALSE(c.sets[0].open(limited, c.pair.now()));
  // The two refused opens used up nothing, and the server side starts at 1.
  auto id3 = c.sets[1].open(ChannelParams{"theirs"}, c.pair.now());
  EXPECT_EQ(*id3, 1);
  c.pair.collect();
  ASSERT_TRUE(c.run([&] { return c.all<channel_event::Acked>(0).size() == 2 && c.all<channel_event::Acked>(1).size() == 1; }));
  auto opened = c.all<channel_event::RemoteOpened>(1);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].id, 0);
  // Label, protocol and the other params survive encoding and decoding unchanged.
  EXPECT_EQ(opened[0].params, p);

  const std::string text = "hello";
  ASSERT_TRUE(c.sets[0].send(0, Bytes(text.begin(), text.end()), false, c.pair.now()));
  ASSERT_TRUE(c.sets[0].send(0, Bytes{1, 2, 3}, true, c.pair.now()));
  ASSERT_TRUE(c.sets[0].send(0, {}, false, c.pair.now()));
  ASSERT_TRUE(c.sets[0].send(0, {}, true, c.pair.now()));
  c.pair.collect();
  ASSERT_TRUE(c.run([&] { return c.all<channel_event::Message>(1).size() == 4; }));
  auto m = c.all<channel_event::Message>(1);
  EXPECT_EQ(std::string(m[0].data.begin(), m[0].data.end()), "hello");
  EXPECT_FALSE(m[0].binary);
  EXPECT_EQ(m[1].data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(m[1].binary);
  EXPECT_TRUE(m[2].data.empty());
  EXPECT_FALSE(m[2].binary);
  // The filler byte shows up only in wire_bytes, never in data.
  EXPECT_EQ(m[2].wire_bytes, 1u) << "an empty message travels as one zero byte";
  EXPECT_TRUE(m[3].data.empty());
  EXPECT_TRUE(m[3].binary);
}

TEST(ChannelSet, ClosingResetsBothDirectionsAfterEveryEarlierMessage) {
  Channels c;
  c.pair.set_link(0, LinkConditions{0.1, 0, 1ms, 20ms});
  ASSERT_TRUE(c.pair.connect());
  auto a = *c.sets[0].open(ChannelParams{"a"}, c.pair.now());
  auto b = *c.sets[0].open(ChannelParams{"b"}, c.pair.now());
  // Each message is filled with its own index, so the check below notices a lost, repeated or
  // reordered one.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.sets[0].send(a, Bytes(2000, std::uint8_t(i)), true, c.pair.now()));
  // Called while the messages may still be queued, so the reset has to come after all of them.
  c.sets[0].close(a, c.pair.now());
  EXPECT_FALSE(c.sets[0].send(a, Bytes(1, 0), true, c.pair.now())) << "closed for writing at once";
  c.pair.collect();
  ASSERT_TRUE(c.run([&] { return c.all<channel_event::Closed>(1).size() == 1 && c.all<channel_event::Closed>(0).size() == 1; }));
  // The peer read all 30, then the end.
  std::size_t n = 0;
  bool ended = false;
  for (auto& e : c.events[1]) {
    if (auto* m = std::get_if<channel_event::Message>(&e); m && m->id == a) {
      // No message of the channel may follow its Closed event.
      EXPECT_FALSE(ended);
      EXPECT_EQ(m->data, Bytes(2000, std::uint8_t(n)));
      ++n;
    }
    if (auto* x = std::get_if<channel_event::Closed>(&e)) ended = x->id == a;
  }
  EXPECT_EQ(n, 30u);
  EXPECT_TRUE(ended);
  // The other channel goes on; the freed id comes back after the resets.
  ASSERT_TRUE(c.sets[1].send(b, Bytes{7}, true, c.pair.now()));
  c.pair.collect();
  ASSERT_TRUE(c.run([&] { return c.all<channel_event::Message>(0).size() == 1; }));
  // Closed is reported at the peer's reset, while the id is freed only when our own is done too,
  // so the pair runs on a little.
  c.pair.run_for(3s);
  // The lowest free id is chosen, so the new channel gets 0 again while "b" still holds 2.
  EXPECT_EQ(*c.sets[0].open(ChannelParams{"again"}, c.pair.now()), a);
}

TEST(ChannelSet, BadOpensResetOnlyTheirStream) {
  // Created first, since the test recognises refusals by their log lines.
  log::Capture capture;
  Channels c;
  ASSERT_TRUE(c.pair.connect());
  auto good = *c.sets[0].open(ChannelParams{"good"}, c.pair.now());
  c.pair.collect();
  ASSERT_TRUE(c.run([&] { return c.all<channel_event::Acked>(0).size() == 1; }));
  // Straight on the association: a malformed OPEN, one of the wrong parity,
  // and one on the busy stream of "good".
  Bytes malformed = {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0};
  // The header announces a label of 9 bytes, but the message ends after its 12 header bytes, and
  // 12 + 9 is not 12.
  ASSERT_TRUE(c.pair.a().send(4, ppid::Dcep, malformed, false, c.pair.now()));
  // Side b is the DTLS server and expects even ids from its peer, so 5 is refused although the
  // OPEN itself is well formed.
  ASSERT_TRUE(c.pair.a().send(5, ppid::Dcep, encode_dcep_open(DcepOpen::from(ChannelParams{"odd"})), false, c.pair.now()));
  c.pair.collect();
  ASSERT_TRUE(c.run([&] { return capture.contains("wrong parity"); }));
  EXPECT_TRUE(capture.contains("malformed DCEP OPEN: lengths do not match the message on stream 4; resetting the stream"));
  EXPECT_TRUE(capture.contains("DCEP OPEN on stream 5 of the wrong parity; resetting the stream"));
  EXPECT_EQ(c.all<channel_event::RemoteOpened>(1).size(), 1u) << "only the good one";
  // The good channel is untouched and still carries data.
  ASSERT_TRUE(c.sets[0].send(good, Bytes{1}, true, c.pair.now()));
  c.pair.collect();
  ASSERT_TRUE(c.run([&] { return c.all<channel_event::Message>(1).size() == 1; }));
  // Streams 4 and 5 were refused without ever being announced, so they raise no Closed event.
  EXPECT_TRUE(c.all<channel_event::Closed>(1).empty());

  ASSERT_TRUE(c.pair.a().send(good, ppid::Dcep, encode_dcep_open(DcepOpen::from(ChannelParams{"dup"})), false, c.pair.now()));
  c.pair.collect();
  // Here the stream belonged to a known channel, so refusing the second OPEN closes "good", and b
  // reports it when a resets in return.
  ASSERT_TRUE(c.run([&] { return c.all<channel_event::Closed>(1).size() == 1; }));
  EXPECT_TRUE(capture.contains("DCEP OPEN on busy stream 0; resetting the stream"));
  EXPECT_TRUE(c.pair.a().established() && c.pair.b().established());
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sctp
