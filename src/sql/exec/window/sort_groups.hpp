// The sort groups of a SELECT block's window calls: calls whose partition
// and order keys are the same plain columns, in the same directions, NULL
// placements and collations, share one key evaluation, one sort and one cut
// into partitions.
//
// Lifecycle: group_window_calls creates every group unbuilt; the first call
// that uses a group builds it (prepare_sort_group: key rows, the stable sort,
// the partitions); release_sort_group frees its data after its last user.
// Calls are evaluated in call order, so every user finds its group built.
// A call with a key that is not a plain column (after looking through
// COLLATE) gets a group of its own.
#pragma once

#include <span>
#include <vector>

#include "sql/eval/column_scope.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/exec/window/window_sort.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// One key of the sort that calls sharing a window order have in common.
struct WindowKey {
  std::uint64_t column = 0;
  Collation collation = Collation::Binary;
  bool descending = false;
  bool nulls_first = true;
  friend auto operator<=>(const WindowKey&, const WindowKey&) = default;
};

struct WindowSortGroup {
  std::size_t last_user = 0;
  bool built = false;
  bool released = false;
  // Built data.
  std::size_t partition_keys = 0;
  std::vector<sql::OrderByItem> items;  // PARTITION BY keys (ascending, NULLS FIRST), then ORDER BY
  std::vector<Collation> collations;    // one per key
  std::vector<std::vector<Value>> key_rows;
  std::vector<Position> order;          // input row indexes in window order
  std::vector<FrameRange> partitions;   // ranges of `order`

  WindowSortContext sort_context() const { return {key_rows, items, collations}; }
};

struct WindowGrouping {
  std::vector<std::size_t> group_of_call;
  std::vector<WindowSortGroup> groups;
};

// A key expression reduced to an input column position, or none.
std::optional<std::uint64_t> key_column_position(const sql::Expr& e, const eval::ColumnScope& scope);

Result<WindowGrouping, SqlError> group_window_calls(std::span<const sql::WindowSpec* const> calls,
                                                   const eval::ColumnScope& scope, const CancelToken* token);

// The call's group, built on first use.
Result<const WindowSortGroup*, SqlError> prepare_sort_group(WindowGrouping& grouping, std::size_t call_index,
                                                            const sql::WindowSpec& spec,
                                                            std::span<const std::vector<Value>> rows,
                                                            const eval::ColumnScope& scope,
                                                            const eval::RowContext& row_template,
                                                            eval::InputSlotProvider* slots);

void release_sort_group(WindowGrouping& grouping, std::size_t call_index);

}  // namespace viduvurar::exec
