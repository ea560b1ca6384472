/*
 * Builds two keyboard layouts, US and AZERTY, as maps from key code to text and encodes such a
 * layout into a compact byte string. The encoder writes a four-byte tag, one record for each key
 * code from 0 to 127, and then the sequences that follow a dead key. The two specs are built on
 * first use and then shared by all callers.
 */
#include "libs/platform/apple/text_input/layout.h"

namespace platform::apple::text_input {

namespace {

// Each UTF-16 unit is written low byte first, whatever the machine's byte order: U+00E9 becomes E9
// 00.
void put_units(std::vector<std::uint8_t>& out, const std::u16string& s) {
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

// Both layouts call this for the keys they share. Its codes do not overlap with those the layouts
// set themselves, so the order of the calls does not matter.
void add_keypad_and_controls(LayoutSpec& s) {
  const std::pair<std::uint16_t, char16_t> keys[] = {
      {65, u'.'}, {67, u'*'}, {69, u'+'}, {75, u'/'}, {78, u'-'}, {81, u'='}, {82, u'0'}, {83, u'1'},
      {84, u'2'}, {85, u'3'}, {86, u'4'}, {87, u'5'}, {88, u'6'}, {89, u'7'}, {91, u'8'}, {92, u'9'},
      {76, u'\x03'}, {49, u' '}, {36, u'\r'}, {48, u'\t'}, {51, u'\x08'}, {53, u'\x1b'},
  };
  for (auto [code, c] : keys) s.keys[code] = std::u16string(1, c);
}

LayoutSpec make_us() {
  LayoutSpec s;
  const std::pair<std::uint16_t, char16_t> punct[] = {
      {39, u'\''}, {43, u','}, {27, u'-'}, {47, u'.'}, {44, u'/'}, {41, u';'},
      {24, u'='}, {33, u'['}, {42, u'\\'}, {30, u']'}, {50, u'`'},
  };
  for (auto [code, c] : punct) s.keys[code] = std::u16string(1, c);
  // The position is the digit: code 29 types 0 and code 18 types 1.
  const std::uint16_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (int i = 0; i < 10; ++i) s.keys[digits[i]] = std::u16string(1, static_cast<char16_t>(u'0' + i));
  // Positions run from a to z, so code 0 types a and code 11 types b; moving an entry would change
  // which letter a key types.
  const std::uint16_t letters[] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                   45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
  for (int i = 0; i < 26; ++i) s.keys[letters[i]] = std::u16string(1, static_cast<char16_t>(u'a' + i));
  add_keypad_and_controls(s);
  return s;
}

LayoutSpec make_azerty() {
  LayoutSpec s;
  const std::pair<std::uint16_t, char16_t> keys[] = {
      {0, u'q'},  {1, u's'},  {2, u'd'},  {3, u'f'},  {4, u'h'},  {5, u'g'},  {6, u'w'},  {7, u'x'},
      {8, u'c'},  {9, u'v'},  {10, u'@'}, {11, u'b'}, {12, u'a'}, {13, u'z'}, {14, u'e'}, {15, u'r'},
      {16, u'y'}, {17, u't'}, {18, u'&'}, {19, u'é'}, {20, u'"'}, {21, u'\''}, {22, u'§'}, {23, u'('},
      {24, u'-'}, {25, u'ç'}, {26, u'è'}, {27, u')'}, {28, u'!'}, {29, u'à'}, {30, u'$'}, {31, u'o'},
      {32, u'u'}, {34, u'i'}, {35, u'p'}, {37, u'l'}, {38, u'j'}, {39, u'ù'}, {40, u'k'}, {41, u'm'},
      {42, u'`'}, {43, u';'}, {44, u'='}, {45, u'n'}, {46, u','}, {47, u':'}, {50, u'<'},
  };
  for (auto [code, c] : keys) s.keys[code] = std::u16string(1, c);
  add_keypad_and_controls(s);
  // Key 33 has no text of its own in this layout; it only selects state 1, which the compose
  // entries below are keyed by.
  s.dead_keys[33] = 1;  // circumflex
  const std::pair<std::uint16_t, char16_t> circumflex[] = {
      {12, u'â'}, {14, u'ê'}, {34, u'î'}, {31, u'ô'}, {32, u'û'}, {49, u'^'},
  };
  // After the dead key, code 12 gives â, while the space bar (49) gives the bare ^.
  for (auto [code, c] : circumflex) s.compose[{1, code}] = std::u16string(1, c);
  return s;
}

}  // namespace

std::vector<std::uint8_t> encode_layout(const LayoutSpec& spec) {
  std::vector<std::uint8_t> out = {'Z', 'K', 'L', '1'};
  for (std::uint16_t k = 0; k < 128; ++k) {
    // A dead key takes precedence over text for the same code. Its record is one byte with the
    // high bit set, 81 in hex for state 1, which a length byte of at most 4 cannot be mistaken
    // for.
    if (auto d = spec.dead_keys.find(k); d != spec.dead_keys.end() && d->second >= 1 && d->second <= 127) {
      out.push_back(static_cast<std::uint8_t>(0x80 | d->second));
      continue;
    }
    auto it = spec.keys.find(k);
    // A key without text, or with more than four units, still writes a zero byte, since a record's
    // place in the sequence is what tells its key code.
    if (it == spec.keys.end() || it->second.size() > 4) {
      out.push_back(0);
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(it->second.size()));
    // On the US layout key 0 becomes 01 61 00: one unit, then the letter a.
    put_units(out, it->second);
  }
  for (const auto& [at, text] : spec.compose) {
    auto [state, code] = at;
    // Entries that do not fit the format are left out whole. Here each record names its own state
    // and code, so a skipped one needs no placeholder.
    if (state < 1 || state > 127 || code > 127 || text.empty() || text.size() > 4) continue;
    out.push_back(state);
    out.push_back(static_cast<std::uint8_t>(code));
    out.push_back(static_cast<std::uint8_t>(text.size()));
    // State 1 with key 12 and â is written as 01 0C 01 E2 00.
    put_units(out, text);
  }
  return out;
}

const LayoutSpec& us_layout_spec() {
  // Built once, even when several threads ask at the same time, and never destroyed, so the
  // reference stays valid until the process ends.
  static const LayoutSpec& s = *new LayoutSpec(make_us());
  return s;
}

const LayoutSpec& azerty_layout_spec() {
  static const LayoutSpec& s = *new LayoutSpec(make_azerty());
  return s;
}

}  // namespace platform::apple::text_input
