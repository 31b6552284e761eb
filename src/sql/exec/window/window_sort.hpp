// The sorted partitioning of a window's input rows: the key rows of every
// input row, the rows sorted stably by their keys, and the cut into
// partitions.
//
// Keys are the call's PARTITION BY expressions (ascending, NULLS FIRST) and
// then its ORDER BY items; the sort compares key rows with compare_sort_rows,
// whose value order is total (NaN after the numbers, equal only to NaN), so
// partitions and peers never depend on a non-transitive comparison. Rows
// equal on every key keep input order, with or without a token: with one,
// the shared interruptible sort runs in 1024-row chunks and bottom-up merges
// that take the left run on ties; a tripped token gives the interrupted
// error and no order.
#pragma once

#include <span>
#include <vector>

#include "sql/eval/row_context.hpp"
#include "sql/exec/window/frame.hpp"
#include "sql/sort/window_sort.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

using sort::Position;
using sort::WindowSortContext;

// The key values of every input row (row r's keys at r), evaluated once per
// row under the row context template with the token; the first error ends it.
Result<std::vector<std::vector<Value>>, SqlError> evaluate_window_keys(std::span<const sql::Expr* const> keys,
                                                                       std::span<const std::vector<Value>> rows,
                                                                       const eval::RowContext& row_template,
                                                                       eval::InputSlotProvider* slots);

// The three-way comparison of two input rows by their key rows.
std::weak_ordering window_key_comparator(const WindowSortContext& context, Position a, Position b) noexcept;

// Sorts positions (input row indexes) stably by their key rows.
Result<void, SqlError> sort_window_rows(std::span<Position> positions, const WindowSortContext& context,
                                        const CancelToken* token);

// The tokenless sorter that sort_driver_window calls.
class WindowRowsSorter final : public sort::WindowRowSorter {
 public:
  void sort_window_rows(std::span<Position> positions, const WindowSortContext& context) override;
};

// The partitions of the sorted positions: half-open ranges in order that
// cover them; a new one starts where a partition key differs from the
// previous row's (TEXT under the key's collation, two NULLs equal).
Result<std::vector<FrameRange>, SqlError> cut_partitions(std::span<const Position> order,
                                                         std::span<const std::vector<Value>> key_rows,
                                                         std::size_t partition_keys,
                                                         std::span<const Collation> collations,
                                                         const CancelToken* token);

}  // namespace viduvurar::exec
