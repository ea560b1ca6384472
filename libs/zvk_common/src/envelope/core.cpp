// The table-driven reader and writer. Writing measures every message once
// (bottom-up, in 64 bits, caching each size) and then writes into one buffer
// of exactly the measured size. Reading is strict: any fault rejects the
// whole input.
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/envelope/table.h"

namespace zvk_common::envelope {

std::string_view decode_error_text(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::IncorrectTag: return "incorrect tag";
    case DecodeErrorKind::UnexpectedWireType: return "unexpected wire type";
    case DecodeErrorKind::OverRecursionLimit: return "over recursion limit";
    case DecodeErrorKind::LimitOverflow: return "limit overflow";
    case DecodeErrorKind::LimitGreaterThanCurrent: return "new limit greater than the current one";
    case DecodeErrorKind::MalformedVarint: return "varint longer than 10 bytes or beyond 64 bits";
    case DecodeErrorKind::Int32OutOfRange: return "int32 value out of range";
    case DecodeErrorKind::Uint32OutOfRange: return "uint32 value out of range";
    case DecodeErrorKind::LengthOutOfRange: return "length does not fit in 32 bits";
    case DecodeErrorKind::UnexpectedEnd: return "unexpected end of message";
    case DecodeErrorKind::InvalidUtf8: return "invalid UTF-8 in a text field";
  }
  return "decode error";
}

namespace detail {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The wire type a known field must arrive with: 2 (length-delimited) for text, bytes and nested
// messages, 0 (varint) for numbers and bool. read_message compares it with the tag and sends a
// mismatch to the unknown fields.
constexpr std::uint32_t wire_of(Kind kind) {
  return kind == Kind::Text || kind == Kind::Bytes || kind == Kind::Message ? 2 : 0;
}

// Bytes of the varint of v: ceil(bits / 7), by multiply and shift.
constexpr std::uint64_t varint_size(std::uint64_t v) {
  // v | 1 gives zero a width of one bit, so it still takes one byte. 127 has 7 bits: (63 + 64) /
  // 64 = 1. 128 has 8 bits: (72 + 64) / 64 = 2. A full 64 bits give 640 / 64 = 10.
  return (static_cast<std::uint64_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}

// The wire type fills the low three bits and cannot change the length, so the number alone
// decides: 15 gives 120 and one byte, 16 gives 128 and two. Widening before the shift keeps the
// high bits.
constexpr std::uint64_t tag_size(std::uint32_t number) { return varint_size(std::uint64_t{number} << 3); }

// An int32 goes on the wire sign-extended to 64 bits.
constexpr std::uint64_t int32_wire(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Emits seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xAC 0x02. There is no bounds check; the size pass must have made the room.
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

std::uint8_t* put_bytes(std::uint8_t* p, const void* data, std::size_t n) {
  p = put_varint(p, n);
  // An empty container may hand over a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(p, data, n);
  return p + n;
}

template <Kind K>
using KindTag = std::integral_constant<Kind, K>;

// Calls `f(KindTag<kind>{})`, so that what follows the dispatch is compiled
// once per kind with no further switch.
template <class F>
[[gnu::always_inline]] inline void with_kind(Kind kind, F&& f) {
  switch (kind) {
    case Kind::Int32: f(KindTag<Kind::Int32>{}); break;
    case Kind::Uint32: f(KindTag<Kind::Uint32>{}); break;
    case Kind::Int64: f(KindTag<Kind::Int64>{}); break;
    case Kind::Bool: f(KindTag<Kind::Bool>{}); break;
    case Kind::Text: f(KindTag<Kind::Text>{}); break;
    case Kind::Bytes: f(KindTag<Kind::Bytes>{}); break;
    case Kind::Message: f(KindTag<Kind::Message>{}); break;
  }
}

// Asked for singular fields only: those at zero, false or empty are left out, while a present or
// repeated value goes out even when it is zero.
template <Kind K>
[[gnu::always_inline]] inline bool is_default(const void* v) {
  if constexpr (K == Kind::Int32)
    return *static_cast<const std::int32_t*>(v) == 0;
  else if constexpr (K == Kind::Uint32)
    return *static_cast<const std::uint32_t*>(v) == 0;
  else if constexpr (K == Kind::Int64)
    return *static_cast<const std::int64_t*>(v) == 0;
  else if constexpr (K == Kind::Bool)
    return !*static_cast<const bool*>(v);
  else if constexpr (K == Kind::Text)
    return static_cast<const std::string*>(v)->empty();
  else if constexpr (K == Kind::Bytes)
    return static_cast<const Bytes*>(v)->empty();
  else
    return false;
}

// Calls `visit(field, value, KindTag)` for every value that is written, in
// write order: singular scalars that are not the default, set nested
// messages and one-of members, every element of a repeated field.
template <class Visit>
[[gnu::always_inline]] inline void for_each_written(const MessageInfo& info, const void* record, Visit&& visit) {
  // Both passes walk the record through this function, so they agree on which values count and in
  // what order. A condition changed here changes the measured size and the written bytes together.
  const std::size_t plain = info.plain_fields();
  for (std::size_t i = 0; i < plain; ++i) {
    const FieldInfo& f = info.fields[i];
    switch (f.card) {
      case Card::Singular: {
        const void* v = static_cast<const char*>(record) + f.offset;
        with_kind(f.kind, [&](auto k) {
          if (!is_default<decltype(k)::value>(v)) visit(f, v, k);
        });
        break;
      }
      case Card::Present:
        if (const void* v = f.get(record)) with_kind(f.kind, [&](auto k) { visit(f, v, k); });
        break;
      case Card::Repeated:
        if (std::size_t n = f.count(record)) {
          const char* first = static_cast<const char*>(f.data(record));
          // The kind is resolved once per field, outside the element loop; the loop then steps by
          // the stride in bytes.
          with_kind(f.kind, [&](auto k) {
            const char* element = first;
            for (std::size_t e = 0; e < n; ++e, element += f.stride) visit(f, element, k);
          });
        }
        break;
    }
  }
  if (info.one_of_index) {
    // The index counts from one, with zero for nothing held, so 1 means the entry at one_of_begin.
    // The held member skips the default test: an empty one must still go out, or the reader could
    // not tell which was set.
    if (std::size_t held = info.one_of_index(record)) {
      const FieldInfo& f = info.fields[info.one_of_begin + held - 1];
      const void* v = f.get(record);
      with_kind(f.kind, [&](auto k) { visit(f, v, k); });
    }
  }
}

// ---- size pass ----

struct Measure {
  // One Measure serves the whole recursion. The limit applies to nested messages as well as the
  // outer one, and too_big is never cleared, so a single check at the end is enough.
  std::uint64_t max;
  bool too_big = false;
};

std::uint64_t measure_message(const MessageInfo& info, const void* record, Measure& m);

template <Kind K>
[[gnu::always_inline]] inline std::uint64_t value_size(const FieldInfo& f, const void* v, Measure& m) {
  if constexpr (K == Kind::Int32) {
    // A negative value takes ten bytes whatever its magnitude, because the sign extension sets the
    // top bit of the 64.
    return varint_size(int32_wire(*static_cast<const std::int32_t*>(v)));
  } else if constexpr (K == Kind::Uint32) {
    return varint_size(*static_cast<const std::uint32_t*>(v));
  } else if constexpr (K == Kind::Int64) {
    return varint_size(static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(v)));
  } else if constexpr (K == Kind::Bool) {
    return 1;
  } else if constexpr (K == Kind::Text) {
    std::uint64_t n = static_cast<const std::string*>(v)->size();
    return varint_size(n) + n;
  } else if constexpr (K == Kind::Bytes) {
    std::uint64_t n = static_cast<const Bytes*>(v)->size();
    return varint_size(n) + n;
  } else {
    // This call also leaves the nested size in the nested record's cache, where write_value later
    // picks it up as the length prefix.
    std::uint64_t n = measure_message(*f.nested, v, m);
    return varint_size(n) + n;
  }
}

// Must agree case by case with write_unknown, as the buffer has no slack. Field 5 with three bytes
// of data counts 1 for the tag, 1 for the length and 3 for the data, 5 in all.
std::uint64_t unknown_size(const UnknownFields& unknown) {
  std::uint64_t total = 0;
  for (const auto& u : unknown) {
    switch (u.wire_type) {
      case WireType::Varint: total += tag_size(u.number) + varint_size(u.value); break;
      case WireType::Fixed64: total += tag_size(u.number) + 8; break;
      case WireType::Fixed32: total += tag_size(u.number) + 4; break;
      case WireType::LengthDelimited: total += tag_size(u.number) + varint_size(u.data.size()) + u.data.size(); break;
      default: break;  // groups are never kept, and never written
    }
  }
  return total;
}

std::uint64_t measure_message(const MessageInfo& info, const void* record, Measure& m) {
  std::uint64_t total = 0;
  for_each_written(
      info, record, [&](const FieldInfo& f, const void* v, auto k) __attribute__((always_inline)) {
        total += f.tag_size + value_size<decltype(k)::value>(f, v, m);
      });
  const UnknownFields& unknown = *info.cunknown(record);
  if (!unknown.empty()) total += unknown_size(unknown);
  // Measuring carries on past the limit; the flag alone makes the write fail later.
  if (total > m.max) m.too_big = true;
  // A size that does not fit is never used: the write fails first.
  info.cached(record)->value = static_cast<std::uint32_t>(total);
  return total;
}

// ---- write pass ----

std::uint8_t* write_message(const MessageInfo& info, const void* record, std::uint8_t* p);

template <Kind K>
[[gnu::always_inline]] inline std::uint8_t* write_value(const FieldInfo& f, const void* v, std::uint8_t* p) {
  // Both tag bytes go out at once; a one-byte tag's second byte is
  // overwritten by the value, which is never empty.
  p[0] = f.tag[0];
  p[1] = f.tag[1];
  // Only two tag bytes are copied, so field numbers in the tables must not exceed 2047: 2047 << 3
  // is 16376, still below the 16384 where a varint needs a third byte.
  p += f.tag_size;
  if constexpr (K == Kind::Int32) {
    return put_varint(p, int32_wire(*static_cast<const std::int32_t*>(v)));
  } else if constexpr (K == Kind::Uint32) {
    return put_varint(p, *static_cast<const std::uint32_t*>(v));
  } else if constexpr (K == Kind::Int64) {
    return put_varint(p, static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(v)));
  } else if constexpr (K == Kind::Bool) {
    *p = *static_cast<const bool*>(v) ? 1 : 0;
    return p + 1;
  } else if constexpr (K == Kind::Text) {
    const auto& s = *static_cast<const std::string*>(v);
    return put_bytes(p, s.data(), s.size());
  } else if constexpr (K == Kind::Bytes) {
    const auto& b = *static_cast<const Bytes*>(v);
    return put_bytes(p, b.data(), b.size());
  } else {
    // Takes the size left by the size pass instead of measuring again at every level. The record
    // must not change between the two passes, or the prefix and the buffer size no longer fit the
    // content.
    p = put_varint(p, f.nested->cached(v)->value);
    return write_message(*f.nested, v, p);
  }
}

std::uint8_t* write_unknown(const UnknownFields& unknown, std::uint8_t* p) {
  for (const auto& u : unknown) {
    // Field 2 with wire type 2 gives 2 << 3 | 2 = 18.
    const std::uint64_t tag = std::uint64_t{u.number} << 3 | static_cast<std::uint32_t>(u.wire_type);
    switch (u.wire_type) {
      case WireType::Varint: p = put_varint(put_varint(p, tag), u.value); break;
      case WireType::Fixed64:
        p = put_varint(p, tag);
        // Low byte first on any machine, the reverse of how skip_fixed puts the value together.
        for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(u.value >> (8 * i));
        break;
      case WireType::Fixed32:
        p = put_varint(p, tag);
        for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(u.value >> (8 * i));
        break;
      case WireType::LengthDelimited: p = put_bytes(put_varint(p, tag), u.data.data(), u.data.size()); break;
      // Writes nothing for the same wire types that unknown_size counts as nothing.
      default: break;
    }
  }
  return p;
}

std::uint8_t* write_message(const MessageInfo& info, const void* record, std::uint8_t* p) {
  for_each_written(
      info, record, [&](const FieldInfo& f, const void* v, auto k) __attribute__((always_inline)) {
        p = write_value<decltype(k)::value>(f, v, p);
      });
  // Unknown fields follow all known ones, wherever they stood in the input, so a record that is
  // read and written again may come out in another order.
  const UnknownFields& unknown = *info.cunknown(record);
  return unknown.empty() ? p : write_unknown(unknown, p);
}

// ---- reading ----

struct Reader {
  // Start of the whole input, also while a nested message is read; read_known takes positions from
  // it.
  const std::uint8_t* begin;
  const std::uint8_t* p;
  const std::uint8_t* end;  // of the message being read
  // Nested messages and inner groups now open: zero at the top level, never above kDepthLimit.
  int depth = 0;
  DecodeErrorKind error = DecodeErrorKind::UnexpectedEnd;

  // Returns false so that a reader can note the fault and leave in one statement. Callers hand the
  // false up without setting another kind, so the first fault is the one reported.
  bool fail(DecodeErrorKind kind) {
    error = kind;
    return false;
  }
};

bool read_varint(Reader& r, std::uint64_t& out) {
  const std::uint8_t* p = r.p;
  // Values below 128 are a single byte and need no loop.
  if (p < r.end && *p < 0x80) {
    out = *p;
    r.p = p + 1;
    return true;
  }
  // Works on a local pointer: out and r.p are set only once the whole varint has been read. 0xAC
  // 0x02 gives 0x2C | 2 << 7 = 44 + 256 = 300.
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == r.end) return r.fail(DecodeErrorKind::UnexpectedEnd);
    std::uint8_t b = *p++;
    // The tenth byte may only carry the top bit of 64.
    if (i == 9 && b > 1) return r.fail(DecodeErrorKind::MalformedVarint);
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      out = v;
      r.p = p;
      return true;
    }
  }
  return r.fail(DecodeErrorKind::MalformedVarint);
}

bool read_tag(Reader& r, std::uint32_t& number, std::uint32_t& wire) {
  std::uint64_t tag;
  if (!read_varint(r, tag)) return false;
  // With three bits for the wire type, a 32-bit tag leaves 29 bits for the field number, so the
  // casts below lose nothing.
  if (tag > kU32Max) return r.fail(DecodeErrorKind::IncorrectTag);
  number = static_cast<std::uint32_t>(tag >> 3);
  wire = static_cast<std::uint32_t>(tag & 7);
  // Field number 0 is not valid, and wire types 6 and 7 do not exist.
  if (number == 0 || wire > 5) return r.fail(DecodeErrorKind::IncorrectTag);
  return true;
}

// A text or bytes value: its length and where its bytes start.
bool read_span(Reader& r, const std::uint8_t*& data, std::size_t& n) {
  std::uint64_t len;
  if (!read_varint(r, len)) return false;
  // Tested before the bytes that remain, so a length beyond 32 bits is reported as out of range
  // and not as a short input.
  if (len > kU32Max) return r.fail(DecodeErrorKind::LengthOutOfRange);
  // r.end is the end of the message being read, so a value cannot run out of a nested message into
  // its parent. Comparing with the distance left avoids adding an unchecked length to the pointer.
  if (len > static_cast<std::uint64_t>(r.end - r.p)) return r.fail(DecodeErrorKind::UnexpectedEnd);
  data = r.p;
  n = static_cast<std::size_t>(len);
  r.p += n;
  return true;
}

// Passes over n bytes; when out is given they are also combined, low byte first, and a four-byte
// value leaves the upper half zero.
bool skip_fixed(Reader& r, std::size_t n, std::uint64_t* out) {
  if (static_cast<std::size_t>(r.end - r.p) < n) return r.fail(DecodeErrorKind::UnexpectedEnd);
  if (out) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{r.p[i]} << (8 * i);
    *out = v;
  }
  r.p += n;
  return true;
}

// An unknown length-delimited value is not held to 32 bits, only to the
// bytes that are there.
bool read_unknown_span(Reader& r, const std::uint8_t*& data, std::size_t& n) {
  std::uint64_t len;
  if (!read_varint(r, len)) return false;
  if (len > static_cast<std::uint64_t>(r.end - r.p)) return r.fail(DecodeErrorKind::UnexpectedEnd);
  data = r.p;
  n = static_cast<std::size_t>(len);
  r.p += n;
  return true;
}

// Skips a group whose start tag was just read: up to the next end-of-group
// tag of the same level, whatever its number. Groups inside it count
// against the depth limit; the group itself does not. A group still open at
// the end of its message ends there.
bool skip_group(Reader& r) {
  // Counts the open groups, the outer one included. The content is decoded just far enough to find
  // the matching end, and none of it is stored.
  int open = 1;
  const int depth_at_start = r.depth;
  while (r.p < r.end) {
    std::uint32_t number, wire;
    if (!read_tag(r, number, wire)) return false;
    const std::uint8_t* data;
    std::size_t n;
    switch (wire) {
      case 0: {
        std::uint64_t v;
        if (!read_varint(r, v)) return false;
        break;
      }
      case 1:
        if (!skip_fixed(r, 8, nullptr)) return false;
        break;
      case 2:
        if (!read_unknown_span(r, data, n)) return false;
        break;
      case 3:
        if (r.depth >= kDepthLimit) return r.fail(DecodeErrorKind::OverRecursionLimit);
        ++r.depth;
        ++open;
        break;
      case 4:
        // The end of the outer group returns before the decrement below, since that group never
        // raised the depth.
        if (--open == 0) return true;
        --r.depth;
        break;
      case 5:
        if (!skip_fixed(r, 4, nullptr)) return false;
        break;
    }
  }
  // The message ended with inner groups still open, so the depth they took is given back before
  // the parent goes on reading.
  r.depth = depth_at_start;
  return true;
}

// Keeps a field that the table does not match, in order of arrival, so that write_unknown can send
// it out again. Groups are the exception: they are skipped and leave no entry.
bool read_unknown(Reader& r, UnknownFields& unknown, std::uint32_t number, std::uint32_t wire) {
  switch (wire) {
    case 0: {
      std::uint64_t v;
      if (!read_varint(r, v)) return false;
      unknown.push_back(UnknownField{.number = number, .wire_type = WireType::Varint, .value = v});
      return true;
    }
    case 1:
    case 5: {
      std::uint64_t v;
      if (!skip_fixed(r, wire == 1 ? 8 : 4, &v)) return false;
      // The wire type is kept with the value because it decides whether write_unknown sends four
      // bytes or eight.
      unknown.push_back(UnknownField{.number = number, .wire_type = static_cast<WireType>(wire), .value = v});
      return true;
    }
    case 2: {
      const std::uint8_t* data;
      std::size_t n;
      if (!read_unknown_span(r, data, n)) return false;
      unknown.push_back(
          UnknownField{.number = number, .wire_type = WireType::LengthDelimited, .data = Bytes(data, data + n)});
      return true;
    }
    case 3: return skip_group(r);
    // Reached by an end-of-group tag with no group open; read_tag has already refused 6 and 7.
    default: return r.fail(DecodeErrorKind::UnexpectedWireType);
  }
}

bool read_message(const MessageInfo& info, void* record, Reader& r);

// Where a value read for the field goes.
inline void* slot(const FieldInfo& f, void* record) {
  // Call this once per value read, since put and append act on the record. Scalars, text and bytes
  // are therefore checked first, and a refused value never gets a slot.
  switch (f.card) {
    case Card::Singular: return static_cast<char*>(record) + f.offset;
    case Card::Present: return f.put(record);
    case Card::Repeated: return f.append(record);
  }
  return nullptr;
}

bool read_known(const FieldInfo& f, void* record, Reader& r) {
  switch (f.kind) {
    case Kind::Int32:
    case Kind::Uint32:
    case Kind::Int64:
    case Kind::Bool: {
      std::uint64_t v;
      if (!read_varint(r, v)) return false;
      if (f.kind == Kind::Int32) {
        // The range is tested on the signed 64-bit value. A ten-byte -1 passes, while 0xFFFFFFFF
        // in five bytes is 4294967295 and is refused.
        auto s = static_cast<std::int64_t>(v);
        if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max()) {
          return r.fail(DecodeErrorKind::Int32OutOfRange);
        }
        *static_cast<std::int32_t*>(slot(f, record)) = static_cast<std::int32_t>(s);
      } else if (f.kind == Kind::Uint32) {
        if (v > kU32Max) return r.fail(DecodeErrorKind::Uint32OutOfRange);
        *static_cast<std::uint32_t*>(slot(f, record)) = static_cast<std::uint32_t>(v);
      } else if (f.kind == Kind::Int64) {
        *static_cast<std::int64_t*>(slot(f, record)) = static_cast<std::int64_t>(v);
      } else {
        *static_cast<bool*>(slot(f, record)) = v != 0;
      }
      return true;
    }
    case Kind::Text: {
      const std::uint8_t* data;
      std::size_t n;
      if (!read_span(r, data, n)) return false;
      std::string_view text(reinterpret_cast<const char*>(data), n);
      if (!is_valid_utf8(text)) return r.fail(DecodeErrorKind::InvalidUtf8);
      static_cast<std::string*>(slot(f, record))->assign(text);
      return true;
    }
    case Kind::Bytes: {
      const std::uint8_t* data;
      std::size_t n;
      if (!read_span(r, data, n)) return false;
      static_cast<Bytes*>(slot(f, record))->assign(data, data + n);
      return true;
    }
    case Kind::Message: {
      // Tested before the length is read, so at the limit even an empty nested message is refused.
      if (r.depth >= kDepthLimit) return r.fail(DecodeErrorKind::OverRecursionLimit);
      std::uint64_t len;
      if (!read_varint(r, len)) return false;
      // Taken after the length varint, because len counts from there.
      auto pos = static_cast<std::uint64_t>(r.p - r.begin);
      // Without this test the sum below could wrap: at position 10 a length of 2^64 - 5 would add
      // up to 5 and look as if it fitted.
      if (len > std::numeric_limits<std::uint64_t>::max() - pos) return r.fail(DecodeErrorKind::LimitOverflow);
      if (pos + len > static_cast<std::uint64_t>(r.end - r.begin)) {
        return r.fail(DecodeErrorKind::LimitGreaterThanCurrent);
      }
      // A fresh record: a later occurrence replaces an earlier one whole.
      void* nested = slot(f, record);
      // The end is narrowed to the nested message, so that reads inside it stop there, and put
      // back afterwards. A failure returns without restoring end or depth, because any fault ends
      // the whole read.
      const std::uint8_t* outer_end = r.end;
      r.end = r.p + len;
      ++r.depth;
      if (!read_message(*f.nested, nested, r)) return false;
      --r.depth;
      r.end = outer_end;
      return true;
    }
  }
  return false;
}

bool read_message(const MessageInfo& info, void* record, Reader& r) {
  // Reads never move p beyond end, so the loop stops exactly at the end of the message. An empty
  // message is valid and leaves the record as it was.
  while (r.p < r.end) {
    std::uint32_t number, wire;
    if (!read_tag(r, number, wire)) return false;
    const FieldInfo* f = info.find(number);
    // A known number with another wire type is no error; the field is kept as unknown. A repeated
    // int32 sent packed, with wire type 2, ends up there too.
    if (f && wire == wire_of(f->kind)) {
      if (!read_known(*f, record, r)) return false;
    } else if (!read_unknown(r, *info.unknown(record), number, wire)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The order matters: measure, check the limit, allocate, write. The write pass checks no bounds
// and relies on the sizes that the first pass cached.
Result<Bytes> write_record(const MessageInfo& info, const void* record, std::uint64_t max_message_size) {
  Measure m{.max = max_message_size};
  std::uint64_t size = measure_message(info, record, m);
  // Has to come before the write, since a cached size is cut to 32 bits and would give a false
  // length prefix.
  if (m.too_big) return fail("message too large to encode: its size does not fit in 32 bits");
  Bytes out(static_cast<std::size_t>(size));
  // Only the assert uses the end pointer, and a build with NDEBUG drops the assert.
  [[maybe_unused]] std::uint8_t* end = write_message(info, record, out.data());
  assert(end == out.data() + out.size());
  return out;
}

// A shorter way for a record that is just a one-of. It writes the held member and the unknown
// fields without looking at plain fields, and treats the member as a nested message, so it suits
// only tables of that shape. With nothing held, the general path takes over.
Result<Bytes> write_one_of_record(const MessageInfo& info, const void* record, std::uint64_t max_message_size) {
  const std::size_t held = info.one_of_index(record);
  if (held == 0) return write_record(info, record, max_message_size);
  const FieldInfo& f = info.fields[info.one_of_begin + held - 1];
  const void* value = f.get(record);
  Measure m{.max = max_message_size};
  std::uint64_t inner = measure_message(*f.nested, value, m);
  const UnknownFields& unknown = *info.cunknown(record);
  // The outer size is put together by hand: tag, length prefix, body, unknown fields. A 200-byte
  // member with a one-byte tag takes 1 + 2 + 200 = 203 bytes.
  std::uint64_t size = f.tag_size + varint_size(inner) + inner + (unknown.empty() ? 0 : unknown_size(unknown));
  // The flag covers the member and what it nests; the outer message adds a tag, a prefix and
  // unknown fields, so it needs its own comparison.
  if (m.too_big || size > max_message_size)
    return fail("message too large to encode: its size does not fit in 32 bits");
  info.cached(record)->value = static_cast<std::uint32_t>(size);
  Bytes out(static_cast<std::size_t>(size));
  // The length prefix comes from the member's cache, which the measure_message call above has
  // filled.
  std::uint8_t* p = write_value<Kind::Message>(f, value, out.data());
  if (!unknown.empty()) p = write_unknown(unknown, p);
  assert(p == out.data() + out.size());
  return out;
}

// Fields are stored as they are read and nothing is cleared first. After an error the record may
// hold whatever came before the fault, so a caller should not use it then.
std::expected<void, DecodeError> read_record(const MessageInfo& info, void* record,
                                             std::span<const std::uint8_t> input) {
  Reader r{.begin = input.data(), .p = input.data(), .end = input.data() + input.size()};
  if (!read_message(info, record, r)) return std::unexpected(DecodeError{r.error});
  return {};
}

}  // namespace detail
}  // namespace zvk_common::envelope
