/*
 * Publishes the option tables as immutable snapshots that readers use without a lock, and frees
 * old ones by hazard pointers. A reader announces the snapshot it uses in its thread's slot; a
 * writer copies the current snapshot, replaces one table, swaps the pointer and then deletes those
 * retired snapshots that no slot announces. Writers are serialised by a mutex, which also guards
 * the retired list.
 */
#include "libs/zvk_common/src/config/option_tables.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "libs/zvk_common/src/base/guarded.h"

namespace zvk_common::config {

namespace {

// One reader's published hazard: the snapshot it is reading. Slots are never
// freed; a thread that ends gives its slot back for the next thread.
struct alignas(64) Slot {
  std::atomic<const OptionTables*> hazard{nullptr};
  // Starts as taken because a new slot goes straight to the thread that created it.
  std::atomic<bool> taken{true};
  Slot* next = nullptr;
};

class TablesCell {
 public:
  TablesCell() {
    auto* first = new OptionTables;
    auto empty = std::make_shared<const StringMap>();
    // All four share one empty map, so readers can dereference a table that was never published.
    first->override_map = first->stored = first->default_map = first->builtin = empty;
    current_.store(first, std::memory_order_release);
  }

  Slot* acquire_slot() {
    for (Slot* s = slots_.load(std::memory_order_acquire); s; s = s->next) {
      bool expected = false;
      if (s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) return s;
    }
    auto* s = new Slot;
    s->next = slots_.load(std::memory_order_relaxed);
    // A failed exchange loads the new head into s->next, so the empty body is enough to retry.
    while (!slots_.compare_exchange_weak(s->next, s, std::memory_order_acq_rel)) {
    }
    return s;
  }

  const OptionTables* protect(Slot& slot) {
    const OptionTables* p = current_.load(std::memory_order_acquire);
    for (;;) {
      slot.hazard.store(p, std::memory_order_seq_cst);
      const OptionTables* again = current_.load(std::memory_order_seq_cst);
      // The second load proves that p was still current after it was announced. If a writer
      // swapped A for B in between, its scan may have missed the announcement and deleted A, so
      // the loop starts over with B.
      if (again == p) return p;
      p = again;
    }
  }

  void publish(OptionTable which, const StringMap* table, const char* poison_message) {
    std::lock_guard lock(publish_);
    const OptionTables* cur = current_.load(std::memory_order_relaxed);
    std::shared_ptr<const StringMap>* part = nullptr;
    // Copies four shared pointers and the poison messages, not the maps. A poisoned table
    // therefore stays poisoned in later snapshots.
    auto* next = new OptionTables(*cur);
    switch (which) {
      case kOverrideTable: part = &next->override_map; break;
      case kStoredTable: part = &next->stored; break;
      case kDefaultTable: part = &next->default_map; break;
      case kBuiltinTable: part = &next->builtin; break;
    }
    if (!table) {
      next->poisoned[which] = poison_message;
    } else if (**part == *table) {
      // Most writes of Config2 leave its options alone.
      delete next;
      return;
    } else {
      *part = std::make_shared<const StringMap>(*table);
    }
    // The swap must precede the scan in reclaim: a reader missed by the scan then sees the new
    // pointer on its second load.
    const OptionTables* old = current_.exchange(next, std::memory_order_seq_cst);
    retired_.push_back(old);
    reclaim();
  }

 private:
  // Frees every retired snapshot that no reader has published.
  void reclaim() {
    std::vector<const OptionTables*> in_use;
    for (Slot* s = slots_.load(std::memory_order_acquire); s; s = s->next)
      if (const OptionTables* p = s->hazard.load(std::memory_order_seq_cst)) in_use.push_back(p);
    // Snapshots still in use stay in the list until a later publish.
    std::erase_if(retired_, [&](const OptionTables* r) {
      for (const OptionTables* p : in_use)
        if (p == r) return false;
      delete r;
      return true;
    });
  }

  std::atomic<const OptionTables*> current_{nullptr};
  std::atomic<Slot*> slots_{nullptr};
  std::mutex publish_;  // innermost: taken under a cell's write lock only
  std::vector<const OptionTables*> retired_;
};

TablesCell& tables_cell() {
  static auto& cell = *new TablesCell;
  return cell;
}

struct SlotOwner {
  Slot* slot = tables_cell().acquire_slot();
  ~SlotOwner() {
    // Cleared before the slot is given back; afterwards this could wipe the announcement of the
    // slot's next owner.
    slot->hazard.store(nullptr, std::memory_order_release);
    slot->taken.store(false, std::memory_order_release);
  }
};

// One slot per thread is why look-ups must not nest: the inner hold would clear the announcement
// that the outer one relies on.
Slot& my_slot() {
  thread_local SlotOwner owner;
  return *owner.slot;
}

}  // namespace

namespace detail {

TablesReadHold::TablesReadHold() {
  Slot& s = my_slot();
  slot = &s;
  tables = tables_cell().protect(s);
}

TablesReadHold::~TablesReadHold() {
  static_cast<Slot*>(slot)->hazard.store(nullptr, std::memory_order_release);
}

}  // namespace detail

void publish_option_table(OptionTable which, const StringMap* table, const char* poison_message) {
  tables_cell().publish(which, table, poison_message);
}

void option_cell_hook_override(const StringMap* m) {
  publish_option_table(kOverrideTable, m, "OVERRIDE_OPTION_MAP lock is poisoned");
}
void option_cell_hook_default(const StringMap* m) {
  publish_option_table(kDefaultTable, m, "DEFAULT_OPTION_MAP lock is poisoned");
}
void option_cell_hook_builtin(const StringMap* m) {
  publish_option_table(kBuiltinTable, m, "BUILTIN_OPTION_MAP lock is poisoned");
}
void option_cell_hook_config2(const Config2* c) {
  publish_option_table(kStoredTable, c ? &c->options : nullptr, "SHARED_CONFIG2 lock is poisoned");
}

}  // namespace zvk_common::config
