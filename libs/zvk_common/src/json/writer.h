#pragma once
// Our compact JSON writer: no whitespace between tokens, members in the order
// the caller writes them. Strings escape the quotation mark, the backslash,
// \b \f \n \r \t, and every other character below U+0020 as \u00xx (lower-case
// hex); everything else, "/" and non-ASCII included, stays as it is. Floats
// are written in the shortest form that reads back as the same value, with
// ".0" when that form is integral; a float that is not finite is null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/json/value.h"

namespace zvk_common::json {

// Appenders for one token each.
void append_string(std::string& out, std::string_view text);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void append_null(std::string& out) { out += "null"; }
// A tree, members in their stored order.
void append_value(std::string& out, const BufferedValue& value);

// A structured writer that places the commas itself.
//   Writer w(out);
//   w.begin_object(); w.key("a"); w.u64(1); w.key("b"); w.begin_array(); ...
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member name; the value written next belongs to it.
  void key(std::string_view name);

  void null() { value_start(); append_null(out_); }
  void boolean(bool v) { value_start(); append_bool(out_, v); }
  void u64(std::uint64_t v) { value_start(); append_u64(out_, v); }
  void i64(std::int64_t v) { value_start(); append_i64(out_, v); }
  void f32(float v) { value_start(); append_f32(out_, v); }
  void f64(double v) { value_start(); append_f64(out_, v); }
  void string(std::string_view v) { value_start(); append_string(out_, v); }
  void value(const BufferedValue& v) { value_start(); append_value(out_, v); }

 private:
  void value_start();
  void open(char c);
  void close(char c);

  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace zvk_common::json
