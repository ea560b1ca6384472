#pragma once
// The text-input stand-in's state, shared with its test controls
// (libs/testing/apple). Not for product code.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::apple::text_input::detail {

struct SourceSpec {
  std::optional<std::vector<std::uint8_t>> layout_data;
  std::optional<std::string> id;
};

}  // namespace platform::apple::text_input::detail

namespace platform::apple::text_input {
class InputSource;
}

namespace platform::apple::text_input::detail {

// A source made from a spec; null for a missing one.
InputSource* make_source(const std::optional<SourceSpec>& spec);

struct TextInputState {
  std::mutex mutex;  // serialises replacements; guards keyboard_type
  // One reference each; the copy functions hand out more. The copies read
  // them without the mutex, so they change only through replace_sources.
  std::atomic<InputSource*> keyboard{nullptr};
  std::atomic<InputSource*> keyboard_layout{nullptr};
  std::atomic<InputSource*> ascii_capable{nullptr};
  std::uint32_t keyboard_type = 40;
  std::atomic<std::uint64_t> translations{0};
};

TextInputState& state();

// Makes these the current sources, taking over one reference of each (null
// for a missing one), and releases the ones they replace once no copy under
// way can still be taking a reference to them.
void replace_sources(InputSource* keyboard, InputSource* keyboard_layout, InputSource* ascii_capable);

}  // namespace platform::apple::text_input::detail
