// The ORDER BY of a SELECT block that takes no aggregate path: the input
// rows sorted stably by the ORDER BY expressions evaluated against each row.
//
// Every row's key row (one value per item) is evaluated once, under the
// statement's context and slot provider (the token tested before rows 0,
// 256, 512, ...); each item's collation is its explicit COLLATE, else the
// collation resolved in the input scope, else BINARY. Rows with equal keys
// keep their order. On an error or cancellation the rows are left as they
// were.
#pragma once

#include <vector>

#include "sql/exec/aggregate/block_input.hpp"
#include "sql/exec/aggregate/grouping.hpp"

namespace viduvurar::exec {

Result<void, SqlError> order_select_rows(std::vector<InputRow>& rows, std::span<const sql::OrderByItem> order_by,
                                         const BlockInput& input);

}  // namespace viduvurar::exec
