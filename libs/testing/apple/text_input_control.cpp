#include "libs/testing/apple/text_input_control.h"

#include "libs/platform/apple/text_input/layout.h"

namespace zvk_testing::apple {

namespace ti = platform::apple::text_input;

SourceSpec us_source() { return {ti::encode_layout(ti::us_layout_spec()), std::string(ti::kUsLayoutId)}; }

SourceSpec azerty_source() {
  return {ti::encode_layout(ti::azerty_layout_spec()), std::string(ti::kAzertyLayoutId)};
}

void set_current_sources(std::optional<SourceSpec> keyboard, std::optional<SourceSpec> keyboard_layout,
                         std::optional<SourceSpec> ascii_capable) {
  auto& s = ti::detail::state();
  std::lock_guard lock(s.mutex);
  s.keyboard = std::move(keyboard);
  s.keyboard_layout = std::move(keyboard_layout);
  s.ascii_capable = std::move(ascii_capable);
}

void set_current_source(std::optional<SourceSpec> source) { set_current_sources(source, source, source); }

void set_keyboard_type(std::uint32_t type) {
  auto& s = ti::detail::state();
  std::lock_guard lock(s.mutex);
  s.keyboard_type = type;
}

std::uint64_t translation_count() { return ti::detail::state().translations.load(); }

}  // namespace zvk_testing::apple
