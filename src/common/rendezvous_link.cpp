/*
 * Chooses the rendezvous public key and runs the client's half of the key exchange on a new link.
 * The server's first frame is read and its signatures checked, then a session key is sealed to the
 * server's box key, sent in the clear and installed in the stream. That order matters: the server
 * needs the reply before it can read anything encrypted. Errors end the exchange, while an opening
 * that is no key bundle only leaves the link unencrypted. The last function reads later messages
 * and skips a bundle that arrives in their place.
 */
#include "src/common/rendezvous_link.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "build_settings.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/tcp/socket.h"
#include "src/common/deadline.h"
#include "src/session/user_requests.h"

namespace vodozarezuv::common {
namespace {

namespace envelope = zvk_common::envelope;
namespace stream = zvk_common::stream;
constexpr const char* kTarget = "vodozarezuv::common";

constexpr const char* kInvalidPublicKey = "Handshake failed: invalid public key from rendezvous server";
// Used twice: for a bundle that does not hold exactly one key, and for a server key that the box
// refuses.
constexpr const char* kInvalidMessage = "Handshake failed: invalid key exchange message";
constexpr const char* kSignatureMismatch = "Signature mismatch in key exchange";
constexpr const char* kWrongLength = "Wrong their public length in key exchange";
constexpr const char* kMissingParams = "Missing or invalid signed key exchange parameters";
constexpr const char* kParamsMismatch = "Key exchange version or public key does not match its signature";

// An option that is set but empty counts as not set, so clearing it brings the built-in key back.
std::string key_or_builtin(std::string value) {
  if (value.empty()) return build_settings::kRendezvousPublicKey;
  return value;
}

// Strict standard Base64 of exactly 32 bytes: padding required, no unused
// bits, nothing ignored.
std::optional<std::array<std::uint8_t, 32>> decode_public_key(const std::string& text) {
  std::array<std::uint8_t, 64> out{};
  std::size_t len = 0;
  // The null ignore list allows no skipped characters, and the null end pointer makes trailing
  // text an error. A valid key is 44 characters, the last one "=", and gives 32 bytes.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 32)
    return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy_n(out.begin(), 32, key.begin());
  return key;
}

// The message of an Ed25519 signed message in combined form, or nothing.
std::optional<Bytes> open_signed(const Bytes& signed_message, const std::array<std::uint8_t, 32>& key) {
  // Without this check the subtraction below would wrap around for a message shorter than the
  // 64-byte signature. Exactly 64 bytes is allowed and can open to an empty message.
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  Bytes message(signed_message.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(message.data(), &len, signed_message.data(), signed_message.size(), key.data()) != 0)
    return std::nullopt;
  message.resize(len);
  return message;
}

}  // namespace

std::string local_rendezvous_public_key() { return key_or_builtin(zvk_common::config::read_option("key")); }

Task<std::string> rendezvous_public_key(bool local) {
  if (local) co_return local_rendezvous_public_key();
  auto options_op = ipc::fetch_options_from_user_server();
  auto options = co_await std::move(options_op);
  // A missing option is treated like an empty one and gives the built-in key.
  auto it = options.find("key");
  co_return key_or_builtin(it == options.end() ? std::string() : it->second);
}

FreshSessionKeys::FreshSessionKeys() {
  // Calling sodium_init again is allowed and returns 1, so only a negative result is a failure.
  // made then stays false and seal_session_key refuses the keys.
  if (sodium_init() < 0) return;
  public_key.resize(crypto_box_PUBLICKEYBYTES);
  crypto_box_keypair(public_key.data(), secret_key.data());
  randombytes_buf(session_key.data(), zvk_common::tcp::KEY_BYTES);
  made = true;
}

// Covers the paths that never reach the seal, such as a server that opens with another message.
FreshSessionKeys::~FreshSessionKeys() { sodium_memzero(secret_key.data(), secret_key.size()); }

std::optional<SessionMaterial> seal_session_key(FreshSessionKeys&& keys, std::span<const std::uint8_t, 32> server_key) {
  if (!keys.made) return std::nullopt;
  SessionMaterial m;
  m.public_key = std::move(keys.public_key);
  m.session_key = std::move(keys.session_key);
  // The nonce is fixed, so a key pair may seal only once: a second seal to the same server key
  // would repeat the nonce under the same shared key.
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  // The 16-byte authenticator and the 32-byte key make 48 bytes.
  m.sealed_key.resize(crypto_box_MACBYTES + zvk_common::tcp::KEY_BYTES);
  int sealed = crypto_box_easy(m.sealed_key.data(), m.session_key.data(), zvk_common::tcp::KEY_BYTES, nonce.data(),
                               server_key.data(), keys.secret_key.data());
  // Wiped before the result is looked at, so that success and failure both leave no secret half
  // behind.
  sodium_memzero(keys.secret_key.data(), keys.secret_key.size());
  if (sealed != 0) {
    // The session key wipes itself with m; the output holds nothing of use.
    sodium_memzero(m.sealed_key.data(), m.sealed_key.size());
    return std::nullopt;
  }
  return m;
}

std::optional<SessionMaterial> seal_session_key(std::span<const std::uint8_t, 32> server_key) {
  return seal_session_key(FreshSessionKeys(), server_key);
}

std::optional<envelope::KeyExchangeParams> parse_signed_key_params(std::span<const std::uint8_t> message) {
  // Must come before memcmp, which would otherwise read past the end of a short message.
  if (message.size() < KEY_PARAMS_DOMAIN_TAG.size()) return std::nullopt;
  if (std::memcmp(message.data(), KEY_PARAMS_DOMAIN_TAG.data(), KEY_PARAMS_DOMAIN_TAG.size()) != 0)
    return std::nullopt;
  // The tag keeps a message signed by the same key for another purpose from being read as
  // parameters. Only the bytes after it are parsed.
  auto params = envelope::parse_key_exchange_params(message.subspan(KEY_PARAMS_DOMAIN_TAG.size()));
  if (!params) return std::nullopt;
  return std::move(*params);
}

Task<Result<bool>> secure_rendezvous_link(TransportStream& link, std::string key_text, bool log_success,
                                          std::chrono::milliseconds step_limit) {
  // An unusable key text fails before anything is read from the link.
  auto rendezvous_key = decode_public_key(key_text);
  if (!rendezvous_key) co_return zvk_common::fail(kInvalidPublicKey);
  // Made while the server prepares and sends its bundle.
  FreshSessionKeys ours;

  auto first_op = within_limit(stream::stream_next(link), step_limit);
  auto first = co_await std::move(first_op);
  if (!first) co_return zvk_common::fail(zvk_common::tcp::deadline_elapsed().message);
  // Only the deadline above is an error at this stage. The end of the stream, a failed read, an
  // undecodable frame and any other payload all give false.
  if (!*first || !**first) co_return false;
  auto parsed = envelope::parse_server_envelope(***first);
  if (!parsed) co_return false;
  auto* bundle = std::get_if<envelope::LinkKeyBundle>(&parsed->payload);
  if (!bundle) co_return false;

  if (bundle->keys.size() != 1) co_return zvk_common::fail(kInvalidMessage);
  auto opened = open_signed(bundle->keys[0], *rendezvous_key);
  if (!opened) co_return zvk_common::fail(kSignatureMismatch);
  // The signature proves who sent the key but not its size. The index 31 and the fixed 32-byte
  // span below both rely on this check.
  if (opened->size() != 32) co_return zvk_common::fail(kWrongLength);
  const Bytes& server_key = *opened;

  // X25519 ignores the top bit of a public key, so the server can use it as a flag without
  // changing the shared secret. Being part of the signed key, the flag is covered by the
  // signature.
  const bool marker = (server_key[31] & 0x80) != 0;
  if (marker || !bundle->signed_params.empty()) {
    // With the flag set and signed_params empty, open_signed returns nothing and the exchange
    // fails, so parameters the server announced cannot simply be left out.
    auto params_message = open_signed(bundle->signed_params, *rendezvous_key);
    auto params = params_message ? parse_signed_key_params(*params_message) : std::nullopt;
    if (!params) co_return zvk_common::fail(kMissingParams);
    // Ties the bundle's own version field, which is not signed, to the signed one. The keys are
    // compared in full, flag bit included.
    if (params->public_key != server_key || params->version != bundle->version)
      co_return zvk_common::fail(kParamsMismatch);
  }

  auto material = seal_session_key(std::move(ours), std::span<const std::uint8_t, 32>(server_key.data(), 32));
  // A low-order server key: the box cannot seal to it, so there is no
  // session key the server could open. Nothing is sent.
  if (!material) co_return zvk_common::fail(kInvalidMessage);
  // Any version other than 0 is answered with 1: a server that offers 3 gets 1, and one that
  // offers 0 gets 0.
  const std::uint32_t chosen = bundle->version != 0 ? 1 : 0;

  envelope::LinkKeyBundle reply;
  // The order is fixed: our public key first, because the server needs it to open the sealed key
  // that follows.
  reply.keys = {material->public_key, material->sealed_key};
  reply.version = chosen;
  envelope::ServerEnvelope reply_envelope;
  reply_envelope.payload = std::move(reply);
  // Sent before the key is installed, so it still goes out in the clear. It has a time limit of
  // its own, so with the default the exchange can take up to 36 seconds.
  auto sent_op = within_limit(stream::stream_send_message(link, reply_envelope), step_limit);
  auto sent = co_await std::move(sent_op);
  if (!sent) co_return zvk_common::fail(zvk_common::tcp::deadline_elapsed().message);
  if (!*sent) co_return zvk_common::fail(sent->error().message);

  // Key a is ours and key b the server's. value1 keeps the version as the server sent it and
  // version the one we chose, for example 3 and 1.
  zvk_common::tcp::KeyExchangeTranscript transcript;
  transcript.public_key_a = material->public_key;
  transcript.public_key_b = server_key;
  transcript.value1 = bundle->version;
  transcript.version = chosen;
  // true marks our side as the initiator. The session key is moved into the stream, so material
  // must not be used for it afterwards.
  auto installed = stream::set_stream_key(link, std::move(material->session_key), true, transcript);
  if (!installed) co_return zvk_common::fail(installed.error().message);

  if (log_success) LOG_INFO(kTarget, "Connection secured");
  co_return true;
}

Task<std::optional<envelope::ServerEnvelope>> next_rendezvous_message(TransportStream& link,
                                                                     std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t ms = timeout_ms.value_or(RENDEZVOUS_READ_TIMEOUT_MS);
  // The timeout starts anew for the second read, so a skipped bundle can double the wait: 36
  // seconds with the default.
  for (int read = 0; read < 2; ++read) {
    auto frame_op = stream::stream_next_timeout(link, ms);
    auto frame = co_await std::move(frame_op);
    if (!frame || !*frame) co_return std::nullopt;
    auto parsed = envelope::parse_server_envelope(**frame);
    if (!parsed) co_return std::nullopt;
    if (std::holds_alternative<envelope::LinkKeyBundle>(parsed->payload)) continue;
    co_return std::move(*parsed);
  }
  co_return std::nullopt;
}

}  // namespace vodozarezuv::common
