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
  std::mutex mutex;
  // One reference each; the copy functions hand out more.
  InputSource* keyboard = nullptr;
  InputSource* keyboard_layout = nullptr;
  InputSource* ascii_capable = nullptr;
  std::uint32_t keyboard_type = 40;
  std::atomic<std::uint64_t> translations{0};
};

TextInputState& state();

}  // namespace platform::apple::text_input::detail
