// A line-at-a-time front end of the envelope codec, for tests that hold it
// against an independent Protocol Buffers implementation.
//
//   decode <hex>   ->  the envelope as one JSON line, or "error: <kind text>"
//   encode <json>  ->  the encoding as hex, or "error: <text>"
//
// JSON: {"<variant message>": {...}, "unknown": [...]}. A message lists its
// fields in write order under their names: scalars only when not zero, false
// or empty, nested messages and one-of members whenever set, repeated fields
// when not empty; bytes as lower-case hex; kept unknown fields last, as
// {"field": n, "wire": w, "value": v} or, for wire type 2, "data": "<hex>".
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/envelope/tables.h"

namespace {

using namespace zvk_common::envelope;
using namespace zvk_common::envelope::detail;
using Json = nlohmann::ordered_json;

// Writes two digits for each byte, high nibble first, so 0x0a becomes "0a" and its leading zero is
// kept. Empty bytes give an empty string.
std::string to_hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Rejects odd lengths before the loop, so s[i + 1] is in range for each i. Upper-case digits are
// taken too, though to_hex writes lower case only. An empty string gives empty bytes.
Bytes from_hex(const std::string& s) {
  if (s.size() % 2) throw std::runtime_error("odd hex length");
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  Bytes out;
  // The shift binds tighter than the bitwise or: for "2f" this is 2 << 4 | 15, which is 47.
  for (std::size_t i = 0; i < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return out;
}

// Declared ahead because value_json and message_json call each other, one level of nesting at a
// time.
Json message_json(const MessageInfo& info, const void* record);

// f.kind alone decides the cast, so v must point at a value of exactly that C++ type. For a
// repeated field v is one element, not the whole list.
Json value_json(const FieldInfo& f, const void* v) {
  switch (f.kind) {
    case Kind::Int32: return *static_cast<const std::int32_t*>(v);
    case Kind::Uint32: return *static_cast<const std::uint32_t*>(v);
    case Kind::Int64: return *static_cast<const std::int64_t*>(v);
    case Kind::Bool: return *static_cast<const bool*>(v);
    case Kind::Text: return *static_cast<const std::string*>(v);
    case Kind::Bytes: return to_hex(*static_cast<const Bytes*>(v));
    case Kind::Message: return message_json(*f.nested, v);
  }
  return nullptr;
}

// Asked only for Card::Singular fields. A nested message never counts as default, so one that is
// set but has no fields to show still prints as {}.
bool is_default(const FieldInfo& f, const void* v) {
  switch (f.kind) {
    case Kind::Int32: return *static_cast<const std::int32_t*>(v) == 0;
    case Kind::Uint32: return *static_cast<const std::uint32_t*>(v) == 0;
    case Kind::Int64: return *static_cast<const std::int64_t*>(v) == 0;
    case Kind::Bool: return !*static_cast<const bool*>(v);
    case Kind::Text: return static_cast<const std::string*>(v)->empty();
    case Kind::Bytes: return static_cast<const Bytes*>(v)->empty();
    case Kind::Message: return false;
  }
  return false;
}

// Follows the order of info.fields, and ordered_json keeps insertion order, so the table settles
// the order of the keys in the line.
Json message_json(const MessageInfo& info, const void* record) {
  Json out = Json::object();
  for (const FieldInfo& f : info.fields) {
    if (f.card == Card::Repeated) {
      std::size_t n = f.count(record);
      if (n == 0) continue;
      Json list = Json::array();
      const char* element = static_cast<const char*>(f.data(record));
      // The element type is known only through the table, so the list is walked as raw bytes:
      // element i lies i * f.stride bytes after f.data(record).
      for (std::size_t i = 0; i < n; ++i, element += f.stride) list.push_back(value_json(f, element));
      out[f.name] = std::move(list);
      continue;
    }
    const void* v = f.get(record);
    // A null pointer means not set. The default test covers singular fields alone: a one-of bool
    // that is set to false still prints, while a singular false is left out.
    if (!v || (f.card == Card::Singular && is_default(f, v))) continue;
    out[f.name] = value_json(f, v);
  }
  const UnknownFields& unknown = *info.cunknown(record);
  if (!unknown.empty()) {
    Json list = Json::array();
    for (const auto& u : unknown) {
      Json item = {{"field", u.number}, {"wire", static_cast<int>(u.wire_type)}};
      if (u.wire_type == WireType::LengthDelimited)
        item["data"] = to_hex(u.data);
      else
        item["value"] = u.value;
      list.push_back(std::move(item));
    }
    out["unknown"] = std::move(list);
  }
  return out;
}

// Declared ahead for the same mutual recursion on the reading side, through read_value.
void read_message_json(const MessageInfo& info, void* record, const Json& j);

// The mirror of value_json: writes through v in the type that f.kind names. A JSON value of the
// wrong type makes get throw, and run turns that into an error line.
void read_value(const FieldInfo& f, void* v, const Json& j) {
  switch (f.kind) {
    case Kind::Int32: *static_cast<std::int32_t*>(v) = j.get<std::int32_t>(); break;
    case Kind::Uint32: *static_cast<std::uint32_t*>(v) = j.get<std::uint32_t>(); break;
    case Kind::Int64: *static_cast<std::int64_t*>(v) = j.get<std::int64_t>(); break;
    case Kind::Bool: *static_cast<bool*>(v) = j.get<bool>(); break;
    case Kind::Text: *static_cast<std::string*>(v) = j.get<std::string>(); break;
    case Kind::Bytes: *static_cast<Bytes*>(v) = from_hex(j.get<std::string>()); break;
    case Kind::Message: read_message_json(*f.nested, v, j); break;
  }
}

// Walks the keys of the JSON rather than the table, so a field that is absent keeps the value the
// record already had. The key "unknown" is taken before the field lookup.
void read_message_json(const MessageInfo& info, void* record, const Json& j) {
  if (!j.is_object()) throw std::runtime_error(std::string(info.name) + " is not an object");
  for (const auto& [key, value] : j.items()) {
    if (key == "unknown") {
      for (const auto& u : value) {
        // at() throws when a key is missing, so an entry without "field" or "wire" is an error,
        // not a zero.
        UnknownField field{.number = u.at("field").get<std::uint32_t>(),
                           .wire_type = static_cast<WireType>(u.at("wire").get<int>())};
        switch (field.wire_type) {
          case WireType::Varint:
          case WireType::Fixed64:
          case WireType::Fixed32: field.value = u.at("value").get<std::uint64_t>(); break;
          case WireType::LengthDelimited: field.data = from_hex(u.at("data").get<std::string>()); break;
          // The cast from int accepts numbers outside the handled wire types, and they end here
          // along with the two group types.
          default: throw std::runtime_error("groups are never kept");
        }
        info.unknown(record)->push_back(std::move(field));
      }
      continue;
    }
    const FieldInfo* f = nullptr;
    for (const FieldInfo& candidate : info.fields) {
      if (key == candidate.name) f = &candidate;
    }
    // Reached when no field of the table bears the key. A misspelt name thus fails loudly instead
    // of vanishing from the encoding.
    if (!f) throw std::runtime_error(std::string(info.name) + " has no field " + key);
    if (f->card == Card::Repeated) {
      // append makes room for one more element and read_value fills it, so an empty array adds
      // nothing.
      for (const auto& element : value) read_value(*f, f->append(record), element);
    } else {
      read_value(*f, f->put(record), value);
    }
  }
}

// Turns each std::exception into an error line, so bad input costs one reply and the loop in main
// goes on with the next line.
std::string run(const std::string& line) {
  auto space = line.find(' ');
  std::string command = line.substr(0, space);
  // Without a space the whole line is the command and the argument is empty.
  std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  try {
    if (command == "decode") {
      auto envelope = parse_server_envelope(from_hex(arg));
      if (!envelope) return "error: " + std::string(envelope.error().text());
      // dump() without an indent stays on one line, since line breaks inside strings are escaped.
      // Text that is not valid UTF-8 makes it throw, which ends as an error line too.
      return message_json(message_info<ServerEnvelope>, &*envelope).dump();
    }
    if (command == "encode") {
      ServerEnvelope envelope;
      read_message_json(message_info<ServerEnvelope>, &envelope, Json::parse(arg));
      auto bytes = write_server_envelope(envelope);
      if (!bytes) return "error: " + bytes.error().text();
      return to_hex(*bytes);
    }
    return "error: unknown command " + command;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(line) << '\n';
  return 0;
}
