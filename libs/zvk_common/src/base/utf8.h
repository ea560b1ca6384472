#pragma once
// The UTF-8 checks live at the bottom of the tree, in the platform layer, so
// that it reads outside text the same way; zvk_common code names them here.

#include "libs/platform/posix/utf8.h"

namespace zvk_common {

using platform::append_utf8;
using platform::decode_utf8;
using platform::first_invalid_utf8;
using platform::first_utf8_fault;
using platform::is_valid_utf8;
using platform::utf8_fault_text;
using platform::utf8_lossy;
using platform::utf8_sequence_length;
using platform::Utf8Fault;

}  // namespace zvk_common
