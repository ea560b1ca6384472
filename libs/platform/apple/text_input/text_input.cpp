#include "libs/platform/apple/text_input/text_input.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "libs/platform/apple/text_input/layout.h"
#include "libs/platform/apple/text_input/text_input_state.h"

namespace platform::apple::text_input {

namespace {

// The copies of the current sources take no lock, yet a replacement must not
// release a source a copy has read but not yet retained. So each thread that
// copies has a mark, odd while it is between reading a pointer and retaining
// it; a replacement swaps the pointers, then waits for every mark that is odd
// to move on before it releases the old sources. A copy's mark must be seen
// before its read of the pointer: where the kernel offers a barrier across
// the process (membarrier), the replacement runs it and the copy needs no
// fence; elsewhere the copy fences.
struct alignas(64) CopyMark {
  std::atomic<std::uint64_t> sequence{0};  // written by its thread only
  std::atomic<bool> in_use{true};          // false: its thread is gone, free to claim
  CopyMark* next = nullptr;                // set once, under the mutex
};

struct CopyMarks {
  std::mutex mutex;  // claims and waits
  CopyMark* marks = nullptr;  // every mark made; marks are kept for reuse
  bool process_barrier = false;  // set once, before any copy
};

bool register_process_barrier() {
  long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
         ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

[[gnu::noinline]] CopyMarks* make_copy_marks() {
  auto* m = new CopyMarks();
  m->process_barrier = register_process_barrier();
  return m;
}

[[gnu::always_inline]] inline CopyMarks& copy_marks() {
  static CopyMarks& m = *make_copy_marks();
  return m;
}

// A thread's mark, handed back when the thread ends. A copy made later on
// that thread, from another thread-local's destructor, claims a new one.
struct ThreadMark {
  CopyMark* mark = nullptr;
  ~ThreadMark() {
    if (mark) std::exchange(mark, nullptr)->in_use.store(false, std::memory_order_release);
  }
};
thread_local ThreadMark this_thread_mark;

[[gnu::noinline]] CopyMark& claim_mark() {
  auto& m = copy_marks();
  std::lock_guard lock(m.mutex);
  CopyMark* mark = m.marks;
  while (mark && mark->in_use.load(std::memory_order_acquire)) mark = mark->next;
  if (mark) {
    mark->in_use.store(true, std::memory_order_relaxed);
  } else {
    mark = new CopyMark();
    mark->next = m.marks;
    m.marks = mark;
  }
  this_thread_mark.mark = mark;
  return *mark;
}

// Returns once every copy that may have read a pointer before the caller
// swapped it has retained what it read.
void wait_for_copies() {
  auto& m = copy_marks();
  if (m.process_barrier) {
    if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
      std::fprintf(stderr, "fatal: the process-wide memory barrier failed after it was registered\n");
      std::abort();
    }
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  std::lock_guard lock(m.mutex);
  for (const CopyMark* mark = m.marks; mark; mark = mark->next) {
    std::uint64_t seen = mark->sequence.load(std::memory_order_acquire);
    if (seen & 1)
      while (mark->sequence.load(std::memory_order_acquire) == seen) std::this_thread::yield();
  }
}

}  // namespace

namespace detail {

InputSource* make_source(const std::optional<SourceSpec>& spec) {
  if (!spec) return nullptr;
  return new InputSource(spec->layout_data ? new Data(*spec->layout_data) : nullptr,
                         spec->id ? new String(*spec->id) : nullptr);
}

TextInputState& state() {
  static TextInputState& s = *[] {
    auto* st = new TextInputState();
    SourceSpec us{encode_layout(us_layout_spec()), std::string(kUsLayoutId)};
    st->keyboard.store(make_source(us), std::memory_order_relaxed);
    st->keyboard_layout.store(make_source(us), std::memory_order_relaxed);
    st->ascii_capable.store(make_source(us), std::memory_order_relaxed);
    return st;
  }();
  return s;
}

void replace_sources(InputSource* keyboard, InputSource* keyboard_layout, InputSource* ascii_capable) {
  auto& s = state();
  InputSource* old[3];
  {
    std::lock_guard lock(s.mutex);
    old[0] = s.keyboard.exchange(keyboard);
    old[1] = s.keyboard_layout.exchange(keyboard_layout);
    old[2] = s.ascii_capable.exchange(ascii_capable);
  }
  wait_for_copies();
  for (auto* o : old) release(o);
}

}  // namespace detail

namespace {

// Takes no lock: the mark is odd from before the pointer is read until the
// source is retained, which a replacement waits for.
InputSource* copy_source(std::atomic<InputSource*> detail::TextInputState::*which) {
  auto& s = detail::state();
  const bool process_barrier = copy_marks().process_barrier;
  CopyMark& mark = this_thread_mark.mark ? *this_thread_mark.mark : claim_mark();
  const std::uint64_t sequence = mark.sequence.load(std::memory_order_relaxed);
  mark.sequence.store(sequence + 1, std::memory_order_relaxed);
  if (process_barrier)
    std::atomic_signal_fence(std::memory_order_seq_cst);
  else
    std::atomic_thread_fence(std::memory_order_seq_cst);
  InputSource* source = (s.*which).load(std::memory_order_acquire);
  retain(source);
  mark.sequence.store(sequence + 2, std::memory_order_release);
  return source;
}

struct KeyRecord {
  std::uint8_t dead_state = 0;  // non-zero: a dead key
  std::size_t length = 0;
  std::array<char16_t, 4> units{};
};

struct ParsedLayout {
  std::array<KeyRecord, 128> keys;
  std::vector<std::pair<std::pair<std::uint8_t, std::uint8_t>, KeyRecord>> compose;
};

bool read_units(const std::uint8_t* p, std::size_t len, std::size_t& pos, std::size_t n, KeyRecord& rec) {
  if (n > 4 || len - pos < 2 * n) return false;
  rec.length = n;
  for (std::size_t i = 0; i < n; ++i, pos += 2)
    rec.units[i] = static_cast<char16_t>(p[pos] | (static_cast<unsigned>(p[pos + 1]) << 8));
  return true;
}

bool parse(const std::uint8_t* p, std::size_t len, ParsedLayout& out) {
  if (!p || len < 4 || std::memcmp(p, "ZKL1", 4) != 0) return false;
  std::size_t pos = 4;
  for (auto& rec : out.keys) {
    if (pos >= len) return false;
    std::uint8_t head = p[pos++];
    if (head & 0x80) {
      rec.dead_state = head & 0x7F;
      if (rec.dead_state == 0) return false;
    } else if (!read_units(p, len, pos, head, rec)) {
      return false;
    }
  }
  while (pos < len) {
    if (len - pos < 3) return false;
    std::uint8_t st = p[pos], code = p[pos + 1], n = p[pos + 2];
    pos += 3;
    KeyRecord rec;
    if (n == 0 || !read_units(p, len, pos, n, rec)) return false;
    out.compose.push_back({{st, code}, rec});
  }
  return true;
}

void emit(const KeyRecord& rec, std::size_t max_length, std::size_t* actual_length, char16_t* out) {
  std::size_t n = rec.length < max_length ? rec.length : max_length;
  for (std::size_t i = 0; i < n; ++i) out[i] = rec.units[i];
  *actual_length = n;
}

}  // namespace

InputSource::~InputSource() {
  release(layout);
  release(id);
}

InputSource* copy_current_keyboard_input_source() { return copy_source(&detail::TextInputState::keyboard); }
InputSource* copy_current_keyboard_layout_input_source() {
  return copy_source(&detail::TextInputState::keyboard_layout);
}
InputSource* copy_current_ascii_capable_keyboard_layout_input_source() {
  return copy_source(&detail::TextInputState::ascii_capable);
}

std::uint32_t keyboard_type() {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  return s.keyboard_type;
}

std::int32_t key_translate(const std::uint8_t* layout, std::size_t layout_length, std::uint16_t key_code,
                           std::uint16_t /*action*/, std::uint32_t modifier_state, std::uint32_t /*keyboard_type*/,
                           std::uint32_t /*options*/, std::uint32_t* dead_key_state, std::size_t max_length,
                           std::size_t* actual_length, char16_t* out) {
  detail::state().translations.fetch_add(1);
  if (!dead_key_state || !actual_length || (max_length > 0 && !out)) return kTranslateBadParam;
  *actual_length = 0;
  ParsedLayout parsed;
  if (!parse(layout, layout_length, parsed)) return kTranslateBadLayout;
  if (key_code > 127 || modifier_state != 0) return kTranslateOk;
  const KeyRecord& key = parsed.keys[key_code];
  std::uint32_t st = *dead_key_state;
  if (st != 0) {
    for (const auto& [at, rec] : parsed.compose) {
      if (at.first == st && at.second == key_code) {
        *dead_key_state = 0;
        emit(rec, max_length, actual_length, out);
        return kTranslateOk;
      }
    }
  }
  if (key.dead_state != 0) {
    *dead_key_state = key.dead_state;
    return kTranslateOk;
  }
  *dead_key_state = 0;
  emit(key, max_length, actual_length, out);
  return kTranslateOk;
}

}  // namespace platform::apple::text_input
