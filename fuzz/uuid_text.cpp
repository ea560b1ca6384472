// Outside text fed to the uuid reader: it never crashes, and the written text
// of every uuid it accepts reads back to the same 16 bytes; that text is the
// input itself in lower case, without a "urn:uuid:" prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/ipc/handler/switch_sides.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uuid = vodozarezuv::ipc::parse_uuid_text(text);
  if (!uuid) return 0;
  const std::string written = vodozarezuv::ipc::uuid_text(*uuid);
  check(written.size() == 36);
  check(vodozarezuv::ipc::parse_uuid_text(written) == uuid);
  std::string lowered(text.substr(text.size() - 36));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  check(lowered == written);
  return 0;
}
