// log::Capture, kept out of the product: it watches the logger through the
// observer hook that the product offers.
#include <mutex>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::log {

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

Capture::Capture() : state_(std::make_unique<State>()) { add_record_observer(this); }

Capture::~Capture() { remove_record_observer(this); }

void Capture::observe(const Record& record) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(record);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t Capture::count(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& r : state_->records)
    if (r.message.find(text) != std::string::npos) ++n;
  return n;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace zvk_common::log
