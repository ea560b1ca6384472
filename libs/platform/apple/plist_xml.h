#pragma once
// Reading of XML property lists, as the stand-ins of the macOS tools need it:
// PlistBuddy's Print, the launchd job loader and `open` read bundle and job
// property lists with it. Binary property lists are not read.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform::apple {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<std::string, PlistValue>;

struct PlistValue {
  // string, integer, real and date are kept as their text
  enum class Kind { String, Integer, Real, Bool, Date, Data, Array, Dict } kind = Kind::String;
  std::string text;
  bool flag = false;
  std::shared_ptr<PlistArray> array;
  std::shared_ptr<PlistDict> dict;

  const PlistValue* member(const std::string& key) const;
};

// The root value of the document; an error text when it is not a well-formed
// XML property list.
std::expected<PlistValue, std::string> parse_plist(const std::string& xml);
std::expected<PlistValue, std::string> read_plist_file(const std::string& path);

// The text PlistBuddy's Print shows for a value (strings as they are,
// booleans as true/false, containers in its indented block form).
std::string plist_print_text(const PlistValue& value, int indent = 0);

}  // namespace platform::apple
