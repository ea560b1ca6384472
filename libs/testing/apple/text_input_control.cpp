#include "libs/testing/apple/text_input_control.h"

#include "libs/platform/apple/text_input/layout.h"
#include "libs/platform/apple/text_input/text_input.h"

namespace zvk_testing::apple {

namespace ti = platform::apple::text_input;

SourceSpec us_source() { return {ti::encode_layout(ti::us_layout_spec()), std::string(ti::kUsLayoutId)}; }

SourceSpec azerty_source() {
  return {ti::encode_layout(ti::azerty_layout_spec()), std::string(ti::kAzertyLayoutId)};
}

void set_current_sources(std::optional<SourceSpec> keyboard, std::optional<SourceSpec> keyboard_layout,
                         std::optional<SourceSpec> ascii_capable) {
  ti::detail::replace_sources(ti::detail::make_source(keyboard), ti::detail::make_source(keyboard_layout),
                              ti::detail::make_source(ascii_capable));
}

// Each of the three slots gets its own make_source call on the same spec.
void set_current_source(std::optional<SourceSpec> source) { set_current_sources(source, source, source); }

void set_keyboard_type(std::uint32_t type) {
  auto& s = ti::detail::state();
  std::lock_guard lock(s.mutex);
  s.keyboard_type = type;
}

// Each slot accounts for one reference of its own, so only the surplus counts: a retain count of 3
// adds 2. Sources already replaced are not looked at.
long outstanding_source_references() {
  auto& s = ti::detail::state();
  std::lock_guard lock(s.mutex);
  long n = 0;
  for (auto* src : {s.keyboard.load(), s.keyboard_layout.load(), s.ascii_capable.load()})
    if (src) n += platform::apple::retain_count(src) - 1;
  return n;
}

// Read without the mutex, unlike the keyboard type.
std::uint64_t translation_count() { return ti::detail::state().translations.load(); }

}  // namespace zvk_testing::apple
