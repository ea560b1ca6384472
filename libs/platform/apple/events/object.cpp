#include "libs/platform/apple/events/object.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::apple {

namespace {

// Live objects, in an open-addressing table (linear probing, power-of-two
// size): the check on every retain and release is a multiply and a load or
// two. Changes are serialised by the registry's mutex and bump a sequence
// number around themselves; a look-up takes no lock, it reads the table and
// tries again when the sequence moved meanwhile. Outgrown tables stay
// allocated, since a look-up may still be reading one; together they are
// smaller than the current one.
class LiveSet {
 public:
  LiveSet() { add_table(std::make_unique<Table>(6)); }

  bool contains(const Object* object) const {
    for (;;) {
      std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if (before & 1) {  // a change is under way
        std::this_thread::yield();
        continue;
      }
      const Table* t = current_.load(std::memory_order_acquire);
      bool found = false;
      // Bounded: a table read mid-change may look full.
      std::size_t i = t->home(object);
      for (std::size_t probes = 0; probes < t->size; ++probes, i = t->next(i)) {
        const Object* o = t->slots[i].load(std::memory_order_relaxed);
        if (o == object) {
          found = true;
          break;
        }
        if (!o) break;
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) return found;
    }
  }

  // The rest needs the registry's mutex.

  void insert(const Object* object) {
    Change change(sequence_);
    if ((count_ + 1) * 2 > table().size) grow();
    place(table(), object);
    ++count_;
  }

  // Moves later entries of the probe run back into the gap, so look-ups need
  // no markers for removed entries.
  void erase(const Object* object) {
    Table& t = table();
    std::size_t gap = t.home(object);
    while (t.get(gap) != object) {
      if (!t.get(gap)) return;
      gap = t.next(gap);
    }
    Change change(sequence_);
    for (std::size_t i = t.next(gap); t.get(i); i = t.next(i)) {
      // The entry at i may fill the gap unless its home lies after the gap,
      // cyclically up to i.
      std::size_t h = t.home(t.get(i));
      bool stays = gap < i ? (h > gap && h <= i) : (h > gap || h <= i);
      if (stays) continue;
      t.set(gap, t.get(i));
      gap = i;
    }
    t.set(gap, nullptr);
    --count_;
  }

  std::size_t size() const { return count_; }

 private:
  struct Table {
    explicit Table(unsigned bits)
        : size(std::size_t{1} << bits), shift(64 - bits), slots(new std::atomic<const Object*>[size]) {
      for (std::size_t i = 0; i < size; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    std::size_t home(const Object* object) const {
      auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
      return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift);
    }
    std::size_t next(std::size_t i) const { return (i + 1) & (size - 1); }
    const Object* get(std::size_t i) const { return slots[i].load(std::memory_order_relaxed); }
    void set(std::size_t i, const Object* o) { slots[i].store(o, std::memory_order_relaxed); }

    const std::size_t size;
    const unsigned shift;
    const std::unique_ptr<std::atomic<const Object*>[]> slots;
  };

  // A writer's section: odd sequence while it lasts.
  class Change {
   public:
    explicit Change(std::atomic<std::uint64_t>& sequence) : sequence_(sequence) {
      sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
    }
    ~Change() { sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    std::atomic<std::uint64_t>& sequence_;
  };

  Table& table() { return *tables_.back(); }

  static void place(Table& t, const Object* object) {
    std::size_t i = t.home(object);
    while (t.get(i)) i = t.next(i);
    t.set(i, object);
  }

  void add_table(std::unique_ptr<Table> t) {
    tables_.push_back(std::move(t));
    current_.store(tables_.back().get(), std::memory_order_release);
  }

  void grow() {
    const Table& old = table();
    auto bigger = std::make_unique<Table>(64 - old.shift + 1);
    for (std::size_t i = 0; i < old.size; ++i)
      if (const Object* o = old.get(i)) place(*bigger, o);
    add_table(std::move(bigger));
  }

  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<const Table*> current_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;  // the current one last
  std::size_t count_ = 0;
};

struct Registry {
  std::mutex mutex;  // serialises changes of live and the counts read with it
  LiveSet live;
};

// Made out of line, so that the accessor on every retain and release stays
// small enough to be inlined.
[[gnu::noinline]] Registry* make_registry() { return new Registry(); }

[[gnu::always_inline]] inline Registry& registry() {
  static Registry& r = *make_registry();
  return r;
}

[[noreturn]] void gone(const char* what) {
  std::fprintf(stderr, "fatal: %s of an object that was already destroyed\n", what);
  std::abort();
}

}  // namespace

Object::Object() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(this);
}

Object::~Object() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(this);
}

// Retain and release take no lock: the live check reads the table without
// one and the count is atomic.
void retain(const Object* object) {
  if (!object) return;
  if (!registry().live.contains(object)) gone("retain");
  const_cast<Object*>(object)->refs_.fetch_add(1, std::memory_order_relaxed);
}

void release(const Object* object) {
  if (!object) return;
  if (!registry().live.contains(object)) gone("release");
  if (const_cast<Object*>(object)->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// Under the mutex an object found live cannot finish its destruction, so its
// count is still there to read.
long retain_count(const Object* object) {
  if (!object) return 0;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live.contains(object) ? object->refs_.load(std::memory_order_relaxed) : 0;
}

long live_objects() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<long>(r.live.size());
}

}  // namespace platform::apple
