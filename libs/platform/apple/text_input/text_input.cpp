#include "libs/platform/apple/text_input/text_input.h"

#include <array>
#include <cstring>

#include "libs/platform/apple/text_input/layout.h"
#include "libs/platform/apple/text_input/text_input_state.h"

namespace platform::apple::text_input {

namespace detail {

InputSource* make_source(const std::optional<SourceSpec>& spec) {
  if (!spec) return nullptr;
  return new InputSource(spec->layout_data ? new Data(*spec->layout_data) : nullptr,
                         spec->id ? new String(*spec->id) : nullptr);
}

TextInputState& state() {
  static TextInputState& s = *[] {
    auto* st = new TextInputState();
    SourceSpec us{encode_layout(us_layout_spec()), std::string(kUsLayoutId)};
    st->keyboard = make_source(us);
    st->keyboard_layout = make_source(us);
    st->ascii_capable = make_source(us);
    return st;
  }();
  return s;
}

}  // namespace detail

namespace {

InputSource* copy_source(InputSource* detail::TextInputState::*which) {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  InputSource* source = s.*which;
  retain(source);
  return source;
}

struct KeyRecord {
  std::uint8_t dead_state = 0;  // non-zero: a dead key
  std::size_t length = 0;
  std::array<char16_t, 4> units{};
};

struct ParsedLayout {
  std::array<KeyRecord, 128> keys;
  std::vector<std::pair<std::pair<std::uint8_t, std::uint8_t>, KeyRecord>> compose;
};

bool read_units(const std::uint8_t* p, std::size_t len, std::size_t& pos, std::size_t n, KeyRecord& rec) {
  if (n > 4 || len - pos < 2 * n) return false;
  rec.length = n;
  for (std::size_t i = 0; i < n; ++i, pos += 2)
    rec.units[i] = static_cast<char16_t>(p[pos] | (static_cast<unsigned>(p[pos + 1]) << 8));
  return true;
}

bool parse(const std::uint8_t* p, std::size_t len, ParsedLayout& out) {
  if (!p || len < 4 || std::memcmp(p, "ZKL1", 4) != 0) return false;
  std::size_t pos = 4;
  for (auto& rec : out.keys) {
    if (pos >= len) return false;
    std::uint8_t head = p[pos++];
    if (head & 0x80) {
      rec.dead_state = head & 0x7F;
      if (rec.dead_state == 0) return false;
    } else if (!read_units(p, len, pos, head, rec)) {
      return false;
    }
  }
  while (pos < len) {
    if (len - pos < 3) return false;
    std::uint8_t st = p[pos], code = p[pos + 1], n = p[pos + 2];
    pos += 3;
    KeyRecord rec;
    if (n == 0 || !read_units(p, len, pos, n, rec)) return false;
    out.compose.push_back({{st, code}, rec});
  }
  return true;
}

void emit(const KeyRecord& rec, std::size_t max_length, std::size_t* actual_length, char16_t* out) {
  std::size_t n = rec.length < max_length ? rec.length : max_length;
  for (std::size_t i = 0; i < n; ++i) out[i] = rec.units[i];
  *actual_length = n;
}

}  // namespace

InputSource::~InputSource() {
  release(layout);
  release(id);
}

InputSource* copy_current_keyboard_input_source() { return copy_source(&detail::TextInputState::keyboard); }
InputSource* copy_current_keyboard_layout_input_source() {
  return copy_source(&detail::TextInputState::keyboard_layout);
}
InputSource* copy_current_ascii_capable_keyboard_layout_input_source() {
  return copy_source(&detail::TextInputState::ascii_capable);
}

const Data* input_source_layout_data(const InputSource* source) { return source ? source->layout : nullptr; }
const String* input_source_id(const InputSource* source) { return source ? source->id : nullptr; }

const std::uint8_t* data_bytes(const Data* data) {
  return data && !data->bytes.empty() ? data->bytes.data() : nullptr;
}
std::size_t data_length(const Data* data) { return data ? data->bytes.size() : 0; }

bool string_get_utf8(const String* string, char* buffer, std::size_t size) {
  if (!string || !buffer || string->bytes.size() + 1 > size) return false;
  std::memcpy(buffer, string->bytes.data(), string->bytes.size());
  buffer[string->bytes.size()] = '\0';
  return true;
}

std::uint32_t keyboard_type() {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  return s.keyboard_type;
}

std::int32_t key_translate(const std::uint8_t* layout, std::size_t layout_length, std::uint16_t key_code,
                           std::uint16_t /*action*/, std::uint32_t modifier_state, std::uint32_t /*keyboard_type*/,
                           std::uint32_t /*options*/, std::uint32_t* dead_key_state, std::size_t max_length,
                           std::size_t* actual_length, char16_t* out) {
  detail::state().translations.fetch_add(1);
  if (!dead_key_state || !actual_length || (max_length > 0 && !out)) return kTranslateBadParam;
  *actual_length = 0;
  ParsedLayout parsed;
  if (!parse(layout, layout_length, parsed)) return kTranslateBadLayout;
  if (key_code > 127 || modifier_state != 0) return kTranslateOk;
  const KeyRecord& key = parsed.keys[key_code];
  std::uint32_t st = *dead_key_state;
  if (st != 0) {
    for (const auto& [at, rec] : parsed.compose) {
      if (at.first == st && at.second == key_code) {
        *dead_key_state = 0;
        emit(rec, max_length, actual_length, out);
        return kTranslateOk;
      }
    }
  }
  if (key.dead_state != 0) {
    *dead_key_state = key.dead_state;
    return kTranslateOk;
  }
  *dead_key_state = 0;
  emit(key, max_length, actual_length, out);
  return kTranslateOk;
}

}  // namespace platform::apple::text_input
