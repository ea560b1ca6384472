#pragma once
// The tables that option look-ups read (override, stored, default, builtin),
// kept as one immutable snapshot behind one atomic pointer. Readers take no
// lock: a look-up sees every table of one snapshot, never a mix of two. The
// cells' write hooks build a new snapshot under their own write locks and
// swap it in, so writers keep the cells' locks and their order.

#include <memory>

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

struct OptionTables {
  std::shared_ptr<const StringMap> override_map;
  std::shared_ptr<const StringMap> stored;
  std::shared_ptr<const StringMap> default_map;
  std::shared_ptr<const StringMap> builtin;
  // Per table (indexed by OptionTable): the poison message of a cell whose
  // writer failed; readers of that table abort with it, as they would on the
  // cell's lock.
  const char* poisoned[4] = {};
  // Aborts when the table's cell is poisoned.
  void check(int table) const {
    if (poisoned[table]) poisoned_abort(poisoned[table]);
  }
};

enum OptionTable : int { kOverrideTable = 0, kStoredTable = 1, kDefaultTable = 2, kBuiltinTable = 3 };

// Replaces one table of the snapshot (nullptr: the cell is poisoned with
// `poison_message`). Called from the cells' write hooks only.
void publish_option_table(OptionTable which, const StringMap* table, const char* poison_message);

// Runs f(const OptionTables&) on the current snapshot. f must not call back
// into the option look-ups.
template <class F>
decltype(auto) with_option_tables(F&& f);

namespace detail {
struct TablesReadHold {
  TablesReadHold();
  ~TablesReadHold();
  TablesReadHold(const TablesReadHold&) = delete;
  TablesReadHold& operator=(const TablesReadHold&) = delete;
  const OptionTables* tables;
  void* slot;
};
}  // namespace detail

template <class F>
decltype(auto) with_option_tables(F&& f) {
  detail::TablesReadHold hold;
  return std::forward<F>(f)(*hold.tables);
}

// The write hooks of the cells (installed by their accessors).
void option_cell_hook_override(const StringMap* m);
void option_cell_hook_default(const StringMap* m);
void option_cell_hook_builtin(const StringMap* m);
void option_cell_hook_config2(const Config2* c);

}  // namespace zvk_common::config
