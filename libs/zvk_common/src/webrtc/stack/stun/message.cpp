/*
 * Converts STUN datagrams to Message values and back, and computes the HMACs and the CRC that
 * protect them. decode checks the structure and the fingerprint and records where the integrity
 * attributes start; verify_integrity then needs those offsets with the same raw bytes and the key.
 * The typed adders and getters work on the attribute list, and the XOR address ones also depend on
 * the transaction id. encode drops stored integrity and fingerprint attributes and appends fresh
 * ones, integrity first, because each covers the bytes before it and a header length that already
 * counts it.
 */
#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "libs/zvk_common/src/webrtc/stack/stun/byte_order.h"

namespace zvk_common::webrtc::stack::stun {

namespace {

// Overwrites two bytes in place, where put_u16 appends. The buffer must already hold at + 2 bytes;
// here it patches the length field at offset 2 of the header.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Rounds up to the next multiple of 4, the attribute alignment: 9 gives 12, and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// XORed into the CRC by both decode and encode, so the two must keep using the same value as the
// peer.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// Each entry is the CRC of one byte worked out bit by bit, low bit first, which lets crc32 consume
// a whole byte per lookup.
std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// HMAC over the bytes before the integrity attribute at `offset`, with the
// header length rewritten to end just after that attribute.
bool hmac_over(ByteView bytes, std::size_t offset, std::size_t attr_len, ByteView key, const EVP_MD* md,
               std::uint8_t* out, unsigned* out_len) {
  // The whole attribute must lie inside the datagram, or the rewritten length would describe bytes
  // that are not there.
  if (offset + 4 + attr_len > bytes.size()) return false;
  Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  // The sender computed its MAC before a FINGERPRINT was added, so the length must not count one.
  // With integrity at offset 76 in a 108-byte message, the header says 88 but the HMAC needs 76 +
  // 24 - 20 = 80.
  set16(head, 2, static_cast<std::uint16_t>(offset + 4 + attr_len - kHeaderSize));
  return HMAC(md, key.data(), static_cast<int>(key.size()), head.data(), head.size(), out, out_len) != nullptr;
}

}  // namespace

// Standard reflected CRC-32 with all bits set at the start and inverted at the end. The table is
// built on the first call and shared by later ones.
std::uint32_t crc32(ByteView bytes) {
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// True also for unlisted types from 0x8000 up, since those may be ignored; false therefore means
// unknown and comprehension-required. 0x7777 gives false, 0xC001 gives true.
bool known_attribute(std::uint16_t t) {
  switch (t) {
    case attr::MappedAddress: case attr::Username: case attr::MessageIntegrity: case attr::ErrorCode:
    case attr::UnknownAttributes: case attr::ChannelNumber: case attr::Lifetime: case attr::XorPeerAddress:
    case attr::Data: case attr::Realm: case attr::Nonce: case attr::XorRelayedAddress:
    case attr::RequestedTransport: case attr::XorMappedAddress: case attr::Priority: case attr::UseCandidate:
    case attr::MessageIntegritySha256: case attr::PasswordAlgorithm: case attr::UserHash:
    case 0x0018: /* EVEN-PORT */ case 0x001A: /* DONT-FRAGMENT */ case 0x0022: /* RESERVATION-TOKEN */
      return true;
    default:
      return !comprehension_required(t);
  }
}

// Interleaves the two class bits with the method: class bit 0 lands at bit 4, class bit 1 at bit
// 8, and the method bits move up around them. Binding (1) with Success (2) gives 0x0101. decode
// undoes this mapping, so the two must change together.
std::uint16_t Message::type() const {
  const std::uint16_t c = static_cast<std::uint16_t>(cls);
  const std::uint16_t m = method;
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                    ((c & 2) << 7));
}

// Returns the first match, so the getters ignore later duplicates. The pointer aims into the
// attributes vector and may dangle after the next add.
const Attribute* Message::find(std::uint16_t t) const {
  for (const auto& a : attributes)
    if (a.type == t) return &a;
  return nullptr;
}

void Message::add(std::uint16_t t, Bytes value) { attributes.push_back({t, std::move(value)}); }
void Message::add(std::uint16_t t, std::string_view text) { add(t, Bytes(text.begin(), text.end())); }
void Message::add_u32(std::uint16_t t, std::uint32_t v) {
  Bytes b;
  put_u32(b, v);
  add(t, std::move(b));
}
// High word first, which makes the eight bytes one big-endian number, as u64 reads them.
void Message::add_u64(std::uint16_t t, std::uint64_t v) {
  Bytes b;
  put_u32(b, static_cast<std::uint32_t>(v >> 32));
  put_u32(b, static_cast<std::uint32_t>(v));
  add(t, std::move(b));
}

// The value is a zero byte, the family (1 for IPv4, 2 for IPv6), the port and the address: 8 or 20
// bytes, the two sizes address() accepts.
void Message::add_address(std::uint16_t t, const Endpoint& ep) {
  Bytes b{0, 0};
  const auto a = ep.address();
  b[1] = a.is_v4() ? 1 : 2;
  put_u16(b, ep.port());
  if (a.is_v4()) {
    auto x = a.to_v4().to_bytes();
    b.insert(b.end(), x.begin(), x.end());
  } else {
    auto x = a.to_v6().to_bytes();
    b.insert(b.end(), x.begin(), x.end());
  }
  add(t, std::move(b));
}

// Appends the plain form, then masks it in place. The transaction id must be set before this call:
// an IPv6 address is masked with it, and changing it later would make the receiver unmask a
// different address.
void Message::add_xor_address(std::uint16_t t, const Endpoint& ep) {
  add_address(t, ep);
  Bytes& b = attributes.back().value;
  // The port is masked with the top half of the cookie: 32853 is 0x8055, which becomes 0xA147.
  b[2] ^= 0x21;
  b[3] ^= 0x12;
  const std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, transaction_id[0], transaction_id[1], transaction_id[2],
                                 transaction_id[3], transaction_id[4], transaction_id[5], transaction_id[6],
                                 transaction_id[7], transaction_id[8], transaction_id[9], transaction_id[10],
                                 transaction_id[11]};
  // IPv4 has four address bytes and so uses just the cookie part of the mask; IPv6 uses all 16
  // bytes.
  for (std::size_t i = 4; i < b.size(); ++i) b[i] ^= mask[i - 4];
}

// The code is split into hundreds and remainder, so 438 is stored as 4 and 38. error() reads back
// codes from 300 to 699.
void Message::add_error(int code, std::string_view reason) {
  Bytes b{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  add(attr::ErrorCode, std::move(b));
}

std::optional<std::string> Message::text(std::uint16_t t) const {
  const Attribute* a = find(t);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

// A value of another length counts as absent, which also keeps read_u32 inside the buffer.
std::optional<std::uint32_t> Message::u32(std::uint16_t t) const {
  const Attribute* a = find(t);
  if (!a || a->value.size() != 4) return std::nullopt;
  return read_u32(a->value.data());
}

std::optional<std::uint64_t> Message::u64(std::uint16_t t) const {
  const Attribute* a = find(t);
  if (!a || a->value.size() != 8) return std::nullopt;
  return static_cast<std::uint64_t>(read_u32(a->value.data())) << 32 | read_u32(a->value.data() + 4);
}

std::optional<Endpoint> Message::address(std::uint16_t t) const {
  const Attribute* a = find(t);
  if (!a || a->value.size() < 4) return std::nullopt;
  const auto& v = a->value;
  const std::uint16_t port = read_u16(v.data() + 2);
  // Family and size must agree exactly; the size check also keeps the copy within the fixed array.
  if (v[1] == 1 && v.size() == 8) {
    boost::asio::ip::address_v4::bytes_type x;
    std::copy(v.begin() + 4, v.end(), x.begin());
    return Endpoint(boost::asio::ip::address_v4(x), port);
  }
  if (v[1] == 2 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type x;
    std::copy(v.begin() + 4, v.end(), x.begin());
    return Endpoint(boost::asio::ip::address_v6(x), port);
  }
  return std::nullopt;
}

// XOR is its own inverse, so this applies the sender's mask to a copy and lets address() parse the
// result. The stored attribute stays masked.
std::optional<Endpoint> Message::xor_address(std::uint16_t t) const {
  const Attribute* a = find(t);
  if (!a || a->value.size() < 4) return std::nullopt;
  Message tmp;
  Bytes v = a->value;
  v[2] ^= 0x21;
  v[3] ^= 0x12;
  const std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, transaction_id[0], transaction_id[1], transaction_id[2],
                                 transaction_id[3], transaction_id[4], transaction_id[5], transaction_id[6],
                                 transaction_id[7], transaction_id[8], transaction_id[9], transaction_id[10],
                                 transaction_id[11]};
  // The bound of 20 keeps the index inside the 16-byte mask when the value is too long; address()
  // then rejects that size.
  for (std::size_t i = 4; i < v.size() && i < 20; ++i) v[i] ^= mask[i - 4];
  tmp.add(t, std::move(v));
  return tmp.address(t);
}

std::optional<Message::ErrorValue> Message::error() const {
  const Attribute* a = find(attr::ErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Just the low three bits carry the hundreds digit; the bits above them are ignored.
  const int cls_digit = a->value[2] & 0x07;
  const int number = a->value[3];
  if (cls_digit < 3 || cls_digit > 6 || number > 99) return std::nullopt;
  return ErrorValue{cls_digit * 100 + number, std::string(a->value.begin() + 4, a->value.end())};
}

// Lists each type once, in order of first appearance, even when the attribute is repeated.
std::vector<std::uint16_t> Message::unknown_required() const {
  std::vector<std::uint16_t> out;
  for (const auto& a : attributes)
    if (!known_attribute(a.type) && std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
  return out;
}

TransactionId random_transaction_id() {
  // libsodium wants sodium_init before its other functions; the static runs it once, on the first
  // call.
  [[maybe_unused]] static const int ready = sodium_init();
  TransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

// The size test comes first so that the cookie read stays in bounds. The length field is not
// looked at, so decode can still refuse what passes here.
bool looks_like_stun(ByteView b) {
  return b.size() >= kHeaderSize && (b[0] & 0xC0) == 0 && read_u32(b.data() + 4) == kMagicCookie;
}

Result<Message> decode(ByteView b) {
  if (b.size() < kHeaderSize) return fail("shorter than a STUN header (" + std::to_string(b.size()) + " bytes)");
  if ((b[0] & 0xC0) != 0) return fail("not a STUN message (first two bits set)");
  if (read_u32(b.data() + 4) != kMagicCookie) return fail("wrong magic cookie");
  const std::size_t length = read_u16(b.data() + 2);
  if (length % 4 != 0) return fail("message length " + std::to_string(length) + " is not a multiple of 4");
  // The length must match exactly in both directions, so trailing bytes are refused as well as
  // missing ones.
  if (kHeaderSize + length != b.size())
    return fail("message length " + std::to_string(length) + " does not match the " +
                std::to_string(b.size() - kHeaderSize) + " bytes after the header");
  Message m;
  const std::uint16_t type = read_u16(b.data());
  // Reverses Message::type(): for 0x0101 the method is 1, and bit 8 shifted down by 7 gives class
  // 2, Success.
  m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::copy(b.begin() + 8, b.begin() + 20, m.transaction_id.begin());
  std::size_t pos = kHeaderSize;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return fail("truncated attribute header");
    const std::uint16_t t = read_u16(b.data() + pos);
    const std::size_t len = read_u16(b.data() + pos + 2);
    // Padding must be present too, even after the last attribute: a 9-byte value takes 12 bytes
    // after its header.
    if (pos + 4 + padded(len) > b.size())
      return fail("attribute " + std::to_string(t) + " runs past the end of the message");
    if (m.has_fingerprint) return fail("attribute after FINGERPRINT");
    // This also refuses a second MESSAGE-INTEGRITY, so the recorded offset is unambiguous.
    if (m.integrity_offset && t != attr::Fingerprint && t != attr::MessageIntegritySha256)
      return fail("attribute after MESSAGE-INTEGRITY");
    if (m.integrity_sha256_offset && t != attr::Fingerprint)
      return fail("attribute after MESSAGE-INTEGRITY-SHA256");
    if (t == attr::MessageIntegrity) {
      if (len != 20) return fail("MESSAGE-INTEGRITY is not 20 bytes");
      m.integrity_offset = pos;
    } else if (t == attr::MessageIntegritySha256) {
      // A SHA-256 MAC may be cut short, down to 16 bytes; verify_integrity compares as many bytes
      // as were sent.
      if (len < 16 || len > 32 || len % 4 != 0) return fail("MESSAGE-INTEGRITY-SHA256 has a bad length");
      m.integrity_sha256_offset = pos;
    } else if (t == attr::Fingerprint) {
      if (len != 4) return fail("FINGERPRINT is not 4 bytes");
      if (pos + 8 != b.size()) return fail("FINGERPRINT is not the last attribute");
      // The CRC covers everything before this attribute, including a header length that already
      // counts it, so the raw bytes are used unchanged.
      const std::uint32_t want = crc32(b.first(pos)) ^ kFingerprintXor;
      if (read_u32(b.data() + pos + 4) != want) return fail("FINGERPRINT does not match");
      m.has_fingerprint = true;
    }
    // Integrity and fingerprint attributes are stored as well; encode skips them. The value
    // excludes its padding.
    m.attributes.push_back({t, Bytes(b.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                     b.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len))});
    pos += 4 + padded(len);
  }
  return m;
}

// The message must be the result of decode on these same bytes, because its offsets are used to
// index them directly.
bool verify_integrity(ByteView bytes, const Message& m, ByteView key) {
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (m.integrity_sha256_offset) {
    const std::size_t off = *m.integrity_sha256_offset;
    const std::size_t len = read_u16(bytes.data() + off + 2);
    if (!hmac_over(bytes, off, len, key, EVP_sha256(), mac, &mac_len)) return false;
    // The result stands without falling back to SHA-1, so a bad SHA-256 MAC fails even beside a
    // good SHA-1 one. sodium_memcmp takes the same time wherever the bytes differ.
    return sodium_memcmp(mac, bytes.data() + off + 4, len) == 0;
  }
  if (!m.integrity_offset) return false;
  const std::size_t off = *m.integrity_offset;
  if (!hmac_over(bytes, off, 20, key, EVP_sha1(), mac, &mac_len) || mac_len != 20) return false;
  return sodium_memcmp(mac, bytes.data() + off + 4, 20) == 0;
}

Bytes encode(const Message& m, const EncodeOptions& o) {
  Bytes b;
  b.reserve(kHeaderSize + 64);
  put_u16(b, m.type());
  // Placeholder for the length, patched once the attributes are in place.
  put_u16(b, 0);
  put_u32(b, kMagicCookie);
  b.insert(b.end(), m.transaction_id.begin(), m.transaction_id.end());
  for (const auto& a : m.attributes) {
    if (a.type == attr::MessageIntegrity || a.type == attr::Fingerprint || a.type == attr::MessageIntegritySha256)
      continue;  // computed below
    put_u16(b, a.type);
    // The length field holds the size before padding, so the reader can recover the exact value.
    put_u16(b, static_cast<std::uint16_t>(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    // The header is 20 bytes, so rounding the whole buffer to a multiple of 4 also aligns each
    // attribute.
    b.resize(padded(b.size()), 0);
  }
  if (o.integrity_key) {
    const std::size_t off = b.size();
    // The length must count the 24-byte integrity attribute before the HMAC runs, since the
    // receiver rebuilds this same header.
    set16(b, 2, static_cast<std::uint16_t>(off + 24 - kHeaderSize));
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    HMAC(EVP_sha1(), o.integrity_key->data(), static_cast<int>(o.integrity_key->size()), b.data(), b.size(), mac,
         &mac_len);
    put_u16(b, attr::MessageIntegrity);
    put_u16(b, 20);
    b.insert(b.end(), mac, mac + 20);
  }
  if (o.fingerprint) {
    // Counts the 8-byte fingerprint before the CRC is taken. This follows the integrity step
    // because the CRC covers that attribute too.
    set16(b, 2, static_cast<std::uint16_t>(b.size() + 8 - kHeaderSize));
    const std::uint32_t crc = crc32(b) ^ kFingerprintXor;
    put_u16(b, attr::Fingerprint);
    put_u16(b, 4);
    put_u32(b, crc);
  }
  // Sets the length when neither option was chosen; otherwise it rewrites the value already there.
  set16(b, 2, static_cast<std::uint16_t>(b.size() - kHeaderSize));
  return b;
}

Bytes short_term_key(std::string_view password) { return Bytes(password.begin(), password.end()); }

Bytes long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
  std::string joined;
  // Reserving the full size, with 2 for the colons, avoids regrowth that would leave copies of the
  // password in freed memory.
  joined.reserve(username.size() + realm.size() + password.size() + 2);
  joined.append(username).append(":").append(realm).append(":").append(password);
  Bytes out(16);
  unsigned len = 0;
  EVP_Digest(joined.data(), joined.size(), out.data(), &len, EVP_md5(), nullptr);
  // The joined text contains the password, so it is wiped before the string releases its buffer.
  sodium_memzero(joined.data(), joined.size());
  return out;
}

std::string endpoint_text(const Endpoint& ep) {
  // Appended piece by piece: g++ 12 at -O3 warns about "..." + string&&.
  std::string out;
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ep.address().is_v6()) out.append("[").append(ep.address().to_string()).append("]");
  else out.append(ep.address().to_string());
  return out.append(":").append(std::to_string(ep.port()));
}

}  // namespace zvk_common::webrtc::stack::stun
