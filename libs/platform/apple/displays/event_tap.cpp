/*
 * Creates taps and run-loop sources, keeps track of them in the shared display state, and offers
 * events to the taps one main-loop turn at a time. The state lists hold plain pointers without
 * references; the destructors take their objects out again. A source keeps its tap alive, and a
 * tap sees input only while it is enabled and one of its sources is listed. Callbacks and final
 * releases must happen with the display lock free, because both can come back for that lock.
 */
#include "libs/platform/apple/displays/event_tap.h"

#include <algorithm>

#include "libs/platform/apple/displays/displays_state.h"
#include "libs/platform/apple/events/events_state.h"

namespace platform::apple::displays {

// Runs when the last reference goes and takes the display lock, which is not recursive. Releasing
// a tap while holding that lock could therefore deadlock.
MachPort::~MachPort() {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  std::erase(s.taps, this);
}

RunLoopSource::RunLoopSource(MachPort* port) : port(port) { retain(port); }

RunLoopSource::~RunLoopSource() {
  {
    // The inner block ends the lock before the port is released, since that release may run the
    // tap's destructor, which locks again. The source is removed in every mode it was added under.
    auto& s = detail::state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.main_loop_sources, [this](const auto& entry) { return entry.first == this; });
  }
  release(port);
}

MachPort* event_tap_create(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                           std::uint64_t events_of_interest, TapCallback callback, void* user_info) {
  detail::require_main_thread("CGEventTapCreate");
  (void)location;
  (void)placement;
  (void)options;
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // A null callback is refused here, so the code that later calls the callback need not check it.
  if (s.fail_tap_creation || !callback) return nullptr;
  auto* tap = new MachPort(events_of_interest, callback, user_info);
  s.taps.push_back(tap);
  return tap;
}

void event_tap_enable(MachPort* tap, bool enable) {
  detail::require_main_thread("CGEventTapEnable");
  if (!tap) return;
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // The flag is read afresh for each event, so a change made in a callback already counts for the
  // next event of the same turn.
  tap->enabled = enable;
}

RunLoopSource* mach_port_create_run_loop_source(MachPort* port, long order) {
  detail::require_main_thread("CFMachPortCreateRunLoopSource");
  (void)order;
  if (!port) return nullptr;
  return new RunLoopSource(port);
}

RunLoop* run_loop_get_main() {
  detail::require_main_thread("CFRunLoopGetMain");
  // Made on the first call and kept for the life of the process; no reference is added for the
  // caller.
  static RunLoop* main_loop = new RunLoop();
  return main_loop;
}

void run_loop_add_source(RunLoop* loop, RunLoopSource* source, RunLoopMode mode) {
  detail::require_main_thread("CFRunLoopAddSource");
  if (!loop || !source || loop != run_loop_get_main()) return;
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // Source and mode together form the entry: adding the same pair twice keeps one, while Default
  // and Common give two that must be removed separately.
  auto entry = std::make_pair(source, mode);
  if (std::find(s.main_loop_sources.begin(), s.main_loop_sources.end(), entry) == s.main_loop_sources.end())
    s.main_loop_sources.push_back(entry);
}

void run_loop_remove_source(RunLoop* loop, RunLoopSource* source, RunLoopMode mode) {
  detail::require_main_thread("CFRunLoopRemoveSource");
  if (!loop || !source) return;
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  std::erase(s.main_loop_sources, std::make_pair(source, mode));
}

namespace detail {

namespace {

// Taps that see an event of this type now, each with a reference for the caller.
std::vector<MachPort*> taps_for(std::uint32_t type) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<MachPort*> out;
  for (MachPort* tap : s.taps) {
    // The range check must come before the shift, because shifting a 64-bit value by 64 or more is
    // undefined. Type 10, for instance, tests bit 0x400.
    if (!tap->enabled || type >= 64 || !(tap->mask & (std::uint64_t{1} << type))) continue;
    bool in_loop = std::any_of(s.main_loop_sources.begin(), s.main_loop_sources.end(),
                               [tap](const auto& entry) { return entry.first->port == tap; });
    if (!in_loop) continue;
    // Keeps the tap alive once the lock is gone, even if a callback releases it.
    retain(tap);
    out.push_back(tap);
  }
  return out;
}

void record(const TapRecord& r) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.tap_records.push_back(r);
}

// Asks the taps in creation order until one drops the event. With two taps and the first returning
// null, there is one record with passed false; the second is not called, but its reference is
// still released.
void offer(const PendingEvent& p) {
  auto taps = taps_for(p.type);
  if (taps.empty()) return;
  auto* event = new events::Event();
  event->type = p.type;
  event->key_code = p.key_code;
  event->location = p.position;
  event->fields[events::kFieldSourceUserData] = p.user_data;
  event->fields[events::kFieldSourceStateId] = p.source_state;
  bool passed = true;
  for (MachPort* tap : taps) {
    // The callback runs without our lock: it may enable its tap again.
    if (passed) {
      events::Event* out = tap->callback(nullptr, p.type, event, tap->user_info);
      passed = out != nullptr;
      record(TapRecord{p.type, p.user_data, p.source_state, passed});
    }
    release(tap);
  }
  release(event);
}

}  // namespace

// Takes a snapshot of the waiting events under both locks, events first and displays second, then
// offers them with neither held. Whatever a callback posts waits for the next turn.
std::size_t serve_taps() {
  require_main_thread("the main run loop");
  std::vector<PendingEvent> pending;
  {
    auto& es = events::detail::state();
    std::lock_guard elock(es.mutex);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A test that cleared the records starts the count again.
    if (s.posted_seen > es.posted.size()) s.posted_seen = 0;
    // Starts where the last turn stopped: with 3 seen and 5 posted, indexes 3 and 4 are read.
    // Posts at other locations are skipped but still count as seen.
    for (std::size_t i = s.posted_seen; i < es.posted.size(); ++i) {
      const auto& e = es.posted[i];
      if (e.location != events::kTapHid) continue;
      pending.push_back(PendingEvent{e.type, e.field(events::kFieldSourceUserData),
                                     e.field(events::kFieldSourceStateId), e.position, e.key_code});
    }
    s.posted_seen = es.posted.size();
    pending.insert(pending.end(), s.injected.begin(), s.injected.end());
    s.injected.clear();
  }
  for (const auto& p : pending) offer(p);
  // Includes events that no tap was interested in.
  return pending.size();
}

void disable_taps(std::uint32_t reason) {
  require_main_thread("the main run loop");
  std::vector<MachPort*> taps;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (MachPort* tap : s.taps) {
      // Cleared before the callbacks run, so a tap that enables itself again in its callback stays
      // enabled.
      tap->enabled = false;
      retain(tap);
      taps.push_back(tap);
    }
  }
  for (MachPort* tap : taps) {
    auto* event = new events::Event();
    // The reason arrives only as the type argument; the event itself is a blank one. Neither the
    // mask nor the run loop is consulted for this notice.
    events::Event* out = tap->callback(nullptr, reason, event, tap->user_info);
    record(TapRecord{reason, 0, 0, out != nullptr});
    release(event);
    release(tap);
  }
}

}  // namespace detail
}  // namespace platform::apple::displays
