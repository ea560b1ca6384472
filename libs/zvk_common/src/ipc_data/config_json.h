/*
 * Reads the configuration records through templates over a source S, so the same code serves JSON
 * text and an already built value tree, and declares the matching writers. read_config_pair opens
 * a two-element tuple and hands its halves to read_config and read_config2, which give
 * read_lenient_record a callback that reads one member by index. That index links the name lists,
 * the switch cases and the array form, so their orders must agree. A source is consumed as it is
 * read, so each value has to be read or skipped before the next key or element is asked for.
 */
#pragma once
// Internal to the codec: the JSON form of Config, Config2 and Socks5Server.
//
// These records are read leniently, unlike every other record of Data: an
// object (members in any order, other names skipped, a repeated member
// refused) or an array of the members in declaration order (shorter arrays
// leave the rest at their defaults); no member is required. Every member but
// `trusted_devices_v2` and `socks` is tolerant: a value that does not fit,
// however deeply it nests, is passed over whole and the member keeps its
// default, so a pair from any writer that keeps to the shapes reads back.

#include <string>

#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/ipc_data/source.h"

namespace zvk_common::ipc_data::detail {

// Shared by write_toml_value and read_toml_value, so both sides change together. As the first key
// of an object it marks a date-time, so it is reserved in that place.
inline constexpr const char* kTomlDateTimeKey = "$__toml_private_datetime";

// A TOML date, time or date-time in TOML notation (local date, local time,
// local or offset date-time), with the ranges of its fields checked.
bool is_toml_datetime(std::string_view text);

// Builds a map from a JSON object, with `read_value` consuming each member's value. One value that
// fails ends the read with its error, and the entries gathered so far are lost.
template <class S, class Map, class F>
Result<Map> read_map(S& s, F&& read_value) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Object) return std::unexpected(invalid_type(s, "a map"));
  ZVK_TRY(s.begin_object());
  Map out;
  bool first = true;
  while (true) {
    ZVK_TRY_ASSIGN(key, s.next_key(first));
    if (!key) return out;
    // The key is copied before the value is read, because reading moves the source on and the name
    // is needed afterwards.
    std::string name(*key);
    ZVK_TRY_ASSIGN(v, read_value(s));
    out.insert_or_assign(std::move(name), std::move(v));  // a repeated key keeps the last value
  }
}

template <class S>
Result<std::unordered_map<std::string, std::string>> read_string_map(S& s) {
  // A value that is not text fails the whole map, so {"a":null} gives an error here; read_config2
  // turns that into default options.
  return read_map<S, std::unordered_map<std::string, std::string>>(
      s, [](auto& x) { return read_text(x); });
}

template <class S>
Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> read_bytes_pair(S& s) {
  // Exactly two byte arrays: [[1,2],[3]] gives {1,2} and {3}, while one or three elements are an
  // error.
  Tuple t{2, "a tuple of size 2"};
  ZVK_TRY(tuple_begin(s, t));
  ZVK_TRY(tuple_element(s, t, 0));
  ZVK_TRY_ASSIGN(a, read_bytes(s));
  ZVK_TRY(tuple_element(s, t, 1));
  ZVK_TRY_ASSIGN(b, read_bytes(s));
  ZVK_TRY(tuple_end(s, t));
  return std::pair{std::move(a), std::move(b)};
}

// Object or array of members; `member(src, index)` reads one member.
template <class S, std::size_t N, class F>
Result<void> read_lenient_record(S& s, const std::array<std::string_view, N>& names,
                                 std::string_view record, F&& member) {
  // The kind of the value selects the array or the object form; other kinds, null included, are a
  // type error.
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k == Kind::Array) {
    ZVK_TRY(s.begin_array());
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      ZVK_TRY_ASSIGN(more, s.next_element(first));
      if (!more) return {};
      // Reached only when an element exists past the last member: with the three socks members, a
      // fourth element arrives at i = 3 and is refused.
      if (i == N)
        return std::unexpected(s.place(s.extra_element(
            N, fmt::format("struct {} with {} elements", record, N))));
      ZVK_TRY(member(s, i));
    }
  }
  if (k != Kind::Object) return std::unexpected(invalid_type(s, fmt::format("struct {}", record)));
  ZVK_TRY(s.begin_object());
  // One bit for each member, so a record can have at most 32 names.
  std::uint32_t seen = 0;
  bool first = true;
  while (true) {
    ZVK_TRY_ASSIGN(key, s.next_key(first));
    if (!key) return {};
    auto idx = find_name(names, *key);
    if (!idx) {
      // The value of an unknown name has to be consumed too, or the next key could not be read.
      // Unknown names are not tracked, so they may repeat.
      ZVK_TRY(s.skip());
      continue;
    }
    if (seen & (1u << *idx))
      return std::unexpected(s.place(Error{
          ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", names[*idx]), 0, 0}));
    // Marked by name, whatever becomes of the value: in {"id":[1],"id":2} the first value is
    // passed over, yet the second `id` is still a duplicate.
    seen |= 1u << *idx;
    ZVK_TRY(member(s, *idx));
  }
}

// `out` is assigned only after the read has succeeded, so a value of another type leaves it
// untouched. Malformed JSON still fails the read.
template <class S, class T>
Result<void> tolerant_text(S& s, T& out) {
  return read_tolerant(s, [&](auto& x) -> Result<void> {
    ZVK_TRY_ASSIGN(v, read_text(x));
    out = std::move(v);
    return {};
  });
}

// A number outside 32 bits is a misfit like any other: 4294967296 leaves `out` as it was.
template <class S>
Result<void> tolerant_i32(S& s, std::int32_t& out) {
  return read_tolerant(s, [&](auto& x) -> Result<void> {
    ZVK_TRY_ASSIGN(v, read_int<std::int32_t>(x, "i32"));
    out = v;
    return {};
  });
}

// The positions are the indices used in read_socks5_server and the element order of the array
// form.
inline constexpr std::array<std::string_view, 3> kSocksMembers = {"proxy", "username", "password"};

template <class S>
Result<config::Socks5Server> read_socks5_server(S& s) {
  // Starts from defaults, so {} gives a present server with empty texts, which differs from null.
  config::Socks5Server out;
  ZVK_TRY(read_lenient_record(s, kSocksMembers, "Socks5Server", [&](auto& x, std::size_t i) {
    switch (i) {
      case 0:
        return tolerant_text(x, out.proxy);
      case 1:
        return tolerant_text(x, out.username);
      default:
        return tolerant_text(x, out.password);
    }
  }));
  return out;
}

// null for absent, else a Socks5Server.
template <class S>
Result<std::optional<config::Socks5Server>> read_opt_socks(S& s) {
  // Only the members inside are tolerant. A `socks` value that is neither null, object nor array,
  // such as "x", fails the whole record.
  return read_optional(s, [](auto& x) { return read_socks5_server(x); });
}

// The last name is served by the `default` case in read_config, so a name added here needs a case
// of its own or its value would be read as keys_confirmed.
inline constexpr std::array<std::string_view, 7> kConfigMembers = {
    "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"};

template <class S>
Result<config::Config> read_config(S& s) {
  config::Config c;
  ZVK_TRY(read_lenient_record(s, kConfigMembers, "Config", [&](auto& x, std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return tolerant_text(x, c.id);
      case 1:
        return tolerant_text(x, c.enc_id);
      case 2:
        return tolerant_text(x, c.password);
      case 3:
        return tolerant_text(x, c.salt);
      case 4:
        return read_tolerant(x, [&](auto& y) -> Result<void> {
          // Both halves are read before either is stored, so a faulty second array cannot leave a
          // secret key without its public key.
          ZVK_TRY_ASSIGN(p, read_bytes_pair(y));
          c.key_pair.secret_key = std::move(p.first);
          c.key_pair.public_key = std::move(p.second);
          return {};
        });
      case 5:
        return read_tolerant(x, [&](auto& y) -> Result<void> {
          ZVK_TRY_ASSIGN(b, read_flag(y));
          c.key_confirmed = b;
          return {};
        });
      default:
        return read_tolerant(x, [&](auto& y) -> Result<void> {
          using Map = std::unordered_map<std::string, bool>;
          // The extra parentheses keep the commas of the template arguments from splitting the
          // macro's arguments. The map is built apart, so {"a":true,"b":"x"} leaves keys_confirmed
          // at its default, without "a".
          ZVK_TRY_ASSIGN(m, (read_map<std::remove_reference_t<decltype(y)>, Map>(
                                y, [](auto& z) { return read_flag(z); })));
          c.keys_confirmed = std::move(m);
          return {};
        });
    }
  }));
  return c;
}

// A TOML value from its JSON form; no leniency: a misfit fails the read.
template <class S>
Result<config::TomlValue> read_toml_value(S& s) {
  // Recurses for array elements and table members; an error at any depth ends the whole read.
  ZVK_TRY_ASSIGN(k, s.kind());
  switch (k) {
    case Kind::String: {
      ZVK_TRY_ASSIGN(v, s.string());
      return config::TomlValue{std::string(v)};
    }
    case Kind::Bool: {
      ZVK_TRY_ASSIGN(v, s.boolean());
      return config::TomlValue{v};
    }
    case Kind::Number: {
      ZVK_TRY_ASSIGN(n, s.number());
      switch (n.cls) {
        case Number::Class::Unsigned:
          // TOML integers are signed 64-bit, so 9223372036854775808, one above INT64_MAX, is
          // refused instead of wrapping to a negative number.
          if (n.u > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(s.place(Error{
                ErrorKind::InvalidValue,
                fmt::format("invalid value: {}, expected a TOML integer", json::describe_number(n)),
                0, 0}));
          return config::TomlValue{static_cast<std::int64_t>(n.u)};
        case Number::Class::Signed:
          return config::TomlValue{n.i};
        case Number::Class::Float:
          // Leaves the inner switch only, to reach the return of the double below.
          break;
      }
      return config::TomlValue{n.f};
    }
    case Kind::Array: {
      ZVK_TRY(s.begin_array());
      config::TomlValue::Array arr;
      bool first = true;
      while (true) {
        ZVK_TRY_ASSIGN(more, s.next_element(first));
        if (!more) break;
        ZVK_TRY_ASSIGN(e, read_toml_value(s));
        arr.push_back(std::move(e));
      }
      return config::TomlValue{std::move(arr)};
    }
    case Kind::Object: {
      ZVK_TRY(s.begin_object());
      config::TomlValue::Table table;
      bool first = true;
      ZVK_TRY_ASSIGN(key, s.next_key(first));
      // Only the first key is compared, so the marker later in an object is an ordinary table key.
      if (key && *key == kTomlDateTimeKey) {
        ZVK_TRY_ASSIGN(tk, s.kind());
        if (tk != Kind::String) return std::unexpected(invalid_type(s, "a TOML date-time text"));
        ZVK_TRY_ASSIGN(text, s.string());
        if (!is_toml_datetime(text))
          return std::unexpected(s.place(Error{
              ErrorKind::InvalidValue,
              fmt::format("invalid value: `{}`, expected a TOML date-time", text), 0, 0}));
        config::TomlValue dt{config::TomlValue::DateTime{std::string(text)}};
        // Asking for another key also consumes the end of the object, which the caller relies on
        // to continue after it.
        ZVK_TRY_ASSIGN(more, s.next_key(first));
        if (more)
          return std::unexpected(s.place(Error{
              ErrorKind::InvalidValue, "a TOML date-time has a single member", 0, 0}));
        return dt;
      }
      while (key) {
        std::string name(*key);
        // Stricter than read_map, where the last value wins: {"a":1,"a":2} is an error here.
        if (table.contains(name))
          return std::unexpected(s.place(
              Error{ErrorKind::DuplicateField, fmt::format("duplicate key `{}`", name), 0, 0}));
        ZVK_TRY_ASSIGN(v, read_toml_value(s));
        table.emplace(std::move(name), std::move(v));
        ZVK_TRY_ASSIGN(next, s.next_key(first));
        key = next;
      }
      return config::TomlValue{std::move(table)};
    }
    case Kind::Null:
      // Null has no TOML counterpart, so [1,null] fails. A null in place of the whole value is
      // handled earlier, by read_optional in read_config2.
      break;
  }
  return std::unexpected(invalid_type(s, "a TOML value"));
}

// Indices 5 and 6 are the strict members. As with Config, the last name falls to the `default`
// case.
inline constexpr std::array<std::string_view, 8> kConfig2Members = {
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices",
    "trusted_devices_v2", "socks", "options"};

template <class S>
Result<config::Config2> read_config2(S& s) {
  config::Config2 c;
  ZVK_TRY(read_lenient_record(s, kConfig2Members, "Config2", [&](auto& x, std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return tolerant_text(x, c.rendezvous_server);
      case 1:
        return tolerant_i32(x, c.nat_type);
      case 2:
        return tolerant_i32(x, c.serial);
      case 3:
        return tolerant_text(x, c.unlock_pin);
      case 4:
        return tolerant_text(x, c.trusted_devices);
      case 5: {
        // Not wrapped in read_tolerant, so a misfit inside the value fails the whole Config2.
        ZVK_TRY_ASSIGN(v, read_optional(x, [](auto& y) { return read_toml_value(y); }));
        c.trusted_devices_v2 = std::move(v);
        return {};
      }
      case 6: {
        ZVK_TRY_ASSIGN(v, read_opt_socks(x));
        c.socks = std::move(v);
        return {};
      }
      default:
        return read_tolerant(x, [&](auto& y) -> Result<void> {
          ZVK_TRY_ASSIGN(m, read_string_map(y));
          c.options = std::move(m);
          return {};
        });
    }
  }));
  return c;
}

// The payload of Data::SyncConfig without its null case: [Config, Config2].
template <class S>
Result<std::pair<config::Config, config::Config2>> read_config_pair(S& s) {
  // Both elements are required and a third is refused. Neither may be null, since a record has to
  // be an object or an array.
  Tuple t{2, "a tuple of size 2"};
  ZVK_TRY(tuple_begin(s, t));
  ZVK_TRY(tuple_element(s, t, 0));
  ZVK_TRY_ASSIGN(a, read_config(s));
  ZVK_TRY(tuple_element(s, t, 1));
  ZVK_TRY_ASSIGN(b, read_config2(s));
  ZVK_TRY(tuple_end(s, t));
  return std::pair{std::move(a), std::move(b)};
}

// Writers.
void write_socks5_server(std::string& out, const config::Socks5Server& s);
// The writers append to `out` and do not clear it, so a caller can build a larger message around
// them.
void write_config(std::string& out, const config::Config& c);
void write_config2(std::string& out, const config::Config2& c);
// The same with other trust fields in place of the record's own.
void write_config2_with_trust_fields(std::string& out, const config::Config2& c, const std::string& trusted_devices,
                                     const std::optional<config::TomlValue>& trusted_devices_v2);
// Has to stay the inverse of read_toml_value: integer, double and date-time each need a text form
// that leads back to the same alternative.
void write_toml_value(std::string& out, const config::TomlValue& v);

}  // namespace zvk_common::ipc_data::detail
