/*
 * Appends the JSON text of the configuration records to a caller's string, and checks TOML
 * date-time texts for the readers in the header. The writers place braces, names and commas by
 * hand and leave the escaping of strings and the form of numbers to the json helpers. Both ways of
 * writing a Config2 end in one function, so its layout exists once. The TOML writer calls itself
 * for nested values, and the text check is built from small parsers that each take one part of a
 * date-time.
 */
#include "libs/zvk_common/src/ipc_data/config_json.h"

#include "libs/zvk_common/src/json/writer.h"

namespace zvk_common::ipc_data::detail {

namespace {

// Reads exactly `n` decimal digits starting at `at`; signs and spaces fail. After a false return
// `value` may be unset or hold a partial number, so callers use it only after success. The callers
// ask for at most four digits, so the sum cannot overflow an int.
bool digits(std::string_view t, std::size_t at, std::size_t n, int& value) {
  if (at + n > t.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    value = value * 10 + (t[i] - '0');
  }
  return true;
}

// 2000 is a leap year because 400 divides it; 1900 is not, since 100 divides it and 400 does not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DD at the start of `t`.
bool full_date(std::string_view t) {
  int y, m, d;
  // The length test comes first because the checks after it index t[4] and t[7] directly. Text
  // beyond the tenth character is left to the caller.
  if (t.size() < 10 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, m) || t[7] != '-' ||
      !digits(t, 8, 2, d))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it is used as an index into kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  // "1979-02-30" gets max 28 and is refused; "2000-02-29" gets 29 and passes.
  int max = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  return d <= max;
}

// HH:MM:SS[.fraction]; the length read goes to `used`.
bool partial_time(std::string_view t, std::size_t& used) {
  int h, m, s;
  // The size test guards the direct reads of t[2] and t[5]; `digits` checks its own bounds.
  if (!digits(t, 0, 2, h) || t.size() < 8 || t[2] != ':' || !digits(t, 3, 2, m) || t[5] != ':' ||
      !digits(t, 6, 2, s))
    return false;
  // No leap second: the record files are read back by a TOML reader that
  // refuses one, and a stored date-time must read back.
  if (h > 23 || m > 59 || s > 59) return false;
  used = 8;
  if (used < t.size() && t[used] == '.') {
    std::size_t k = used + 1;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
    // A dot needs at least one digit after it: "07:32:00." leaves k at 9, which is used + 1, and
    // fails.
    if (k == used + 1) return false;
    used = k;
  }
  return true;
}

// Z in either case, or a sign with two-digit hours and minutes. "+05:30" has the six characters
// required; "+5:30" has five and fails before any character is indexed.
bool time_offset(std::string_view t) {
  if (t == "Z" || t == "z") return true;
  int h, m;
  return t.size() == 6 && (t[0] == '+' || t[0] == '-') && digits(t, 1, 2, h) && t[3] == ':' &&
         digits(t, 4, 2, m) && h <= 23 && m <= 59;
}

// Looks one level into an array: [{}] counts as holding a table, while [[{}]] does not, because
// its only direct element is an array.
bool holds_table(const config::TomlValue& v) {
  if (std::holds_alternative<config::TomlValue::Table>(v.value)) return true;
  if (auto* arr = std::get_if<config::TomlValue::Array>(&v.value)) {
    for (const auto& e : *arr)
      if (std::holds_alternative<config::TomlValue::Table>(e.value)) return true;
  }
  return false;
}

// Bytes go out as a JSON array of numbers, so {1, 2} becomes [1,2] and an empty span becomes [].
void write_bytes(std::string& out, std::span<const std::uint8_t> b) {
  out.push_back('[');
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(',');
    json::append_u64(out, b[i]);
  }
  out.push_back(']');
}

}  // namespace

bool is_toml_datetime(std::string_view t) {
  std::size_t used = 0;
  // A text that does not start with a valid date falls through to the local-time check at the end.
  if (t.size() >= 10 && full_date(t)) {
    if (t.size() == 10) return true;  // local date
    char delim = t[10];
    if (delim != 'T' && delim != 't' && delim != ' ') return false;
    std::string_view rest = t.substr(11);
    if (!partial_time(rest, used)) return false;
    rest = rest.substr(used);
    // An offset is accepted only here, after both a date and a time.
    return rest.empty() || time_offset(rest);
  }
  // The whole text must be consumed: "07:32:00Z" stops at 8 of 9 characters and is refused.
  return partial_time(t, used) && used == t.size();  // local time
}

void write_socks5_server(std::string& out, const config::Socks5Server& s) {
  out += "{\"proxy\":";
  json::append_string(out, s.proxy);
  out += ",\"username\":";
  json::append_string(out, s.username);
  out += ",\"password\":";
  json::append_string(out, s.password);
  out.push_back('}');
}

void write_config(std::string& out, const config::Config& c) {
  out.push_back('{');
  // An empty id is left out together with its comma, which is why enc_id is written without a
  // leading one.
  if (!c.id.empty()) {
    out += "\"id\":";
    json::append_string(out, c.id);
    out.push_back(',');
  }
  out += "\"enc_id\":";
  json::append_string(out, c.enc_id);
  out += ",\"password\":";
  json::append_string(out, c.password);
  out += ",\"salt\":";
  json::append_string(out, c.salt);
  out += ",\"key_pair\":[";
  // The secret key comes first; read_config takes the two arrays back in this order.
  write_bytes(out, c.key_pair.secret_key);
  out.push_back(',');
  write_bytes(out, c.key_pair.public_key);
  out += "],\"key_confirmed\":";
  json::append_bool(out, c.key_confirmed);
  out += ",\"keys_confirmed\":{";
  bool first = true;
  for (const auto& [k, v] : c.keys_confirmed) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, k);
    out.push_back(':');
    json::append_bool(out, v);
  }
  out += "}}";
}

void write_config2(std::string& out, const config::Config2& c) {
  write_config2_with_trust_fields(out, c, c.trusted_devices, c.trusted_devices_v2);
}

// The trust fields come only from the parameters; those inside `c` are ignored here.
void write_config2_with_trust_fields(std::string& out, const config::Config2& c, const std::string& trusted_devices,
                                     const std::optional<config::TomlValue>& trusted_devices_v2) {
  out += "{\"rendezvous_server\":";
  json::append_string(out, c.rendezvous_server);
  out += ",\"nat_type\":";
  json::append_i64(out, c.nat_type);
  out += ",\"serial\":";
  json::append_i64(out, c.serial);
  out += ",\"unlock_pin\":";
  json::append_string(out, c.unlock_pin);
  // Both trust fields are dropped when they have nothing to say, whereas an absent `socks` is
  // still written, as null.
  if (!trusted_devices.empty()) {
    out += ",\"trusted_devices\":";
    json::append_string(out, trusted_devices);
  }
  if (trusted_devices_v2) {
    out += ",\"trusted_devices_v2\":";
    write_toml_value(out, *trusted_devices_v2);
  }
  out += ",\"socks\":";
  if (c.socks) {
    write_socks5_server(out, *c.socks);
  } else {
    json::append_null(out);
  }
  out += ",\"options\":{";
  bool first = true;
  for (const auto& [k, v] : c.options) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, k);
    out.push_back(':');
    json::append_string(out, v);
  }
  out += "}}";
}

void write_toml_value(std::string& out, const config::TomlValue& v) {
  using config::TomlValue;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::append_string(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          json::append_i64(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          // A whole double must keep its fraction in the text, as 2.0 does, or it would read back
          // as an integer.
          json::append_f64(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          json::append_bool(out, x);
        } else if constexpr (std::is_same_v<T, TomlValue::DateTime>) {
          // The one-member object lets the reader tell a date-time from a plain string with the
          // same characters.
          out += "{\"";
          out += kTomlDateTimeKey;
          out += "\":";
          json::append_string(out, x.text);
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, TomlValue::Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            write_toml_value(out, x[i]);
          }
          out.push_back(']');
        } else {
          // Plain values first, then arrays that hold a table, then tables;
          // each group in key order (the map is ordered).
          out.push_back('{');
          bool first = true;
          // Walks the whole map once per group. `first` is shared by the three passes, so a comma
          // is left out only before the first member written, whichever group it belongs to.
          auto group = [&](int which) {
            for (const auto& [k, e] : x) {
              int g = !holds_table(e) ? 0
                      : std::holds_alternative<TomlValue::Table>(e.value) ? 2
                                                                          : 1;
              if (g != which) continue;
              if (!first) out.push_back(',');
              first = false;
              json::append_string(out, k);
              out.push_back(':');
              write_toml_value(out, e);
            }
          };
          group(0);
          group(1);
          group(2);
          out.push_back('}');
        }
      },
      v.value);
}

}  // namespace zvk_common::ipc_data::detail
