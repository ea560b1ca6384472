#pragma once
// Test output: messages print as their JSON text.

#include <ostream>

#include "libs/zvk_common/src/ipc_data/data.h"

namespace zvk_common::ipc_data {

inline void PrintTo(const Data& d, std::ostream* os) { *os << write_data_message(d); }

inline void PrintTo(const json::Result<Data>& r, std::ostream* os) {
  if (r) {
    *os << write_data_message(*r);
  } else {
    *os << "error: " << r.error().text();
  }
}

}  // namespace zvk_common::ipc_data
