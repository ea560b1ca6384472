#pragma once
// Test controls of the text-input stand-in: the three current input sources
// (each may be missing, lack layout data or an identifier), the keyboard type,
// and how many translations were made.

#include <cstdint>
#include <optional>

#include "libs/platform/apple/text_input/text_input_state.h"

namespace zvk_testing::apple {

using platform::apple::text_input::detail::SourceSpec;

SourceSpec us_source();
SourceSpec azerty_source();

// Keyboard source, keyboard-layout source, ASCII-capable layout source.
void set_current_sources(std::optional<SourceSpec> keyboard, std::optional<SourceSpec> keyboard_layout,
                         std::optional<SourceSpec> ascii_capable);
// All three the same.
void set_current_source(std::optional<SourceSpec> source);

void set_keyboard_type(std::uint32_t type);

std::uint64_t translation_count();

// References to the current sources held outside the stand-in (copies not
// yet released).
long outstanding_source_references();

}  // namespace zvk_testing::apple
