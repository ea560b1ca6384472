/*
 * Runs the grant registration against a scripted local HTTP server and checks the requests it
 * sends, its retry and its log records. A test puts a key pair in the configuration cache, gives
 * the server the public half and perhaps some answers, then drives the coroutine to its end. The
 * server rebuilds the signed message from each body and records whether the signature holds.
 * Hashes and Base64 are computed here by separate helpers, so the expected values do not come from
 * the code under test. Reply parsing and verifier derivation are also tested directly, without a
 * network.
 */
#include "src/zvks_http/sync/switch_grant.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "libs/testing/net/http_server.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::zvks_http::sync {
namespace {

namespace http = zvk_testing::http;

// This has to be a macro: GTEST_SKIP and GTEST_FAIL return from the function they stand in, so
// inside a helper function they would not end the test. With CI set to "true" a missing namespace
// is a failure, so the tests cannot drop out there unnoticed.
#define NEED_PRIVATE_NETWORK()                                                                \
  do {                                                                                        \
    if (!zvk_testing::net::enter_private_network()) {                                         \
      const char* ci = std::getenv("CI");                                                     \
      if (ci && std::string(ci) == "true") GTEST_FAIL() << "needs root and a network namespace"; \
      GTEST_SKIP() << "needs root and a network namespace";                                   \
    }                                                                                         \
  } while (0)

std::string b64(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  // The buffer was sized with room for the terminating zero, which is not part of the text.
  out.pop_back();
  return out;
}

std::string sha256_b64(const std::string& data) {
  unsigned char d[32];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return b64(d, 32);
}

// The device key pair in the cache, as the configuration store keeps it.
struct DeviceKey {
  unsigned char pk[32];
  unsigned char sk[64];
  // A secret_size below 64 caches a truncated secret key, which registration must refuse; sk
  // itself still holds the whole key.
  explicit DeviceKey(std::size_t secret_size = 64) {
    crypto_sign_keypair(pk, sk);
    zvk_common::config::KEY_PAIR_CACHE().with([&](std::optional<zvk_common::config::KeyPair>& cache) {
      cache = zvk_common::config::KeyPair{zvk_common::config::Bytes(sk, sk + secret_size), zvk_common::config::Bytes(pk, pk + 32)};
    });
  }
};

// The API server: scripted answers in order, every body checked and kept.
struct ApiServer {
  std::mutex mutex;
  // Taken from the front, one for each request. Once the queue is empty the server accepts, so a
  // test with no script sees success.
  std::deque<std::string> answers;
  // The ordered JSON type keeps members as they arrived, which lets a test check their order on
  // the wire.
  std::vector<nlohmann::ordered_json> bodies;
  std::vector<std::string> raw;
  std::vector<bool> verified;
  // Must be set before a request whose signature is to be verified; it points into the test's
  // DeviceKey, which therefore has to outlive the server.
  const unsigned char* pk = nullptr;
  // Declared last, so the members its handler uses are constructed before it and destroyed after
  // it.
  http::TestHttpServer server{std::nullopt, [this](const http::Request& r) { return answer(r); }};

  http::Response answer(const http::Request& r) {
    std::lock_guard lock(mutex);
    raw.push_back(r.body);
    auto body = nlohmann::ordered_json::parse(r.body);
    bodies.push_back(body);
    // The message is put together again from the received fields, so a signature made over any
    // other id, verifier or timestamp does not verify. The '\0' is appended as a character; as a
    // string literal it would add nothing.
    std::string message(reinterpret_cast<const char*>(SWITCH_GRANT_TAG.data()), SWITCH_GRANT_TAG.size());
    message += body["id"].get<std::string>() + '\0' + body["switch_code_verifier"].get<std::string>() + '\0' +
               body["timestamp"].get<std::string>();
    unsigned char sig[64];
    std::size_t len = 0;
    // With no end pointer given, the decoder fails on trailing characters it cannot read, and the
    // length check then rules out a short signature.
    bool ok = sodium_base642bin(sig, sizeof sig, body["signature"].get<std::string>().c_str(),
                                body["signature"].get<std::string>().size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL) == 0 &&
              len == 64 &&
              crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), pk) == 0;
    verified.push_back(ok);
    http::Response out;
    out.headers = {{"Content-Type", "application/json"}};
    if (answers.empty()) {
      out.body = R"({"accepted":true})";
    } else {
      out.body = answers.front();
      answers.pop_front();
    }
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// The coroutine is started detached, but run returns only when the context has no work left, so
// the caller can check bodies and logs straight afterwards.
void run_registration(std::string code, std::optional<std::string> base) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, register_switch_grant(std::move(code), std::move(base)), boost::asio::detached);
  io.run();
}

TEST(SwitchGrant, VerifierAndTags) {
  EXPECT_EQ(SWITCH_VERIFIER_TAG.size(), 22u);
  EXPECT_EQ(SWITCH_GRANT_TAG.size(), 13u);
  const std::string hash = sha256_b64("code-42");
  EXPECT_EQ(switch_code_hash("code-42"), hash);
  std::string tagged(reinterpret_cast<const char*>(SWITCH_VERIFIER_TAG.data()), 22);
  // The second hash runs over the tag and the 44-character Base64 text of the first, not over its
  // 32 raw bytes.
  EXPECT_EQ(switch_code_verifier("code-42"), sha256_b64(tagged + hash));
  EXPECT_EQ(switch_code_verifier("code-42").size(), 44u);
}

TEST(SwitchGrant, AcceptedAtOnce) {
  NEED_PRIVATE_NETWORK();
  zvk_testing::TempHome home;
  DeviceKey key;
  ApiServer api;
  api.pk = key.pk;
  zvk_common::log::Capture logs;
  run_registration("switch-code-1", api.base());
  // ASSERT rather than EXPECT, because the lines below index the first entry.
  ASSERT_EQ(api.bodies.size(), 1u);
  EXPECT_TRUE(api.verified[0]);
  const auto& body = api.bodies[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "signature", "switch_code_verifier", "timestamp"}));
  EXPECT_EQ(body["id"], zvk_common::config::device_id());
  // 64 signature bytes make 22 groups of up to three bytes, each written as four characters: 88.
  EXPECT_EQ(body["signature"].get<std::string>().size(), 88u);
  EXPECT_EQ(body["switch_code_verifier"], switch_code_verifier("switch-code-1"));
  const auto ts = std::stoll(body["timestamp"].get<std::string>());
  // The timestamp is in whole seconds and was taken a little earlier, hence the tolerance of five.
  EXPECT_NEAR(ts, std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count(), 5);
  // Neither the code nor its plain hash may leave the device; the verifier is the only value
  // derived from the code that is sent.
  EXPECT_EQ(api.raw[0].find("switch-code-1"), std::string::npos);
  EXPECT_EQ(api.raw[0].find(switch_code_hash("switch-code-1")), std::string::npos);
  EXPECT_EQ(api.raw[0].find(' '), std::string::npos);
  // Success is silent under the registration's own log target; records of other targets are
  // allowed.
  for (const auto& r : logs.records()) EXPECT_NE(r.target, "vodozarezuv::zvks_http::sync") << r.message;
}

TEST(SwitchGrant, RetryWithServerTime) {
  NEED_PRIVATE_NETWORK();
  zvk_testing::TempHome home;
  DeviceKey key;
  // The JSON reader types these two differently, unsigned and signed, so they cover both RetryAt
  // branches.
  for (std::string time : {"1700000000", "-5"}) {
    ApiServer api;
    api.pk = key.pk;
    api.answers = {R"({"accepted":false,"server_time":)" + time + "}", R"({"accepted":true})"};
    zvk_common::log::Capture logs;
    run_registration("c", api.base());
    ASSERT_EQ(api.bodies.size(), 2u);
    EXPECT_EQ(api.bodies[1]["timestamp"], time);
    // Shows that the second body was signed anew: the first signature covers the old timestamp and
    // would fail here.
    EXPECT_TRUE(api.verified[1]);
    EXPECT_EQ(api.bodies[1]["switch_code_verifier"], api.bodies[0]["switch_code_verifier"]);
    EXPECT_EQ(logs.count("Switch grant timestamp rejected, retrying with server time"), 1u);
    EXPECT_FALSE(logs.contains("Failed to register"));
  }
}

TEST(SwitchGrant, RejectedTwice) {
  NEED_PRIVATE_NETWORK();
  zvk_testing::TempHome home;
  DeviceKey key;
  ApiServer api;
  api.pk = key.pk;
  // The second answer offers a time as well, yet there is no third request.
  api.answers = {R"({"accepted":false,"server_time":1700000000})", R"({"accepted":false,"server_time":1700000001})"};
  zvk_common::log::Capture logs;
  run_registration("c", api.base());
  EXPECT_EQ(api.bodies.size(), 2u);
  EXPECT_TRUE(logs.contains("Switch grant timestamp rejected, retrying with server time"));
  EXPECT_TRUE(logs.contains("Failed to register switch grant after retrying with server time"));
}

TEST(SwitchGrant, OneRequestOutcomes) {
  NEED_PRIVATE_NETWORK();
  zvk_testing::TempHome home;
  DeviceKey key;
  // The first three times are a fraction, a string and an integer one above the signed 64-bit
  // maximum. None is usable, so these replies count as plain rejections and not as a reason to
  // retry.
  struct Case {
    std::string reply;
    std::string record;
  } cases[] = {
      {R"({"accepted":false,"server_time":1.5})", "Failed to register switch grant: rejected by server"},
      {R"({"accepted":false,"server_time":"123"})", "Failed to register switch grant: rejected by server"},
      {R"({"accepted":false,"server_time":9223372036854775808})", "Failed to register switch grant: rejected by server"},
      {R"({"accepted":false})", "Failed to register switch grant: rejected by server"},
      {R"({"accepted":"true"})", "Failed to register switch grant: missing accepted response"},
      {R"([{"accepted":true}])", "Failed to register switch grant: missing accepted response"},
      {R"({"other":1})", "Failed to register switch grant: missing accepted response"},
      {"<html><body>502 Bad Gateway</body></html>", "Failed to register switch grant: invalid response: [json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    ApiServer api;
    api.pk = key.pk;
    api.answers = {c.reply};
    zvk_common::log::Capture logs;
    run_registration("c", api.base());
    // A mistaken retry would be accepted by the now empty script, so the number of bodies is what
    // reveals it.
    EXPECT_EQ(api.bodies.size(), 1u) << c.reply;
    EXPECT_EQ(logs.count(c.record), 1u) << c.reply;
  }
}

TEST(SwitchGrant, NoRequest) {
  NEED_PRIVATE_NETWORK();
  zvk_testing::TempHome home;
  {
    // Half of the 64-byte secret key: present but of the wrong length, which is logged as no
    // device key.
    DeviceKey key(32);
    ApiServer api;
    zvk_common::log::Capture logs;
    run_registration("c", api.base());
    EXPECT_TRUE(api.bodies.empty());
    EXPECT_TRUE(logs.contains("Failed to register switch grant: no device key"));
  }
  DeviceKey key;
  // These bases return before the key is read or a request is made, so even the log stays empty.
  for (std::string base : {std::string(), std::string("https://api.pelmora.net/v1"), std::string("https://rs.pelmora.net")}) {
    zvk_common::log::Capture logs;
    run_registration("c", base);
    EXPECT_TRUE(logs.records().empty()) << base;
  }
  // The build's own base lies under the built-in domain.
  zvk_common::log::Capture logs;
  run_registration("c", std::nullopt);
  EXPECT_TRUE(logs.records().empty());
}

TEST(SwitchGrant, ReplyReading) {
  using Kind = SwitchGrantReply::Kind;
  // The lowest signed value arrives through the signed branch, which has no range check and needs
  // none.
  EXPECT_EQ(read_switch_grant_reply(R"({"accepted":false,"server_time":-9223372036854775808})").server_time,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_switch_grant_reply(R"({"accepted":false,"server_time":9223372036854775807})").kind, Kind::RetryAt);
  // An exponent makes the JSON reader produce a floating-point number, even though 1e3 is whole.
  EXPECT_EQ(read_switch_grant_reply(R"({"accepted":false,"server_time":1e3})").kind, Kind::Rejected);
  EXPECT_EQ(read_switch_grant_reply(R"({"accepted":true,"server_time":"x"})").kind, Kind::Accepted);
  EXPECT_EQ(read_switch_grant_reply("").kind, Kind::Invalid);
  // A valid JSON document that is not an object, unlike the empty body above, which does not parse
  // at all.
  EXPECT_EQ(read_switch_grant_reply("null").kind, Kind::MissingAccepted);
}

}  // namespace
}  // namespace vodozarezuv::zvks_http::sync
