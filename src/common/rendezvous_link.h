#pragma once
// The secured rendezvous link. A connection to the rendezvous server starts
// in the clear; when the server opens with a LinkKeyBundle whose box key is
// signed with the rendezvous public key, we answer with a fresh box key and a
// random session key sealed to the server's key, and the stream encrypts
// from then on (we are always the initiator). A server that opens with
// anything else leaves the link in the clear.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/envelope/messages.h"
#include "libs/zvk_common/src/stream/stream.h"
#include "libs/zvk_common/src/tcp/cipher.h"
#include "src/common/key_params_tag.h"

namespace vodozarezuv::common {

using Bytes = std::vector<std::uint8_t>;
using zvk_common::Error;
using zvk_common::Result;
using zvk_common::stream::TransportStream;
template <class T>
using Task = boost::asio::awaitable<T>;

// The time each step of the exchange may take: the server's first frame,
// and our reply.
inline constexpr std::chrono::milliseconds KEY_EXCHANGE_STEP_LIMIT{18000};
inline constexpr std::uint64_t RENDEZVOUS_READ_TIMEOUT_MS = 18000;

// The rendezvous public key text: option "key" when it is not empty, else the
// build's. `local` false reads the option from the logged-in user's own
// process (its options, or ours when it does not answer).
Task<std::string> rendezvous_public_key(bool local);
// The local form, without a wait.
std::string local_rendezvous_public_key();

// The outcome of secure_rendezvous_link: true secured, false left in the
// clear (the server opened with something else; that frame is consumed), or
// an error after which the stream must not carry protocol traffic.
Task<Result<bool>> secure_rendezvous_link(TransportStream& stream, std::string key_text, bool log_success,
                                          std::chrono::milliseconds step_limit = KEY_EXCHANGE_STEP_LIMIT);

// Our half of an exchange, made before the server's key is known: a fresh
// box key pair and a random session key. The link makes it while the
// server's first frame is on its way, so that only the seal waits for that
// frame. The secret half is wiped when it is dropped.
struct FreshSessionKeys {
  FreshSessionKeys();
  ~FreshSessionKeys();
  FreshSessionKeys(const FreshSessionKeys&) = delete;
  FreshSessionKeys& operator=(const FreshSessionKeys&) = delete;

  bool made = false;  // false when libsodium could not start
  Bytes public_key;   // 32 bytes
  std::array<std::uint8_t, 32> secret_key{};
  zvk_common::tcp::FrameKey session_key;
};

// The session key sealed to the server's box key with the all-zero nonce,
// with the public key that opens it; the secret half is wiped at once.
// Nothing when the box refuses the server's key (a low-order point): the
// seal would not hold the session key.
struct SessionMaterial {
  Bytes public_key;              // 32 bytes
  Bytes sealed_key;              // 48 bytes
  zvk_common::tcp::FrameKey session_key;
};
std::optional<SessionMaterial> seal_session_key(FreshSessionKeys&& keys, std::span<const std::uint8_t, 32> server_key);
// The same with keys made for it.
std::optional<SessionMaterial> seal_session_key(std::span<const std::uint8_t, 32> server_key);

// The parameters behind the domain tag of an opened signed message; nothing
// when the message is shorter than the tag, has another tag, or the rest is
// not a valid encoding.
std::optional<zvk_common::envelope::KeyExchangeParams> parse_signed_key_params(std::span<const std::uint8_t> message);

// The next envelope other than a key-exchange bundle, within the timeout
// (18000 ms when none) for each of at most two reads; nothing on a deadline,
// the end of the stream, a read error, an undecodable frame or a second
// bundle in a row. It never answers an exchange.
Task<std::optional<zvk_common::envelope::ServerEnvelope>> next_rendezvous_message(
    TransportStream& stream, std::optional<std::uint64_t> timeout_ms = std::nullopt);

}  // namespace vodozarezuv::common
