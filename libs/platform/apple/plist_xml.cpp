/*
 * Turns the text of an XML property list into a tree of PlistValue and prints such a tree as
 * indented text. A reader with one forward-moving position goes through the string by recursive
 * descent: the document wrapper first, then a value, which calls itself for the items of arrays
 * and dicts. Each step leaves the position just after what it consumed, so the calls must follow
 * document order. Failures travel up as error texts, and the first one ends the parse.
 */
#include "libs/platform/apple/plist_xml.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include "libs/platform/posix/number.h"
#include "libs/platform/posix/utf8.h"

namespace platform::apple {

// Gives nullptr both for a missing key and for a value that is not a dict, so callers need not
// check the kind first. The pointer refers into the dict and holds only while that entry exists.
const PlistValue* PlistValue::member(const std::string& key) const {
  if (kind != Kind::Dict || !dict) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

namespace {

class Reader {
 public:
  // Keeps a reference, not a copy, so the string must outlive the reader.
  explicit Reader(const std::string& s) : s_(s) {}

  std::expected<PlistValue, std::string> document() {
    skip_misc();
    auto tag = open_tag();
    if (!tag || tag->name != "plist") return std::unexpected(std::string("missing plist element"));
    skip_misc();
    auto root = value();
    if (!root) return root;
    skip_misc();
    if (!close_tag("plist")) return std::unexpected(std::string("unterminated plist element"));
    return root;
  }

 private:
  struct Tag {
    std::string name;
    bool empty = false;  // <true/>
  };

  // Whitespace, the XML declaration, the DOCTYPE and comments.
  void skip_misc() {
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      // Comments are tested before the general "<!" case because a comment may contain '>' and
      // ends only at "-->". An unterminated one moves the position to the end of the input, where
      // the next tag read fails.
      if (s_.compare(pos_, 4, "<!--") == 0) {
        auto end = s_.find("-->", pos_);
        pos_ = end == std::string::npos ? s_.size() : end + 3;
      } else if (s_.compare(pos_, 2, "<?") == 0 || s_.compare(pos_, 2, "<!") == 0) {
        auto end = s_.find('>', pos_);
        pos_ = end == std::string::npos ? s_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  std::optional<Tag> open_tag() {
    // A closing tag is refused without moving the position, so the caller can still match it with
    // close_tag.
    if (pos_ >= s_.size() || s_[pos_] != '<' || s_.compare(pos_, 2, "</") == 0) return std::nullopt;
    auto end = s_.find('>', pos_);
    if (end == std::string::npos) return std::nullopt;
    std::string inner = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag tag;
    // For <string/> the inner text is "string/"; the slash sets the empty flag and is dropped
    // before the name is taken.
    if (!inner.empty() && inner.back() == '/') {
      tag.empty = true;
      inner.pop_back();
    }
    // Attributes are cut off: plist version="1.0" yields the name plist.
    tag.name = inner.substr(0, inner.find_first_of(" \t\r\n"));
    return tag;
  }

  // Returns false when the next thing is not this closing tag. By then whitespace and comments
  // have been skipped but nothing else consumed, so the container loops can try it first and go on
  // to read an item.
  bool close_tag(const std::string& name) {
    skip_misc();
    std::string want = "</" + name + ">";
    if (s_.compare(pos_, want.size(), want) != 0) return false;
    pos_ += want.size();
    return true;
  }

  std::expected<std::string, std::string> text_until_close(const std::string& name) {
    auto end = s_.find("</" + name + ">", pos_);
    if (end == std::string::npos) return std::unexpected("unterminated " + name + " element");
    std::string raw = s_.substr(pos_, end - pos_);
    // The 3 covers "</" and ">": for string the closing tag is 6 + 3 = 9 characters long.
    pos_ = end + name.size() + 3;
    return decode(raw);
  }

  // Decodes in a single pass and never rescans its output, so &amp;lt; becomes the text &lt; and
  // not '<'.
  static std::expected<std::string, std::string> decode(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      auto semi = raw.find(';', i);
      if (semi == std::string::npos) return std::unexpected(std::string("bad entity"));
      std::string ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") out += '&';
      else if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() > 1 && ent[0] == '#') {
        // With &#xe9; the entity is "#xe9", so the digits start at index 2 and are read as
        // hexadecimal; with &#65; they start at index 1 and are decimal.
        auto cp = ent[1] == 'x' ? platform::parse_unsigned<std::uint32_t>(std::string_view(ent).substr(2), 16)
                                : platform::parse_unsigned<std::uint32_t>(std::string_view(ent).substr(1));
        // Surrogates (D800 to DFFF) and values above 10FFFF are not Unicode characters and have no
        // valid UTF-8 form.
        if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::unexpected(std::string("bad entity"));
        platform::append_utf8(out, static_cast<char32_t>(*cp));
      } else {
        return std::unexpected("unknown entity &" + ent + ";");
      }
      // Continues at the semicolon, which the loop's increment then steps over.
      i = semi;
    }
    return out;
  }

  std::expected<PlistValue, std::string> value() {
    skip_misc();
    auto tag = open_tag();
    if (!tag) return std::unexpected(std::string("expected a value element"));
    PlistValue v;
    const std::string& n = tag->name;
    if (n == "true" || n == "false") {
      v.kind = PlistValue::Kind::Bool;
      v.flag = n == "true";
      // Both <true/> and <true></true> are accepted.
      if (!tag->empty && !close_tag(n)) return std::unexpected("unterminated " + n);
      return v;
    }
    if (n == "string" || n == "integer" || n == "real" || n == "date" || n == "data") {
      v.kind = n == "string"    ? PlistValue::Kind::String
               : n == "integer" ? PlistValue::Kind::Integer
               : n == "real"    ? PlistValue::Kind::Real
               : n == "date"    ? PlistValue::Kind::Date
                                : PlistValue::Kind::Data;
      if (tag->empty) return v;
      auto t = text_until_close(n);
      if (!t) return std::unexpected(t.error());
      v.text = std::move(*t);
      return v;
    }
    if (n == "array") {
      v.kind = PlistValue::Kind::Array;
      // The container is allocated even for <array/>, so an Array value from this reader has a
      // non-null pointer, which plist_print_text relies on when it dereferences it. Dicts below
      // follow the same rule.
      v.array = std::make_shared<PlistArray>();
      if (tag->empty) return v;
      for (;;) {
        skip_misc();
        // Trying the closing tag before an item lets <array></array> give an empty array.
        if (close_tag("array")) return v;
        auto item = value();
        if (!item) return item;
        v.array->push_back(std::move(*item));
      }
    }
    if (n == "dict") {
      v.kind = PlistValue::Kind::Dict;
      v.dict = std::make_shared<PlistDict>();
      if (tag->empty) return v;
      for (;;) {
        skip_misc();
        if (close_tag("dict")) return v;
        auto key_tag = open_tag();
        if (!key_tag || key_tag->name != "key") return std::unexpected(std::string("expected key in dict"));
        auto key = text_until_close("key");
        if (!key) return std::unexpected(key.error());
        // The value is stored by assignment, so when a key is repeated the last one wins.
        auto item = value();
        if (!item) return item;
        (*v.dict)[*key] = std::move(*item);
      }
    }
    return std::unexpected("unknown element " + n);
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<PlistValue, std::string> parse_plist(const std::string& xml) {
  try {
    // The reader lives only for this expression; the values it returns own their text and do not
    // refer to xml.
    return Reader(xml).document();
  } catch (const std::exception&) {  // a numeric entity out of range
    return std::unexpected(std::string("bad entity"));
  }
}

// An unreadable path gives its own error text, while an empty file reaches the parser and fails
// there for lack of a plist element.
std::expected<PlistValue, std::string> read_plist_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Error Reading File: " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_plist(ss.str());
}

// The indent applies to the lines after the first, because the caller has already placed the
// opening word. At indent 1 the items start at 8 spaces and the closing brace at 4.
std::string plist_print_text(const PlistValue& value, int indent) {
  std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  switch (value.kind) {
    case PlistValue::Kind::Bool:
      return value.flag ? "true" : "false";
    case PlistValue::Kind::Array: {
      std::string out = "Array {\n";
      for (const auto& item : *value.array) out += pad + "    " + plist_print_text(item, indent + 1) + "\n";
      return out + pad + "}";
    }
    case PlistValue::Kind::Dict: {
      std::string out = "Dict {\n";
      for (const auto& [k, item] : *value.dict) out += pad + "    " + k + " = " + plist_print_text(item, indent + 1) + "\n";
      return out + pad + "}";
    }
    default:
      return value.text;
  }
}

}  // namespace platform::apple
