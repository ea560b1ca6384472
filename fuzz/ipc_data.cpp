// Random frames fed to the Data reader: reading never crashes, and every
// frame that reads writes back to a text that reads to the same value. The
// only values that do not come back are those the written form cannot carry:
// a float that is not finite (written as null, which does not read).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/zvk_common/src/ipc_data/data.h"

namespace {

using namespace zvk_common::ipc_data;

void check(bool ok) {
  if (!ok) std::abort();
}

bool non_finite(const zvk_common::config::TomlValue& v) {
  if (const auto* d = std::get_if<double>(&v.value)) return !std::isfinite(*d);
  if (const auto* a = std::get_if<zvk_common::config::TomlValue::Array>(&v.value)) {
    for (const auto& e : *a)
      if (non_finite(e)) return true;
  }
  if (const auto* t = std::get_if<zvk_common::config::TomlValue::Table>(&v.value)) {
    for (const auto& [k, e] : *t)
      if (non_finite(e)) return true;
  }
  return false;
}

bool holds_non_finite(const Data& m) {
  if (const auto* w = m.get<data::Whiteboard>()) {
    if (const auto* c = std::get_if<custom_event::Cursor>(&w->event.value))
      return !std::isfinite(c->x) || !std::isfinite(c->y);
  }
  if (const auto* s = m.get<data::SyncConfig>()) {
    if (s->value && s->value->second.trusted_devices_v2)
      return non_finite(*s->value->second.trusted_devices_v2);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto first = parse_data_message(frame);
  if (!first) return 0;
  std::string text = write_data_message(*first);
  auto second = parse_data_message(text);
  if (holds_non_finite(*first)) {
    check(!second);
    return 0;
  }
  check(second.has_value());
  check(*second == *first);
  check(write_data_message(*second).size() == text.size());
  return 0;
}
