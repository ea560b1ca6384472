#pragma once
// Names for threads, as the process table shows them.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The longest thread name this system keeps, in bytes (Linux: 15 plus the
// terminating NUL).
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The longest prefix of `name` that fits: at most kMaxThreadNameBytes bytes,
// cut before a NUL and never inside a UTF-8 sequence.
std::string fitting_thread_name(std::string_view name);

// Names the calling thread with the fitting prefix of `name`. Gives the
// errno of a refusal, 0 on success; a thread without a name works the same,
// so callers only report it.
int set_current_thread_name(std::string_view name);

}  // namespace platform
