#pragma once
// What every envelope record carries besides its fields, and the decode
// error. A decode error is one of a few kinds, each with a fixed text.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zvk_common::envelope {

using Bytes = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// A field the reader did not know, kept to be written back as it came:
// `value` holds a varint or fixed-width value, `data` a length-delimited one.
struct UnknownField {
  std::uint32_t number = 0;
  WireType wire_type = WireType::Varint;
  std::uint64_t value = 0;
  Bytes data;
  bool operator==(const UnknownField&) const = default;
};

// In arrival order; written back in the same order.
using UnknownFields = std::vector<UnknownField>;

// The size of a record's encoding as the last write measured it. It says
// nothing about the record's value, so two records compare equal whatever
// their cached sizes are.
struct CachedSize {
  mutable std::uint32_t value = 0;
  bool operator==(const CachedSize&) const { return true; }
};

enum class DecodeErrorKind : std::uint8_t {
  IncorrectTag,             // field number 0, wire type 6 or 7, a tag above 32 bits
  UnexpectedWireType,       // an end-of-group tag outside a group
  OverRecursionLimit,       // nested messages, or groups inside a skipped group, too deep
  LimitOverflow,            // a nested message's end does not fit in 64 bits
  LimitGreaterThanCurrent,  // a nested message ends past its enclosing message or the frame
  MalformedVarint,          // longer than 10 bytes, or beyond 64 bits
  Int32OutOfRange,
  Uint32OutOfRange,
  LengthOutOfRange,  // a text or bytes length above 32 bits
  UnexpectedEnd,     // a value runs past its enclosing message or the frame
  InvalidUtf8,       // a text field that is not UTF-8
};

std::string_view decode_error_text(DecodeErrorKind kind);

struct DecodeError {
  DecodeErrorKind kind;
  std::string_view text() const { return decode_error_text(kind); }
  bool operator==(const DecodeError&) const = default;
};

}  // namespace zvk_common::envelope
