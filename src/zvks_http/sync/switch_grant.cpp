/*
 * Derives a verifier from a switch code, signs it together with the device id and a timestamp, and
 * posts the result to the API server. The coroutine fetches the id and key once, then builds,
 * signs and sends a body for at most two attempts. A reply is first reduced to a SwitchGrantReply,
 * so the loop only has to act on its kind. RetryAt alone leads to a second attempt, with the
 * server's time in place of the local clock; the other kinds end the work.
 */
#include "src/zvks_http/sync/switch_grant.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/api_request.h"

namespace vodozarezuv::zvks_http::sync {

namespace {

constexpr const char* kTarget = "vodozarezuv::zvks_http::sync";

// The zero byte separates a tag from the text hashed or signed after it; without it the two would
// run together.
static_assert(SWITCH_VERIFIER_TAG.back() == 0 && SWITCH_GRANT_TAG.back() == 0);

std::string base64(const unsigned char* bytes, std::size_t n) {
  // The encoded length counts a terminating zero: 32 bytes need 45 characters here and leave 44
  // after the resize.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string sha256_base64(std::string_view a, std::string_view b = {}) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return base64(digest, sizeof digest);
}

std::string now_timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives "0" rather than a negative number.
  return std::to_string(seconds < 0 ? 0 : seconds);
}

// The 64-byte signing key, wiped when the registration ends, whichever way.
struct SigningKey {
  unsigned char bytes[crypto_sign_SECRETKEYBYTES];
  ~SigningKey() { sodium_memzero(bytes, sizeof bytes); }
};

std::string request_body(const std::string& id, const std::string& verifier, const std::string& timestamp,
                         const SigningKey& key) {
  // The signed bytes are tag, id, zero, verifier, zero, timestamp. The tag brings its own zero, so
  // none is added after it, and the verifying side has to rebuild exactly this sequence.
  std::string message(reinterpret_cast<const char*>(SWITCH_GRANT_TAG.data()), SWITCH_GRANT_TAG.size());
  message += id;
  message.push_back('\0');
  message += verifier;
  message.push_back('\0');
  message += timestamp;
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.bytes);
  // nlohmann keeps object members in key order, which is the order the
  // server expects.
  nlohmann::json body = {{"id", id},
                         {"signature", base64(signature, sizeof signature)},
                         {"switch_code_verifier", verifier},
                         {"timestamp", timestamp}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string switch_code_hash(std::string_view code) { return sha256_base64(code); }

std::string switch_code_verifier(std::string_view code) {
  std::string_view tag(reinterpret_cast<const char*>(SWITCH_VERIFIER_TAG.data()), SWITCH_VERIFIER_TAG.size());
  return sha256_base64(tag, switch_code_hash(code));
}

// The parse is the step expected to throw; the later reads check the type first. An accepted reply
// is settled before server_time is looked at, and a refusal without a usable integer time falls
// through to Rejected.
SwitchGrantReply read_switch_grant_reply(std::string_view body) {
  using Kind = SwitchGrantReply::Kind;
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return {Kind::Invalid, 0, e.what()};
  }
  if (!reply.is_object()) return {Kind::MissingAccepted};
  auto accepted = reply.find("accepted");
  if (accepted == reply.end() || !accepted->is_boolean()) return {Kind::MissingAccepted};
  if (accepted->get<bool>()) return {Kind::Accepted};
  auto time = reply.find("server_time");
  if (time != reply.end()) {
    // The reader takes any non-negative integer as unsigned, beyond the
    // signed range too.
    if (time->is_number_unsigned()) {
      auto v = time->get<std::uint64_t>();
      // 9223372036854775807 still gives RetryAt, while 9223372036854775808 does not fit the signed
      // type and ends as Rejected.
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {Kind::RetryAt, static_cast<std::int64_t>(v)};
    } else if (time->is_number_integer()) {
      return {Kind::RetryAt, time->get<std::int64_t>()};
    }
  }
  return {Kind::Rejected};
}

// The arguments are taken by value because the coroutine frame must own them when the caller
// starts it detached.
boost::asio::awaitable<void> register_switch_grant(std::string code, std::optional<std::string> api_base) {
  using Kind = SwitchGrantReply::Kind;
  // Only a missing api_base takes the default; one given as an empty string stays empty and ends
  // the work silently.
  const std::string base = api_base.value_or(common::api_base_url());
  if (base.empty() || zvk_common::config::is_builtin_server_host(base)) co_return;

  const std::string verifier = switch_code_verifier(code);
  std::string timestamp = now_timestamp();
  const std::string id = zvk_common::config::device_id();
  SigningKey key;
  {
    auto pair = zvk_common::config::device_key_pair();
    const bool usable = pair.secret_key.size() == sizeof key.bytes;
    if (usable) std::copy(pair.secret_key.begin(), pair.secret_key.end(), key.bytes);
    // The wipe comes before the early return, so the copy in pair is cleared for a key of the
    // wrong length too.
    if (!pair.secret_key.empty()) sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
    if (!usable) {
      LOG_ERROR(kTarget, "Failed to register switch grant: no device key");
      co_return;
    }
  }
  const std::string url = base + "/api/switch-grant";

  // The body is rebuilt on each pass, since the signature covers the timestamp and a new time
  // needs a new signature.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string body = request_body(id, verifier, timestamp, key);
    auto request = common::post_api_request(url, std::move(body), std::nullopt, base);
    auto answer = co_await std::move(request);
    if (!answer) {
      LOG_ERROR(kTarget, "Failed to register switch grant: {}", answer.error().text());
      co_return;
    }
    auto reply = read_switch_grant_reply(*answer);
    switch (reply.kind) {
      case Kind::Invalid:
        LOG_ERROR(kTarget, "Failed to register switch grant: invalid response: {}", reply.parse_error);
        co_return;
      case Kind::MissingAccepted:
        LOG_ERROR(kTarget, "Failed to register switch grant: missing accepted response");
        co_return;
      case Kind::Accepted:
        co_return;
      case Kind::Rejected:
        LOG_ERROR(kTarget, "Failed to register switch grant: rejected by server");
        co_return;
      case Kind::RetryAt:
        if (attempt == 2) {
          LOG_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
          co_return;
        }
        LOG_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
        timestamp = std::to_string(reply.server_time);
        // Leaves only the switch; the loop goes on to the second attempt.
        break;
    }
  }
}

}  // namespace vodozarezuv::zvks_http::sync
