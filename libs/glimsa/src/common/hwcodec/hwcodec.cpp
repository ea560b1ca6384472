#include "libs/glimsa/src/common/hwcodec/hwcodec.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <utility>

#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/toml_io.h"
#include "libs/zvk_common/src/json/reader.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"

namespace glimsa::common::hwcodec {

namespace json = zvk_common::json;

namespace {

constexpr const char* kLogTarget = "glimsa::common::hwcodec";
constexpr const char* kConfigLogTarget = "zvk_common::config";
constexpr std::string_view kSuffix = "_hwcodec";

constexpr std::array<std::string_view, 5> kVideoCodecNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kHwDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",    "AV_HWDEVICE_TYPE_VDPAU",        "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",   "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",  "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN",
};

// ---- Reader ----------------------------------------------------------------

template <class T>
json::Result<T> fail(json::Reader& r, json::ErrorKind kind, std::string message) {
  return std::unexpected(r.error(kind, std::move(message)));
}

// Drops one value, spending nesting budget on its containers: the depth limit
// holds for skipped members too, not only for the members we read.
json::Result<void> skip_counted(json::Reader& r) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::Array) {
    if (auto b = r.begin_array(); !b) return b;
    bool first = true;
    while (true) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto s = skip_counted(r); !s) return s;
    }
  }
  if (*kind == json::ValueKind::Object) {
    if (auto b = r.begin_object(); !b) return b;
    bool first = true;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (auto s = skip_counted(r); !s) return s;
    }
  }
  return r.skip_value();  // a scalar: nothing nests
}

// Integers only: a fraction or an exponent is refused even when the value is whole.
template <class T>
json::Result<T> read_int(json::Reader& r, const char* expected) {
  return r.read_integer<T>(expected);
}

// A kind: its name as a string, or an object with that name as its only
// member and null as the value.
template <class Kind, std::size_t N>
json::Result<Kind> read_kind(json::Reader& r, const std::array<std::string_view, N>& names, const char* what) {
  auto lookup = [&](std::string_view name) -> json::Result<Kind> {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return static_cast<Kind>(i);
    return fail<Kind>(r, json::ErrorKind::UnknownVariant, fmt::format("unknown variant `{}` of {}", name, what));
  };
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::String) {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    return lookup(*s);
  }
  if (*kind != json::ValueKind::Object) return fail<Kind>(r, json::ErrorKind::InvalidType, fmt::format("expected {}", what));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  bool first = true;
  auto key = r.next_key(first);
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail<Kind>(r, json::ErrorKind::InvalidValue, fmt::format("expected {}, found an empty object", what));
  auto found = lookup(**key);
  if (!found) return found;
  if (auto n = r.read_null(); !n) return std::unexpected(n.error());
  auto end = r.next_key(first);
  if (!end) return std::unexpected(end.error());
  if (*end) return fail<Kind>(r, json::ErrorKind::InvalidLength, fmt::format("expected {} with one member", what));
  return found;
}

json::Result<VideoCodecKind> read_video_codec_kind(json::Reader& r) {
  return read_kind<VideoCodecKind>(r, kVideoCodecNames, "enum VideoCodecKind");
}

json::Result<HwDeviceKind> read_hw_device_kind(json::Reader& r) {
  return read_kind<HwDeviceKind>(r, kHwDeviceNames, "enum HwDeviceKind");
}

json::Result<std::string> read_text(json::Reader& r) {
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

// The members of an object of known names, each read at most once by
// `read_member(which)`; unknown members are skipped (their depth counted).
template <std::size_t N, class ReadMember>
json::Result<void> read_known_members(json::Reader& r, const char* const (&names)[N], bool (&seen)[N],
                                      ReadMember&& read_member) {
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    int which = -1;
    for (std::size_t i = 0; i < N; ++i)
      if (**key == names[i]) which = static_cast<int>(i);
    if (which < 0) {
      if (auto s = skip_counted(r); !s) return s;
      continue;
    }
    if (seen[which]) return fail<void>(r, json::ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", names[which]));
    seen[which] = true;
    if (auto m = read_member(which); !m) return m;
  }
}

// Reads member `which` of a CodecInfo (0 name, 1 format, 2 priority,
// 3 hwdevice) into info; the array and object forms share it.
json::Result<void> read_codec_info_field(json::Reader& r, int which, CodecInfo& info) {
  switch (which) {
    case 0: {
      auto v = read_text(r);
      if (!v) return std::unexpected(v.error());
      info.name = std::move(*v);
      return {};
    }
    case 1: {
      auto v = read_video_codec_kind(r);
      if (!v) return std::unexpected(v.error());
      info.format = *v;
      return {};
    }
    case 2: {
      auto v = read_int<std::int32_t>(r, "i32");
      if (!v) return std::unexpected(v.error());
      info.priority = *v;
      return {};
    }
    default: {
      auto v = read_hw_device_kind(r);
      if (!v) return std::unexpected(v.error());
      info.hwdevice = *v;
      return {};
    }
  }
}

json::Result<CodecInfo> read_codec_info(json::Reader& r) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  CodecInfo info;
  if (*kind == json::ValueKind::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    bool first = true;
    for (int i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (i == 4) return info;
        return fail<CodecInfo>(r, json::ErrorKind::InvalidLength,
                               fmt::format("invalid length {}, expected struct CodecInfo with 4 elements", i));
      }
      if (i == 4)
        return fail<CodecInfo>(r, json::ErrorKind::InvalidLength, "trailing elements in struct CodecInfo");
      if (auto f = read_codec_info_field(r, i, info); !f) return std::unexpected(f.error());
    }
  }
  if (*kind != json::ValueKind::Object)
    return fail<CodecInfo>(r, json::ErrorKind::InvalidType, "expected struct CodecInfo");
  bool seen[4] = {false, false, false, false};
  static constexpr const char* kNames[4] = {"name", "format", "priority", "hwdevice"};
  if (auto m = read_known_members(r, kNames, seen, [&](int which) { return read_codec_info_field(r, which, info); }); !m)
    return std::unexpected(m.error());
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return fail<CodecInfo>(r, json::ErrorKind::MissingField, fmt::format("missing field `{}`", kNames[i]));
  return info;
}

json::Result<std::vector<CodecInfo>> read_codec_info_json(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::vector<CodecInfo> list;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return list;
    auto info = read_codec_info(r);
    if (!info) return std::unexpected(info.error());
    list.push_back(std::move(*info));
  }
}

json::Result<void> read_config_member(json::Reader& r, int which, HwCodecConfig& out) {
  if (which == 0) {
    auto v = read_int<std::uint64_t>(r, "u64");
    if (!v) return std::unexpected(v.error());
    out.signature = *v;
    return {};
  }
  auto list = read_codec_info_json(r);
  if (!list) return std::unexpected(list.error());
  (which == 1 ? out.ram_encode : out.ram_decode) = std::move(*list);
  return {};
}

// ---- Debug text -------------------------------------------------------------

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

void append_debug_list(std::string& out, const std::vector<CodecInfo>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CodecInfo& c = list[i];
    if (i) out += ", ";
    out += "CodecInfo { name: ";
    append_debug_string(out, c.name);
    out += ", mc_name: ";
    if (c.mc_name) {
      out += "Some(";
      append_debug_string(out, *c.mc_name);
      out += ')';
    } else {
      out += "None";
    }
    out += fmt::format(", format: {}, priority: {}, hwdevice: {} }}", video_codec_kind_name(c.format), c.priority,
                       hw_device_kind_name(c.hwdevice));
  }
  out += ']';
}

// ---- Process-wide holder ----------------------------------------------------

struct Slot {
  std::mutex mutex;
  std::optional<HwCodecConfig> config;
};

struct ReceivedFlag {
  std::mutex mutex;
  bool received = false;
};

Slot& hwcodec_config_slot() {
  static Slot& slot = *new Slot();
  return slot;
}

ReceivedFlag& hwcodec_config_received_flag() {
  static ReceivedFlag& flag = *new ReceivedFlag();
  return flag;
}

}  // namespace

std::string_view video_codec_kind_name(VideoCodecKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kVideoCodecNames.size() ? kVideoCodecNames[i] : std::string_view("?");
}

std::string_view hw_device_kind_name(HwDeviceKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kHwDeviceNames.size() ? kHwDeviceNames[i] : std::string_view("?");
}

json::Result<HwCodecConfig> read_hwcodec_config_json(std::string_view text) {
  json::Reader r(text);
  HwCodecConfig out;
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    bool first = true;
    for (int i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (i == 3) return fail<HwCodecConfig>(r, json::ErrorKind::InvalidLength,
                                             "trailing elements in struct HwCodecConfig");
      if (auto m = read_config_member(r, i, out); !m) return std::unexpected(m.error());
    }
  } else if (*kind == json::ValueKind::Object) {
    static constexpr const char* kNames[3] = {"signature", "ram_encode", "ram_decode"};
    bool seen[3] = {false, false, false};
    if (auto m = read_known_members(r, kNames, seen, [&](int which) { return read_config_member(r, which, out); }); !m)
      return std::unexpected(m.error());
  } else {
    return fail<HwCodecConfig>(r, json::ErrorKind::InvalidType, "expected struct HwCodecConfig");
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return out;
}

// ---- Pretty writer ------------------------------------------------------------

void PrettyJsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(first_.size() * 2, ' ');
}

void PrettyJsonWriter::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  newline_indent();
}

void PrettyJsonWriter::key(std::string_view name) {
  value_start();
  json::append_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::open(char c) {
  value_start();
  out_ += c;
  first_.push_back(true);
}

void PrettyJsonWriter::close(char c) {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline_indent();
  out_ += c;
}

void PrettyJsonWriter::u64(std::uint64_t v) {
  value_start();
  json::append_u64(out_, v);
}

void PrettyJsonWriter::i64(std::int64_t v) {
  value_start();
  json::append_i64(out_, v);
}

void PrettyJsonWriter::string(std::string_view v) {
  value_start();
  json::append_string(out_, v);
}

namespace {

template <class W>
void write_codec_list(W& w, std::string_view key, const std::vector<CodecInfo>& list) {
  w.key(key);
  w.begin_array();
  for (const CodecInfo& c : list) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("format");
    w.string(video_codec_kind_name(c.format));
    w.key("priority");
    w.i64(c.priority);
    w.key("hwdevice");
    w.string(hw_device_kind_name(c.hwdevice));
    w.end_object();
  }
  w.end_array();
}

template <class W>
void write_config(W& w, const HwCodecConfig& config) {
  w.begin_object();
  w.key("signature");
  w.u64(config.signature);
  write_codec_list(w, "ram_encode", config.ram_encode);
  write_codec_list(w, "ram_decode", config.ram_decode);
  w.end_object();
}

}  // namespace

void write_codec_info_json(PrettyJsonWriter& w, std::string_view key, const std::vector<CodecInfo>& list) {
  write_codec_list(w, key, list);
}

void write_codec_info_list_field(json::Writer& w, std::string_view key, const std::vector<CodecInfo>& list) {
  write_codec_list(w, key, list);
}

std::string hwcodec_config_pretty_json(const HwCodecConfig& config) {
  std::string out;
  out.reserve(128 + 160 * (config.ram_encode.size() + config.ram_decode.size()));
  PrettyJsonWriter w(out);
  write_config(w, config);
  return out;
}

std::string write_hwcodec_config_compact(const HwCodecConfig& config) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_config(w, config);
  return out;
}

std::string hwcodec_config_debug_text(const HwCodecConfig& config) {
  std::string out = fmt::format("HwCodecConfig {{ signature: {}, ram_encode: ", config.signature);
  append_debug_list(out, config.ram_encode);
  out += ", ram_decode: ";
  append_debug_list(out, config.ram_decode);
  out += " }";
  return out;
}

std::string hwcodec_config_toml(const HwCodecConfig& config) {
  return "config = " + zvk_common::config::toml_multiline_string(hwcodec_config_pretty_json(config)) + "\n";
}

// ---- Holder ----------------------------------------------------------------------

std::vector<CodecInfo> clone_codec_info_list(const std::vector<CodecInfo>& list) { return list; }

void apply_hwcodec_config_json(std::string text) {
  // A text that does not read counts as the default record, and says nothing.
  HwCodecConfig config = read_hwcodec_config_json(text).value_or(HwCodecConfig{});
  LOG_INFO(kLogTarget, "set hwcodec config");
  LOG_DEBUG(kLogTarget, "{}", hwcodec_config_debug_text(config));
  const std::string path = zvk_common::config::config_file_for_suffix(kSuffix);
  if (auto w = zvk_common::config::write_record_file(path, hwcodec_config_toml(config)); !w)
    LOG_ERROR(kConfigLogTarget, "Failed to store {} config: {}", kSuffix, w.error().text());
  {
    Slot& slot = hwcodec_config_slot();
    std::lock_guard lock(slot.mutex);
    slot.config = std::move(config);
  }
  ReceivedFlag& flag = hwcodec_config_received_flag();
  std::lock_guard lock(flag.mutex);
  flag.received = true;
}

std::optional<HwCodecConfig> current_ipc_hwcodec_config() {
  if (!hwcodec_config_received()) return std::nullopt;
  Slot& slot = hwcodec_config_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.config) return std::nullopt;
  HwCodecConfig copy;
  copy.signature = slot.config->signature;
  copy.ram_encode = clone_codec_info_list(slot.config->ram_encode);
  copy.ram_decode = clone_codec_info_list(slot.config->ram_decode);
  return copy;
}

bool hwcodec_config_received() {
  ReceivedFlag& flag = hwcodec_config_received_flag();
  std::lock_guard lock(flag.mutex);
  return flag.received;
}

}  // namespace glimsa::common::hwcodec
