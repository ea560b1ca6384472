// Random packets into an open association: nothing crashes, what was
// delivered before stays delivered, whole and once, and every message that
// comes out afterwards is whole (the association's own invariants hold).
//
// Input: a list of packets, each a 2-byte length and its bytes. The first
// byte of each packet picks how it is sent: as it is; with the association's
// ports, tag and a good checksum; or, in addition, wrapped as a COOKIE-ECHO
// or prefixed by a DATA chunk of a known stream. Between packets the clock
// moves on so the timers run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/zvk_common/src/webrtc/stack/sctp/association.h"

namespace {

using namespace zvk_common::webrtc::stack::sctp;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Ends {
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  Association a{AssociationConfig{}, Role::Client, now};
  Association b{AssociationConfig{}, Role::Server, now};
  std::vector<event::Message> delivered;
  std::uint32_t tag_to_b = 0;

  void shuttle(bool capture_tag) {
    for (int round = 0; round < 20; ++round) {
      bool moved = false;
      for (Bytes& p : a.take_packets()) {
        if (capture_tag && p.size() >= 12 && p[12] != chunk_type::Init)
          tag_to_b = read_u32(p.data() + 4);
        b.handle_packet(p, now);
        moved = true;
      }
      for (Bytes& p : b.take_packets()) {
        a.handle_packet(p, now);
        moved = true;
      }
      drain();
      if (!moved) break;
    }
  }
  void drain() {
    while (auto e = b.poll_event()) {
      if (auto* m = std::get_if<event::Message>(&*e)) {
        b.consume(m->data.size(), now);
        delivered.push_back(std::move(*m));
      }
    }
    while (a.poll_event()) {
    }
  }
};

Bytes known(int i) { return Bytes(100 + i * 37, std::uint8_t(i)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Ends e;
  e.a.start(e.now);
  e.b.start(e.now);
  e.shuttle(true);
  check(e.a.established() && e.b.established());
  for (int i = 0; i < 3; ++i) check(e.a.send(1, 53, known(i), false, e.now).has_value());
  e.shuttle(false);
  check(e.delivered.size() == 3);
  const std::vector<event::Message> before = e.delivered;

  std::size_t off = 0;
  while (off + 2 <= size) {
    std::size_t len = std::size_t(data[off]) << 8 | data[off + 1];
    off += 2;
    len = std::min(len, size - off);
    if (len == 0) continue;
    std::uint8_t mode = data[off];
    Bytes p(data + off + 1, data + off + len);
    off += len;
    if (mode % 4 != 0 && p.size() >= 12) {
      // Past the header checks, into the chunk decoders.
      p[0] = 0x13, p[1] = 0x88, p[2] = 0x13, p[3] = 0x88;
      p[4] = std::uint8_t(e.tag_to_b >> 24), p[5] = std::uint8_t(e.tag_to_b >> 16);
      p[6] = std::uint8_t(e.tag_to_b >> 8), p[7] = std::uint8_t(e.tag_to_b);
      if (mode % 4 == 2) {
        Bytes body(p.begin() + 12, p.end());
        p.resize(12);
        p.push_back(chunk_type::CookieEcho);
        p.push_back(0);
        put_u16(p, std::uint16_t(4 + body.size()));
        p.insert(p.end(), body.begin(), body.end());
        while (p.size() % 4) p.push_back(0);
      } else if (mode % 4 == 3) {
        Bytes rest(p.begin() + 12, p.end());
        p.resize(12);
        std::uint32_t tsn = rest.size() >= 4 ? read_u32(rest.data()) : 0;
        Bytes chunk;
        put_u32(chunk, tsn);
        put_u16(chunk, 1);
        put_u16(chunk, 3);
        put_u32(chunk, 53);
        chunk.push_back(0xAB);
        p.push_back(chunk_type::Data);
        p.push_back(std::uint8_t(mode >> 2) & 7);
        put_u16(p, std::uint16_t(4 + chunk.size()));
        p.insert(p.end(), chunk.begin(), chunk.end());
        while (p.size() % 4) p.push_back(0);
        p.insert(p.end(), rest.begin(), rest.end());
      }
      seal_packet(p);
    }
    e.b.handle_packet(p, e.now);
    e.now += std::chrono::milliseconds(mode);
    e.b.handle_timeout(e.now);
    e.a.handle_timeout(e.now);
    e.shuttle(false);
  }
  // The association may be gone by now (a well-formed ABORT); if not, it
  // still carries what A sends.
  if (e.a.established() && e.b.established()) {
    (void)e.a.send(2, 53, known(9), false, e.now);
    for (int i = 0; i < 50; ++i) {
      e.now += std::chrono::milliseconds(100);
      e.a.handle_timeout(e.now);
      e.b.handle_timeout(e.now);
      e.shuttle(false);
    }
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    check(e.delivered[i].data == before[i].data);
    check(e.delivered[i].stream == before[i].stream);
  }
  for (const auto& m : e.delivered) check(!m.data.empty() && m.data.size() <= 262144);
  return 0;
}
