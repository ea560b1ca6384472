#include "libs/zvk_common/src/webrtc/setup/endpoint.h"

#include <sodium.h>

#include <vector>

#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/json/reader.h"
#include "libs/zvk_common/src/json/writer.h"
#include "libs/zvk_common/src/webrtc/stack/sdp/sdp.h"

namespace zvk_common::webrtc {
namespace {

constexpr std::string_view kPrefix = "webrtc://";

Error json_error(const json::Error& e) { return Error{e.text()}; }

}  // namespace

std::string rewrite_endpoint_sdp(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size() + 64);
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t lf = sdp.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? sdp.size() : lf;
    std::string_view line = sdp.substr(at, end - at);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    at = lf == std::string_view::npos ? sdp.size() : lf + 1;
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

Result<std::string> encode_webrtc_endpoint(const stack::SessionDescription& description, bool relay_only) {
  std::string text;
  text += '{';
  if (!relay_only) text += R"("ice_policy":"all",)";
  text += R"("sdp":)";
  json::append_string(text, rewrite_endpoint_sdp(description.sdp));
  text += R"(,"type":)";
  json::append_string(text, stack::sdp_type_name(description.type));
  text += '}';
  std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();  // the terminating NUL
  return std::string(kPrefix) + encoded;
}

IoResult<std::string> decode_webrtc_endpoint(std::string_view text) {
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix))
    return io_fail(IoKind::InvalidInput, "Invalid WebRTC endpoint format");
  std::string_view payload = text.substr(kPrefix.size());
  std::vector<unsigned char> bytes(payload.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (!payload.empty() && sodium_base642bin(bytes.data(), bytes.size(), payload.data(), payload.size(), nullptr, &len,
                                            nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return io_fail(IoKind::InvalidInput, "Failed to decode Base64 SDP");
  std::string decoded(reinterpret_cast<const char*>(bytes.data()), len);
  if (!is_valid_utf8(decoded)) return io_fail(IoKind::InvalidInput, "Failed to convert decoded bytes to UTF-8");
  return decoded;
}

Result<stack::SessionDescription> read_session_description_json(std::string_view text) {
  json::Reader r(text);
  std::optional<stack::SdpType> type;
  std::optional<std::string> sdp;
  auto read_type = [&]() -> Result<void> {
    auto s = r.read_string();
    if (!s) return std::unexpected(json_error(s.error()));
    auto t = stack::sdp_type_from_name(*s);
    if (!t)
      return std::unexpected(json_error(r.error(
          json::ErrorKind::UnknownVariant,
          "unknown variant `" + std::string(*s) +
              "`, expected one of `offer`, `pranswer`, `answer`, `rollback`, `Unspecified`")));
    type = *t;
    return {};
  };
  auto read_sdp = [&]() -> Result<void> {
    auto s = r.read_string();
    if (!s) return std::unexpected(json_error(s.error()));
    sdp = std::string(*s);
    return {};
  };

  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(json_error(kind.error()));
  if (r.peek() == '[') {
    if (auto b = r.begin_array(); !b) return std::unexpected(json_error(b.error()));
    bool first = true;
    int count = 0;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(json_error(more.error()));
      if (!*more) break;
      if (count == 0) {
        if (auto t = read_type(); !t) return std::unexpected(t.error());
      } else if (count == 1) {
        if (auto s = read_sdp(); !s) return std::unexpected(s.error());
      } else {
        return std::unexpected(
            json_error(r.error(json::ErrorKind::InvalidLength, "trailing elements in a session description")));
      }
      ++count;
    }
    if (count < 2)
      return std::unexpected(json_error(r.error(
          json::ErrorKind::InvalidLength,
          "invalid length " + std::to_string(count) + ", expected struct RTCSessionDescription with 2 elements")));
  } else if (r.peek() == '{') {
    if (auto b = r.begin_object(); !b) return std::unexpected(json_error(b.error()));
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(json_error(key.error()));
      if (!*key) break;
      if (**key == "type") {
        if (type) return std::unexpected(json_error(r.error(json::ErrorKind::DuplicateField, "duplicate field `type`")));
        if (auto t = read_type(); !t) return std::unexpected(t.error());
      } else if (**key == "sdp") {
        if (sdp) return std::unexpected(json_error(r.error(json::ErrorKind::DuplicateField, "duplicate field `sdp`")));
        if (auto s = read_sdp(); !s) return std::unexpected(s.error());
      } else if (auto skipped = r.skip_value(); !skipped) {
        return std::unexpected(json_error(skipped.error()));
      }
    }
    if (!type) return std::unexpected(json_error(r.error(json::ErrorKind::MissingField, "missing field `type`")));
    if (!sdp) return std::unexpected(json_error(r.error(json::ErrorKind::MissingField, "missing field `sdp`")));
  } else {
    return std::unexpected(json_error(
        r.error(json::ErrorKind::InvalidType, "invalid type, expected struct RTCSessionDescription")));
  }
  if (auto f = r.finish(); !f) return std::unexpected(json_error(f.error()));
  return stack::SessionDescription{*type, std::move(*sdp)};
}

Result<std::string> sdp_fingerprint(std::string_view text) {
  auto parsed = stack::sdp::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  for (const auto& a : parsed->attributes) {
    if (a.name != "fingerprint") continue;
    if (a.value) return *a.value;
    break;
  }
  for (const auto& m : parsed->media) {
    if (m.media != "application") continue;
    if (const auto* a = m.attribute("fingerprint"); a && a->value) return *a->value;
  }
  return fail("SDP fingerprint attribute not found");
}

}  // namespace zvk_common::webrtc
