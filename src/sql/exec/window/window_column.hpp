// One window call over all input rows: its rows sorted by its keys, cut into
// partitions, the peer groups of each partition where its frame needs them,
// and the kernel run partition by partition into the call's result column.
//
// The caller supplies the evaluated key rows (partition keys, then ORDER BY
// keys) and argument matrix; nothing is evaluated here. The token is tested
// by the sort, before every 256th partition and inside every kernel.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "sql/exec/window/kernels.hpp"
#include "sql/exec/window/window_sort.hpp"

namespace viduvurar::exec {

struct WindowCallInput {
  std::string_view upper_name;
  std::size_t arg_count = 0;
  ResolvedFrame frame;
  const ValueMatrix* args = nullptr;
  WindowSortContext keys;  // key rows, items (PARTITION BY as ascending NULLS FIRST, then ORDER BY), collations
  std::size_t partition_keys = 0;
  Collation minmax_collation = Collation::Binary;
  const CancelToken* token = nullptr;
};

Result<void, SqlError> compute_window_column(const WindowCallInput& call, const ResultColumn& out);

}  // namespace viduvurar::exec
