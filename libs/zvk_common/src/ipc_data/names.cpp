// Variant names of Data and of the enumerations it carries, in declaration
// order: the index into each table is the variant index.

#include <array>
#include <string_view>

#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/ipc_data/names.h"

namespace zvk_common::ipc_data {

std::size_t data_variant_index(const Data& message) { return message.value.index(); }

std::string_view data_variant_name(std::size_t index) {
  return index < kDataVariantNames.size() ? kDataVariantNames[index] : std::string_view{};
}

std::string_view data_variant_name(const Data& message) {
  return data_variant_name(message.value.index());
}

std::string_view input_key_name(std::size_t index) {
  return index < kInputKeyNames.size() ? kInputKeyNames[index] : std::string_view{};
}

std::string_view pointer_button_name(PointerButton b) {
  auto i = static_cast<std::size_t>(b);
  return i < kPointerButtonNames.size() ? kPointerButtonNames[i] : std::string_view{};
}

std::string_view fs_variant_name(std::size_t index) {
  return index < kFsVariantNames.size() ? kFsVariantNames[index] : std::string_view{};
}

}  // namespace zvk_common::ipc_data
