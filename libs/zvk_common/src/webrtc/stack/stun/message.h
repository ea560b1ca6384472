#pragma once
// STUN messages (RFC 8489, with RFC 5389's MAPPED-ADDRESS and the TURN and ICE
// attributes): decoding with the integrity and fingerprint checks, encoding,
// and the attribute values the stack reads and writes.

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::webrtc::stack::stun {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class Class : std::uint16_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
inline constexpr std::uint16_t Binding = 0x001;
inline constexpr std::uint16_t Allocate = 0x003;
inline constexpr std::uint16_t Refresh = 0x004;
inline constexpr std::uint16_t Send = 0x006;
inline constexpr std::uint16_t Data = 0x007;
inline constexpr std::uint16_t CreatePermission = 0x008;
inline constexpr std::uint16_t ChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t PasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t UserHash = 0x001E;
inline constexpr std::uint16_t PasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t AlternateDomain = 0x8003;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t AlternateServer = 0x8023;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace attr

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
};

// Comprehension-required attributes lie in 0x0000-0x7FFF.
inline bool comprehension_required(std::uint16_t type) { return type < 0x8000; }
// Whether this codec knows the attribute (so that an unknown
// comprehension-required one draws 420).
bool known_attribute(std::uint16_t type);

struct Message {
  std::uint16_t method = method::Binding;
  Class cls = Class::Request;
  TransactionId transaction_id{};
  std::vector<Attribute> attributes;

  // Where the integrity attributes start in the decoded bytes (offsets of
  // their headers), so that they can be verified against the raw datagram.
  std::optional<std::size_t> integrity_offset;
  std::optional<std::size_t> integrity_sha256_offset;
  bool has_fingerprint = false;

  std::uint16_t type() const;
  const Attribute* find(std::uint16_t type) const;
  bool has(std::uint16_t t) const { return find(t) != nullptr; }

  void add(std::uint16_t type, Bytes value);
  void add(std::uint16_t type, std::string_view text);
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_u64(std::uint16_t type, std::uint64_t value);
  void add_flag(std::uint16_t type) { add(type, Bytes{}); }
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS.
  void add_xor_address(std::uint16_t type, const Endpoint& ep);
  void add_address(std::uint16_t type, const Endpoint& ep);  // MAPPED-ADDRESS
  void add_error(int code, std::string_view reason);

  std::optional<std::string> text(std::uint16_t type) const;
  std::optional<std::uint32_t> u32(std::uint16_t type) const;
  std::optional<std::uint64_t> u64(std::uint16_t type) const;
  std::optional<Endpoint> xor_address(std::uint16_t type) const;
  std::optional<Endpoint> address(std::uint16_t type) const;
  struct ErrorValue {
    int code = 0;
    std::string reason;
  };
  std::optional<ErrorValue> error() const;
  // Comprehension-required attributes that known_attribute() does not know.
  std::vector<std::uint16_t> unknown_required() const;
};

// A fresh random transaction id.
TransactionId random_transaction_id();

// Whether the bytes look like a STUN message at all (top bits 00, cookie),
// used to tell STUN from other traffic on a shared socket.
bool looks_like_stun(ByteView bytes);

// Decodes and checks the structure: header, cookie, length (a multiple of 4,
// matching the datagram), every attribute inside the message, nothing but
// MESSAGE-INTEGRITY-SHA256 and FINGERPRINT after MESSAGE-INTEGRITY, FINGERPRINT
// last and correct. Integrity is checked separately (it needs the key).
Result<Message> decode(ByteView bytes);

// HMAC checks of a decoded message against its own bytes. SHA-256 is checked
// when present, SHA-1 otherwise; false when neither is present.
bool verify_integrity(ByteView bytes, const Message& m, ByteView key);

struct EncodeOptions {
  std::optional<Bytes> integrity_key;  // adds MESSAGE-INTEGRITY
  bool fingerprint = false;
};
Bytes encode(const Message& m, const EncodeOptions& options = {});

// Keys: the short-term key is the password itself; the long-term key is
// MD5(username ":" realm ":" password).
Bytes short_term_key(std::string_view password);
Bytes long_term_key(std::string_view username, std::string_view realm, std::string_view password);

std::uint32_t crc32(ByteView bytes);

// "192.0.2.1:3478" or "[2001:db8::1]:3478".
std::string endpoint_text(const Endpoint& ep);

}  // namespace zvk_common::webrtc::stack::stun
