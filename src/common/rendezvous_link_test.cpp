/*
 * Runs the key exchange of a rendezvous connection against a test server and checks it from both
 * ends. The fixture tests tell the server how to behave, connect, run the exchange, then compare
 * the client's result and cipher with what the server recorded. Those records are looked up by
 * connection number, so a test that loops relies on making one connection per round. The last
 * three tests need no server: they cover the lookup of the public key, the parsing of signed
 * parameters and the sealing of the session key.
 */
#include "src/common/rendezvous_link.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "build_settings.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/rendezvous_server/rendezvous_server.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::common {
namespace {

namespace asio = boost::asio;
namespace envelope = zvk_common::envelope;
namespace rv = zvk_testing::rendezvous;
using namespace std::chrono_literals;
using zvk_common::stream::connect_transport;
using zvk_testing::proxies::run_coroutine;

// Step limit given to each exchange: short, so that the silent case ends soon, and also the least
// time that case must take.
constexpr auto kStep = 400ms;

// The encoded length counts a closing NUL: 32 bytes need 45 chars, 44 of text and the NUL that
// sodium writes. pop_back() drops that NUL, which would otherwise be part of the string and of its
// size.
std::string base64(const Bytes& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

envelope::ServerEnvelope nat_query() {
  envelope::ServerEnvelope e;
  e.payload = envelope::NatCheckQuery{};
  return e;
}

// Holds one server per test and the client's side of the link. The server is optional because it
// starts only after the network check in SetUp(), the stream because a test replaces it for each
// new connection.
class SecuredLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_PRIVATE_NETWORK();
    server.emplace();
  }

  TransportStream connect() {
    auto s = run_coroutine(io, connect_transport(server->address(), 3000));
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }

  // Without a key it takes the server's own, so a default exchange can succeed. A test passes a
  // text to break the client's side instead of the server's.
  Result<bool> secure(TransportStream& s, std::optional<std::string> key = std::nullopt, bool log_success = false) {
    return run_coroutine(io, secure_rendezvous_link(s, key.value_or(server->public_key_text()), log_success, kStep));
  }

  // Connects with this behaviour and runs the exchange.
  Result<bool> secure_with(rv::Behaviour behaviour) {
    // Set before connecting, because the opening is the first thing the server does on a
    // connection. The emplace() then destroys an earlier stream, but only after connect() has made
    // the new one.
    server->set_behaviour(std::move(behaviour));
    stream.emplace(connect());
    return secure(*stream);
  }

  zvk_testing::TempHome home;
  asio::io_context io;
  std::optional<rv::RendezvousServer> server;
  // Declared after io and so destroyed before it: asio's I/O objects must not outlive their
  // io_context.
  std::optional<TransportStream> stream;
};

TEST_F(SecuredLink, BadKeyTextsFailBeforeAnythingIsRead) {
  Bytes raw(32, 7);
  std::string good = base64(raw);
  std::string unpadded = good.substr(0, good.size() - 1);
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text alone can't
  // tell them apart; the decoded length must be checked. In the last text "B" stands for 000001,
  // and the final group of a 32-byte key uses only the upper four of those bits, which leaves a 1
  // where zeros are required.
  const std::string texts[] = {unpadded, base64(Bytes(31, 7)), base64(Bytes(33, 7)), "", good + " ",
                               good.substr(0, 42) + "B="};  // non-zero unused bits
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    TransportStream s = connect();
    auto r = secure(s, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Handshake failed: invalid public key from rendezvous server");
    // The server's bundle is still there to read.
    auto frame = run_coroutine(io, zvk_common::stream::stream_next_timeout(s, 3000));
    // Two layers: the outer result tells whether the read failed, the inner optional whether a
    // frame came.
    ASSERT_TRUE(frame && *frame);
    auto parsed = envelope::parse_server_envelope(**frame);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::holds_alternative<envelope::LinkKeyBundle>(parsed->payload));
  }
}

// An opening that is no key bundle is not an error: the exchange succeeds with the value false and
// installs no cipher. Callers must therefore read the value, not just the success, to know whether
// the link is encrypted.
TEST_F(SecuredLink, AnotherOpeningLeavesTheLinkInTheClear) {
  for (auto opening : {rv::Opening::NatCheckReply, rv::Opening::Garbage, rv::Opening::Close}) {
    SCOPED_TRACE(static_cast<int>(opening));
    auto r = secure_with({.opening = opening});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    EXPECT_EQ(stream->tcp_link()->cipher(), nullptr);
    // The first frame is gone: nothing else waits.
    auto more = run_coroutine(io, zvk_common::stream::stream_next_timeout(*stream, 200));
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
}

TEST_F(SecuredLink, SilenceEndsAtTheReadLimit) {
  // The clock starts before the connect, so the measured time includes the whole wait. Only a
  // lower bound is checked, since a loaded machine may take longer.
  auto started = std::chrono::steady_clock::now();
  auto r = secure_with({.opening = rv::Opening::Silence});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kStep);
}

// One way to break the bundle and the text it must fail with. Each row names only the members it
// changes; the others keep their defaults.
struct FaultCase {
  const char* name;
  rv::BundleFaults faults;
  const char* error;
};

TEST_F(SecuredLink, BrokenBundlesFailWithTheirTexts) {
  using P = rv::SignedParams;
  // Rows that give parameters without naming the marker bit fail too, so parameters are checked
  // whenever they are present, while the marker bit alone makes them mandatory. A low-order key
  // ends in the same text as a wrong key count, so the text doesn't tell these two apart.
  const FaultCase cases[] = {
      {"no key", {.key_count = 0}, "Handshake failed: invalid key exchange message"},
      {"two keys", {.key_count = 2}, "Handshake failed: invalid key exchange message"},
      {"other signer", {.signed_by_other = true}, "Signature mismatch in key exchange"},
      {"33 bytes", {.long_key = true}, "Wrong their public length in key exchange"},
      {"marker, no params", {.marker_bit = true}, "Missing or invalid signed key exchange parameters"},
      {"params without tag", {.params = P::NoTag}, "Missing or invalid signed key exchange parameters"},
      {"params unsigned", {.params = P::Unsigned}, "Missing or invalid signed key exchange parameters"},
      {"params other signer", {.params = P::SignedByOther}, "Missing or invalid signed key exchange parameters"},
      {"params other version", {.params = P::OtherVersion},
       "Key exchange version or public key does not match its signature"},
      {"params other key", {.marker_bit = true, .params = P::OtherKey},
       "Key exchange version or public key does not match its signature"},
      {"params short key", {.params = P::ShortKey},
       "Key exchange version or public key does not match its signature"},
      {"low-order key", {.low_order_key = true}, "Handshake failed: invalid key exchange message"},
  };
  // Number of the connection at the server; it matches the row because each case connects exactly
  // once.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = secure_with({.faults = c.faults});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // Nothing was sent: the server saw no reply before the stream went.
    stream.reset();
    // The client must have closed first, or this would wait on a link that is still open. An empty
    // frame list proves something only once the connection has ended, as a reply could still be on
    // its way before that.
    ASSERT_TRUE(server->wait_for_end(index));
    EXPECT_TRUE(server->connections()[index].frames.empty());
    ++index;
  }
}

// The server offers version 7 and the reply must carry 1, so the client answers with the version
// it will use and doesn't echo the offer. The query sent afterwards proves that both ends chose
// matching keys for each direction.
TEST_F(SecuredLink, VersionOneDerivesAKeyPerDirection) {
  zvk_common::log::Capture capture;
  server->set_behaviour({.version = 7, .faults = {.marker_bit = true, .params = rv::SignedParams::Valid}});
  stream.emplace(connect());
  auto r = secure(*stream, std::nullopt, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_TRUE(capture.contains("Connection secured"));
  EXPECT_TRUE(stream->tcp_link()->cipher()->two_key_mode());

  ASSERT_TRUE(run_coroutine(io, zvk_common::stream::stream_send_message(*stream, nat_query())));
  auto reply = run_coroutine(io, next_rendezvous_message(*stream, 3000));
  ASSERT_TRUE(reply);
  auto* nat = std::get_if<envelope::NatCheckReply>(&reply->payload);
  ASSERT_NE(nat, nullptr);
  // The server reports the port it saw the client on. No address translation lies between them, so
  // it equals the local port.
  EXPECT_EQ(nat->port, zvk_common::stream::stream_local_addr(*stream).port());

  auto seen = server->connections().at(0);
  ASSERT_TRUE(seen.reply);
  EXPECT_EQ(seen.reply->version, 1u);
  ASSERT_EQ(seen.reply->keys.size(), 2u);
  // The first key is the client's 32-byte public key for this exchange; the second is the sealed
  // session key, 32 bytes plus the 16-byte authenticator of crypto_box.
  EXPECT_EQ(seen.reply->keys[0].size(), 32u);
  EXPECT_EQ(seen.reply->keys[1].size(), 48u);
  EXPECT_TRUE(seen.reply->signed_params.empty());
  EXPECT_EQ(seen.session_key.size(), 32u);
  ASSERT_TRUE(seen.secured);
  ASSERT_EQ(seen.messages.size(), 2u);  // the reply bundle, then the query
  EXPECT_TRUE(std::holds_alternative<envelope::NatCheckQuery>(seen.messages[1].payload));
  EXPECT_TRUE(seen.faults.empty());
}

// Two rounds against the same server: the second must not reuse the key pair or the session key of
// the first, which the comparisons at the end check through the server's records.
TEST_F(SecuredLink, VersionZeroUsesTheSessionKeyBothWaysAndEveryExchangeIsFresh) {
  server->set_behaviour({.version = 0});
  zvk_common::log::Capture capture;
  for (int i = 0; i < 2; ++i) {
    stream.emplace(connect());
    auto r = secure(*stream);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_FALSE(stream->tcp_link()->cipher()->two_key_mode());
    ASSERT_TRUE(run_coroutine(io, zvk_common::stream::stream_send_message(*stream, nat_query())));
    auto reply = run_coroutine(io, next_rendezvous_message(*stream, 3000));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<envelope::NatCheckReply>(reply->payload));
  }
  // secure() leaves log_success at false here, so both successes must pass without the record.
  EXPECT_FALSE(capture.contains("Connection secured"));
  auto seen = server->connections();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].reply && seen[1].reply);
  EXPECT_EQ(seen[0].reply->version, 0u);
  EXPECT_NE(seen[0].reply->keys[0], seen[1].reply->keys[0]);
  EXPECT_NE(seen[0].session_key, seen[1].session_key);
}

// The exchange is skipped, so the reader itself meets the key bundles. With bundles at 1 it still
// reaches the answer, with 2 it fails: the skipping is bounded and not a loop that a server could
// keep going.
TEST_F(SecuredLink, NextMessageReadsPastOneBundle) {
  server->set_behaviour({.bundles = 1});
  stream.emplace(connect());
  ASSERT_TRUE(run_coroutine(io, zvk_common::stream::stream_send_message(*stream, nat_query())));
  auto reply = run_coroutine(io, next_rendezvous_message(*stream, 3000));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<envelope::NatCheckReply>(reply->payload));

  server->set_behaviour({.bundles = 2});
  stream.emplace(connect());
  ASSERT_TRUE(run_coroutine(io, zvk_common::stream::stream_send_message(*stream, nat_query())));
  EXPECT_FALSE(run_coroutine(io, next_rendezvous_message(*stream, 3000)));
}

TEST_F(SecuredLink, TheTestServersNatRowOnBothPortsFromOneLocalPort) {
  rv::RendezvousServer nat({.nat_port = true});
  nat.set_behaviour({.opening = rv::Opening::Nothing});
  // Empty in the first round, so the system picks a port; the second round binds to that same
  // port. Both connections can share it because their remote ports differ.
  std::optional<zvk_common::stream::SocketAddress> local;
  for (std::uint16_t port : {nat.port(), nat.nat_port()}) {
    auto s = run_coroutine(io, zvk_common::stream::connect_tcp_via_proxy(
                                   local, "127.0.0.1:" + std::to_string(port), 3000));
    ASSERT_TRUE(s) << s.error().message;
    local = zvk_common::stream::stream_local_addr(*s);
    ASSERT_TRUE(run_coroutine(io, zvk_common::stream::stream_send_message(*s, nat_query())));
    auto reply = run_coroutine(io, next_rendezvous_message(*s, 3000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<envelope::NatCheckReply>(reply->payload).port, local->port());
  }
  auto seen = nat.connections();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].local_port, nat.port());
  // The second listener sits one below the main port.
  EXPECT_EQ(seen[1].local_port, nat.port() - 1);
  EXPECT_EQ(seen[0].peer, seen[1].peer);
}

// An empty option counts as unset and falls back to the build setting. The lookup does not check
// the form of the text: "abc" comes back as it is, and secure_rendezvous_link() is where a
// malformed key is refused.
TEST(RendezvousKey, OptionKeyOrTheBuildSetting) {
  zvk_testing::TempHome home;
  zvk_common::config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["key"] = ""; });
  EXPECT_EQ(local_rendezvous_public_key(), build_settings::kRendezvousPublicKey);
  asio::io_context io;
  EXPECT_EQ(run_coroutine(io, rendezvous_public_key(true)), build_settings::kRendezvousPublicKey);
  zvk_common::config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["key"] = "abc"; });
  EXPECT_EQ(run_coroutine(io, rendezvous_public_key(true)), "abc");
  // The built-in key is a well-formed one.
  std::array<std::uint8_t, 64> out;
  std::size_t len = 0;
  const std::string builtin = build_settings::kRendezvousPublicKey;
  // 32 bytes are ten groups of three and one of two, eleven groups of four characters: 44. The
  // buffer of 64 holds more than 44 characters can decode to, so a wrong key length would show in
  // len and not as a lack of space.
  ASSERT_EQ(builtin.size(), 44u);
  ASSERT_EQ(sodium_base642bin(out.data(), out.size(), builtin.data(), builtin.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 32u);
}

// A signed message is the domain tag followed directly by the encoded parameters. A cut or
// different tag fails before the rest matters.
TEST(SignedKeyParams, TagAndEncoding) {
  const std::string tag(KEY_PARAMS_DOMAIN_TAG);
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  EXPECT_FALSE(parse_signed_key_params(bytes(tag.substr(0, 10))));
  EXPECT_FALSE(parse_signed_key_params(bytes("pelm-kex-v2")));
  // The tag alone parses, to an empty key and version 0, so the parser's success says nothing
  // about the key's length; its caller has to check that.
  auto empty = parse_signed_key_params(bytes(tag));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->public_key.empty());
  EXPECT_EQ(empty->version, 0u);
  EXPECT_FALSE(parse_signed_key_params(bytes(tag + "\xff")));
  envelope::KeyExchangeParams p;
  p.public_key = Bytes(32, 3);
  p.version = 9;
  auto encoded = envelope::write_key_exchange_params(p);
  ASSERT_TRUE(encoded);
  Bytes message = bytes(tag);
  message.insert(message.end(), encoded->begin(), encoded->end());
  auto read = parse_signed_key_params(message);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->public_key, p.public_key);
  EXPECT_EQ(read->version, 9u);
}

// Opens the sealed key with the server's secret key, as the server would. A low-order key has to
// be refused because the shared secret it yields doesn't depend on the sealer's secret.
TEST(SealSessionKey, OpensAtTheServerAndRefusesALowOrderKey) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> pk, sk;
  crypto_box_keypair(pk.data(), sk.data());
  auto m = seal_session_key(pk);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->sealed_key.size(), 48u);
  // The nonce is fixed at zero, and crypto_box must not see the same keys with the same nonce
  // twice. That is why every seal needs a new key pair, which the second call below checks.
  std::array<std::uint8_t, 24> nonce{};
  Bytes opened(32);
  ASSERT_EQ(crypto_box_open_easy(opened.data(), m->sealed_key.data(), 48, nonce.data(), m->public_key.data(),
                                 sk.data()),
            0);
  EXPECT_EQ(0, std::memcmp(opened.data(), m->session_key.data(), 32));
  auto again = seal_session_key(pk);
  ASSERT_TRUE(again);
  EXPECT_NE(again->public_key, m->public_key);

  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(seal_session_key(zero));
}

}  // namespace
}  // namespace vodozarezuv::common
