#pragma once
// The hardware codecs this machine can use, as a process of the installation
// reports them: the record, its two JSON forms (pretty for the file, compact
// for IPC replies), the file it is kept in, and the process-wide holder.
// Nothing here computes or interprets the list; it is stored as received.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/json/error.h"
#include "libs/zvk_common/src/json/writer.h"

namespace glimsa::common::hwcodec {

enum class VideoCodecKind : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

enum class HwDeviceKind : std::uint8_t {
  None = 0,
  Vdpau = 1,
  Cuda = 2,
  Vaapi = 3,
  Dxva2 = 4,
  Qsv = 5,
  VideoToolbox = 6,
  D3d11va = 7,
  Drm = 8,
  OpenCl = 9,
  MediaCodec = 10,
  Vulkan = 11,
};

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // in neither JSON form
  VideoCodecKind format = VideoCodecKind::H264;
  std::int32_t priority = 0;
  HwDeviceKind hwdevice = HwDeviceKind::None;
  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfig&) const = default;
};

// "H264" ... "AV1", "AV_HWDEVICE_TYPE_NONE" ... "AV_HWDEVICE_TYPE_VULKAN".
std::string_view video_codec_kind_name(VideoCodecKind kind);
std::string_view hw_device_kind_name(HwDeviceKind kind);

// ---- Reading -------------------------------------------------------------

// The record from its JSON text (object or array form); every violation of the
// accepted forms is an error, so the caller can fall back to the default.
zvk_common::json::Result<HwCodecConfig> read_hwcodec_config_json(std::string_view text);

// ---- Writing -------------------------------------------------------------

// The pretty form: two spaces per level, one member or element a line.
class PrettyJsonWriter {
 public:
  explicit PrettyJsonWriter(std::string& out) : out_(out) {}
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void string(std::string_view v);

 private:
  void value_start();
  void open(char c);
  void close(char c);
  void newline_indent();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// One list member: the key, then the array of codec objects.
void write_codec_info_json(PrettyJsonWriter& w, std::string_view key, const std::vector<CodecInfo>& list);
void write_codec_info_list_field(zvk_common::json::Writer& w, std::string_view key,
                                 const std::vector<CodecInfo>& list);

std::string hwcodec_config_pretty_json(const HwCodecConfig& config);
// The IPC reply text.
std::string write_hwcodec_config_compact(const HwCodecConfig& config);

// The diagnostic form: HwCodecConfig { signature: 0, ram_encode: [], ... }.
std::string hwcodec_config_debug_text(const HwCodecConfig& config);

// The hardware-codec file's text: the one key `config` holding the pretty JSON.
std::string hwcodec_config_toml(const HwCodecConfig& config);

// ---- The holder ----------------------------------------------------------

// Parses (falling back to the default record), logs, stores the file, fills
// the slot and marks a configuration received. Never fails towards the caller.
void apply_hwcodec_config_json(std::string text);
// A copy of the slot's record once a configuration was received.
std::optional<HwCodecConfig> current_ipc_hwcodec_config();
bool hwcodec_config_received();
std::vector<CodecInfo> clone_codec_info_list(const std::vector<CodecInfo>& list);

}  // namespace glimsa::common::hwcodec
