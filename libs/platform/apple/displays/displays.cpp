/*
 * Answers display queries and gamma table calls from one shared in-memory state. Each call that
 * touches the state locks its mutex for the whole call and looks the display up by id. Table reads
 * and writes work on a display's current tables, and a restore puts its colorsync tables back.
 * Write attempts, restores and callback registrations are recorded in the same state.
 */
#include "libs/platform/apple/displays/displays.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/platform/apple/displays/displays_state.h"
#include "libs/platform/apple/main_queue/main_queue.h"

namespace platform::apple::displays {

namespace detail {

DisplaysState& state() {
  static DisplaysState& s = *new DisplaysState();
  return s;
}

void fatal(const char* message) {
  std::fprintf(stderr, "fatal: displays: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// Returns on the main thread; elsewhere it names the offending call on stderr and aborts the
// process.
void require_main_thread(const char* call) {
  if (main_queue::is_main_thread()) return;
  std::fprintf(stderr, "fatal: displays: %s called off the main thread\n", call);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

namespace {

// The pointer leads into s.displays, so use it only while the caller holds the mutex.
detail::Display* find(detail::DisplaysState& s, DisplayId id) {
  for (auto& d : s.displays)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace

CGError get_online_display_list(std::uint32_t max, DisplayId* ids, std::uint32_t* count) {
  if (!count) return kErrorIllegalArgument;
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // A null list asks for the number of displays, and max is then ignored.
  if (!ids) {
    *count = static_cast<std::uint32_t>(s.displays.size());
    return kErrorSuccess;
  }
  // The count reports what was written, not what exists: with three displays and max 2, two ids
  // are stored and the count is 2.
  std::uint32_t n = std::min<std::uint32_t>(max, static_cast<std::uint32_t>(s.displays.size()));
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = s.displays[i].id;
  *count = n;
  return kErrorSuccess;
}

Uuid* display_create_uuid_from_display_id(DisplayId display) {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  auto* d = find(s, display);
  if (!d || !d->uuid) return nullptr;
  // A new copy on each call, so the result stays valid after the lock is released and the display
  // changes.
  return new Uuid(*d->uuid);
}

String* uuid_create_string(const Uuid* uuid) {
  if (!uuid) return nullptr;
  return new String(uuid->text);
}

bool string_get_c_string(const String* string, char* buffer, std::size_t size) {
  // Room for the terminator is required: a text of 36 characters needs a buffer of 37. On false
  // the buffer is untouched.
  if (!string || !buffer || string->text.size() + 1 > size) return false;
  std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return true;
}

std::uint32_t display_gamma_table_capacity(DisplayId display) {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  auto* d = find(s, display);
  return d ? d->capacity : 0;
}

CGError get_display_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red, float* green,
                                      float* blue, std::uint32_t* sample_count) {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  auto* d = find(s, display);
  if (!d || !red || !green || !blue || !sample_count) return kErrorIllegalArgument;
  if (d->read_error) return *d->read_error;
  // The length comes from the red table alone, so green and blue must be at least as long. A
  // smaller capacity truncates all three alike.
  auto n = std::min<std::size_t>(capacity, d->current.red.size());
  std::copy_n(d->current.red.begin(), n, red);
  std::copy_n(d->current.green.begin(), n, green);
  std::copy_n(d->current.blue.begin(), n, blue);
  *sample_count = static_cast<std::uint32_t>(n);
  return kErrorSuccess;
}

CGError set_display_transfer_by_table(DisplayId display, std::uint32_t size, const float* red, const float* green,
                                      const float* blue) {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  auto* d = find(s, display);
  // The lookup result is judged further down, so that a write to an unknown display is still
  // recorded.
  detail::TableWrite write;
  write.display = display;
  // With any table pointer null nothing is read, and the record keeps its tables as constructed.
  if (red && green && blue) {
    write.tables.red.assign(red, red + size);
    write.tables.green.assign(green, green + size);
    write.tables.blue.assign(blue, blue + size);
  }
  // Bad arguments outrank a size over capacity, which outranks a preset write error. With capacity
  // 256, a size of 257 gives kErrorRangeCheck and leaves the current tables alone.
  if (!d || !red || !green || !blue) write.result = kErrorIllegalArgument;
  else if (size > d->capacity) write.result = kErrorRangeCheck;
  else if (d->write_error) write.result = *d->write_error;
  if (write.result == kErrorSuccess) d->current = write.tables;
  s.writes.push_back(write);
  return write.result;
}

void display_restore_color_sync_settings() {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  for (auto& d : s.displays) d.current = d.colorsync;
  ++s.colorsync_restores;
}

CGError display_register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
  if (!callback) return kErrorIllegalArgument;
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // Duplicates are kept: a pair registered twice is stored twice and needs two removals.
  s.callbacks.emplace_back(callback, user_info);
  return kErrorSuccess;
}

CGError display_remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // Callback and user_info must both match; the first matching entry is erased, and no match is an
  // illegal argument.
  auto it = std::find(s.callbacks.begin(), s.callbacks.end(), std::make_pair(callback, user_info));
  if (it == s.callbacks.end()) return kErrorIllegalArgument;
  s.callbacks.erase(it);
  return kErrorSuccess;
}

}  // namespace platform::apple::displays
