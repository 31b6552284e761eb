// One window call over all input rows: over its built sort group (rows in
// window order, cut into partitions), the peer groups of each partition
// where its frame needs them, and the kernel run partition by partition into
// the call's result column.
//
// The caller supplies the group and the evaluated argument matrix; nothing
// is evaluated here. The token is tested before every 256th partition and
// inside every kernel. Over no rows nothing is computed and no function's
// checks apply.
#pragma once

#include <string_view>

#include "sql/exec/window/kernels.hpp"
#include "sql/exec/window/sort_groups.hpp"

namespace viduvurar::exec {

struct WindowCallInput {
  std::string_view upper_name;
  std::size_t arg_count = 0;
  ResolvedFrame frame;
  const ValueMatrix* args = nullptr;
  const WindowSortGroup* group = nullptr;  // built
  Collation minmax_collation = Collation::Binary;
  const CancelToken* token = nullptr;
};

Result<void, SqlError> compute_window_column(const WindowCallInput& call, const ResultColumn& out);

}  // namespace viduvurar::exec
