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

struct TextInputState {
  std::mutex mutex;
  std::optional<SourceSpec> keyboard, keyboard_layout, ascii_capable;
  std::uint32_t keyboard_type = 40;
  std::atomic<std::uint64_t> translations{0};
};

TextInputState& state();

}  // namespace platform::apple::text_input::detail
