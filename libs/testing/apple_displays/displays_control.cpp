/*
 * Edits and reads the one display and event-tap state behind pd::detail::state(), under that
 * state's mutex. Adding, removing or re-moding a display also queues the reconfiguration callbacks
 * on the main queue, so they wait until that queue is served, as run_main_loop does after the
 * taps. Getters return copies, which later changes to the state do not touch.
 */
#include "libs/testing/apple_displays/displays_control.h"

#include <algorithm>
#include <utility>

#include "libs/testing/apple/main_queue_control.h"

namespace zvk_testing::apple_displays {

namespace mq = platform::apple::main_queue;

namespace {

// The caller holds s.mutex and stops using the pointer before releasing it, since adding or
// removing a display may move or destroy the entry. If an id was added twice, the first entry is
// found.
pd::detail::Display* find(pd::detail::DisplaysState& s, DisplayId id) {
  for (auto& d : s.displays)
    if (d.id == id) return &d;
  return nullptr;
}

// Tells the callbacks registered now, on the main queue: first the begin
// flag, then the change itself.
void notify(DisplayId id, std::uint32_t flag) {
  auto& s = pd::detail::state();
  std::vector<std::pair<pd::ReconfigurationCallback, void*>> now;
  {
    std::lock_guard lock(s.mutex);
    // The copy fixes who may hear of this change: a callback registered after this point is not
    // told, even if the queue is served later.
    now = s.callbacks;
  }
  for (std::uint32_t f : {pd::kBeginConfigurationFlag, flag}) {
    mq::async([now, id, f] {
      for (const auto& cb : now) {
        bool still = false;
        {
          auto& st = pd::detail::state();
          std::lock_guard lock(st.mutex);
          // Looked up again just before each call, by function and context together, because an
          // earlier callback may have removed this one. The lock ends before the call, so a
          // callback can take the mutex itself, for example to unregister.
          still = std::find(st.callbacks.begin(), st.callbacks.end(), cb) != st.callbacks.end();
        }
        if (still) cb.first(id, f, cb.second);
      }
    });
  }
}

}  // namespace

GammaTables ramp(std::uint32_t samples, float top) {
  GammaTables t;
  for (std::uint32_t i = 0; i < samples; ++i) {
    // Five samples with top 1 give 0, 0.25, 0.5, 0.75 and 1. A single sample would divide by zero,
    // so it gets top itself.
    float v = samples > 1 ? top * static_cast<float>(i) / static_cast<float>(samples - 1) : top;
    t.red.push_back(v);
    t.green.push_back(v);
    t.blue.push_back(v);
  }
  return t;
}

GammaTables zeros(std::uint32_t samples) {
  GammaTables t;
  t.red.assign(samples, 0.0f);
  t.green.assign(samples, 0.0f);
  t.blue.assign(samples, 0.0f);
  return t;
}

bool all_zero(const GammaTables& t) {
  auto zero = [](const std::vector<float>& v) { return std::all_of(v.begin(), v.end(), [](float f) { return f == 0.0f; }); };
  // all_of is true for an empty range, so without the check on red, tables with no entries would
  // count as blacked out.
  return !t.red.empty() && zero(t.red) && zero(t.green) && zero(t.blue);
}

DisplaySpec display(DisplayId id) {
  DisplaySpec spec;
  spec.id = id;
  char uuid[40];
  // The id fills the last group as 12 hex digits, so id 26 ends in 00000000001A and different ids
  // give different UUIDs. The 36 characters and the terminator fit in 40 bytes.
  std::snprintf(uuid, sizeof uuid, "5D1A0C2E-0000-4000-8000-%012X", id);
  spec.uuid = uuid;
  return spec;
}

void add_display(const DisplaySpec& spec) {
  auto& s = pd::detail::state();
  {
    std::lock_guard lock(s.mutex);
    pd::detail::Display d;
    d.id = spec.id;
    d.uuid = spec.uuid;
    d.capacity = spec.capacity;
    d.current = spec.current;
    d.colorsync = spec.colorsync;
    d.read_error = spec.read_error;
    d.write_error = spec.write_error;
    s.displays.push_back(std::move(d));
  }
  // The block above has released the mutex by now, which notify takes itself. Callbacks that run
  // later find the display already in the list.
  notify(spec.id, pd::kAddFlag);
}

void remove_display(DisplayId id) {
  auto& s = pd::detail::state();
  {
    std::lock_guard lock(s.mutex);
    std::erase_if(s.displays, [id](const auto& d) { return d.id == id; });
  }
  // An unknown id removes nothing, but the callbacks are told all the same.
  notify(id, pd::kRemoveFlag);
}

// Leaves the stored display as it is and does not check that the id exists.
void change_display_mode(DisplayId id) { notify(id, pd::kSetModeFlag); }

// Both errors are replaced together, so passing nullopt for one clears it. An unknown id is
// ignored.
void set_display_errors(DisplayId id, std::optional<pd::CGError> read_error, std::optional<pd::CGError> write_error) {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  if (auto* d = find(s, id)) {
    d->read_error = read_error;
    d->write_error = write_error;
  }
}

void system_restores_gamma(DisplayId id) {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  if (auto* d = find(s, id)) d->current = d->colorsync;
}

std::optional<GammaTables> display_tables(DisplayId id) {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  if (auto* d = find(s, id)) return d->current;
  return std::nullopt;
}

std::vector<TableWrite> table_writes() {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  return s.writes;
}

std::size_t colorsync_restores() {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  return s.colorsync_restores;
}

std::size_t registered_reconfiguration_callbacks() {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  return s.callbacks.size();
}

void fail_tap_creation(bool fail) {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  s.fail_tap_creation = fail;
}

std::size_t live_taps() {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  return s.taps.size();
}

bool tap_active() {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  for (auto* tap : s.taps) {
    if (!tap->enabled) continue;
    for (const auto& entry : s.main_loop_sources)
      if (entry.first->port == tap) return true;
  }
  return false;
}

void inject_local_input(std::uint32_t type, std::int64_t source_state, std::int64_t user_data) {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  pd::detail::PendingEvent e;
  e.type = type;
  e.source_state = source_state;
  e.user_data = user_data;
  s.injected.push_back(e);
}

std::vector<TapRecord> tap_records() {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  return s.tap_records;
}

void disable_tap_by_timeout() { pd::detail::disable_taps(pd::kEventTapDisabledByTimeout); }
void disable_tap_by_user_input() { pd::detail::disable_taps(pd::kEventTapDisabledByUserInput); }

std::size_t run_main_loop(mq::MainQueueClock::duration advance) {
  // Taps go first, so whatever serving them puts on the main queue is there when it is pumped. The
  // result is the sum of both return values.
  std::size_t n = pd::detail::serve_taps();
  return n + zvk_testing::apple::pump_main_queue(advance);
}

std::vector<std::string> nslog_lines() {
  auto& s = pd::detail::state();
  std::lock_guard lock(s.mutex);
  return s.log_lines;
}

// Counts matching lines, not matches: a line that holds the text twice adds one.
std::size_t nslog_count(const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : nslog_lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace zvk_testing::apple_displays
