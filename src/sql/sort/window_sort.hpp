// The sort of a window evaluation's rows, which the window functions own.
//
// sort_driver_window hands the positions 0 .. n-1 of a window's input rows and
// the window's comparison context to a WindowRowSorter that the window layer
// provides; the sorter reorders the positions in place so that the key rows
// come out ascending under compare_sort_rows, ties keeping their order.
// Without a sorter the window sort is not available and the driver answers
// Unsupported.
#pragma once

#include <span>

#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::sort {

struct WindowSortContext {
  std::span<const Row> key_rows;          // per input row: the window's key values
  std::span<const OrderByItem> items;     // PARTITION BY keys, then the window's ORDER BY items
  std::span<const Collation> collations;  // one per key
};

class WindowRowSorter {
 public:
  virtual ~WindowRowSorter() = default;
  // A position at or beyond key_rows.size() is a broken invariant.
  virtual void sort_window_rows(std::span<Position> positions, const WindowSortContext& context) = 0;
};

inline Result<void, SqlError> sort_driver_window(std::span<Position> positions,
                                                 const WindowSortContext& context, WindowRowSorter* sorter) {
  if (!sorter) return Err{SqlError::unsupported("window functions")};
  sorter->sort_window_rows(positions, context);
  return {};
}

}  // namespace viduvurar::sort
