// Random datagrams must never crash the STUN decoder (with and without a
// key), the Binding client's response handling, the TURN ChannelData and
// Data readers, the stream framer, a TURN allocation or the ICE agent; and
// whatever decodes must encode to bytes that decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libs/zvk_common/src/webrtc/stack/ice/agent.h"
#include "libs/zvk_common/src/webrtc/stack/stun/binding_client.h"
#include "libs/zvk_common/src/webrtc/stack/stun/turn_client.h"

namespace stun = zvk_common::webrtc::stack::stun;
namespace ice = zvk_common::webrtc::stack::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const stun::ByteView bytes(data, size);
  const stun::Endpoint server(boost::asio::ip::make_address("192.0.2.1"), 3478);
  const auto now = stun::TimePoint{} + std::chrono::hours(1);

  if (auto m = stun::decode(bytes)) {
    (void)stun::verify_integrity(bytes, *m, stun::short_term_key("key"));
    (void)m->xor_address(stun::attr::XorMappedAddress);
    (void)m->address(stun::attr::MappedAddress);
    (void)m->error();
    (void)m->unknown_required();
    (void)stun::read_data_indication(*m);
    stun::Bytes again = stun::encode(*m, {.integrity_key = stun::short_term_key("k"), .fingerprint = true});
    if (!stun::decode(again)) std::abort();
  }

  // The transaction id is taken from the datagram, so that some inputs reach
  // the response decoding past the id check.
  stun::TransactionId id{};
  for (std::size_t i = 0; i < 12 && 8 + i < size; ++i) id[i] = data[8 + i];
  stun::BindingTransaction tx(server, {}, id);
  (void)tx.start(now);
  tx.on_datagram(server, bytes);
  if (!tx.done()) std::abort();  // the first datagram from the server decides

  (void)stun::read_channel_data(bytes);
  stun::StreamFramer framer;
  framer.push(bytes);
  while (auto m = framer.next()) (void)stun::decode(*m);

  stun::TurnAllocation alloc(server, "user", "pass", false);
  alloc.start(now);
  alloc.on_server_message(bytes, now);
  while (alloc.poll_transmit()) {
  }

  ice::IceAgent agent(size % 2 == 0);
  agent.set_remote_credentials({"abcd", "0123456789012345678901234"}, now);
  ice::Candidate host{"1", 1, ice::candidate_priority(ice::CandidateType::Host, 65535),
                      stun::Endpoint(boost::asio::ip::make_address("192.0.2.2"), 5000), ice::CandidateType::Host, {}};
  agent.add_local_candidate(0, host, host.address, now);
  agent.on_datagram(0, server, bytes, now);
  agent.on_timer(now + std::chrono::seconds(1));
  while (agent.poll_transmit()) {
  }
  return 0;
}
