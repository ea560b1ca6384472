// Random text as a reported hardware-codec configuration: the reader must not
// crash, and a record that reads must read back the same from both JSON forms
// and from the file's TOML string.
#include <toml++/toml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/glimsa/src/common/hwcodec/hwcodec.h"

namespace hw = glimsa::common::hwcodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto record = hw::read_hwcodec_config_json(text);
  if (!record) return 0;
  const std::string pretty = hw::hwcodec_config_pretty_json(*record);
  const std::string compact = hw::write_hwcodec_config_compact(*record);
  for (const std::string& written : {pretty, compact}) {
    auto again = hw::read_hwcodec_config_json(written);
    if (!again || *again != *record) std::abort();
  }
  try {
    auto doc = toml::parse(hw::hwcodec_config_toml(*record));
    if (doc.size() != 1 || doc["config"].value<std::string>() != pretty) std::abort();
  } catch (const toml::parse_error&) {
    std::abort();
  }
  return 0;
}
