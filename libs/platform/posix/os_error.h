#pragma once
// The one description of an errno value.

#include <string>

namespace platform {

// The system's description of the errno value ("No such file or directory").
std::string os_error_message(int err);

// The description with its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace platform
