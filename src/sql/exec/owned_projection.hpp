// SELECT-list projection over rows the caller gives up (a top-k route that
// built its rows for the projection alone).
//
// With the evaluating strategy of project_rows, an item that is a plain
// reference to a slot no other item reads takes that slot's value out of the
// row instead of copying it; the other items are evaluated first, in list
// order. A list that leaves a reference unbound or reads a nested query moves
// nothing. The other strategies are project_rows' own. The result, the
// errors and the cancellation points are project_rows'.
#pragma once

#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/projection.hpp"

namespace viduvurar::exec {

Result<Projection, sql::SqlError> project_owned_rows(std::span<const sql::ColumnDef> input,
                                                     const std::vector<sql::SelectItem>& items, std::vector<Row> rows,
                                                     std::span<const sql::Value> params, const CancelToken* cancel,
                                                     const eval::ColumnScope* input_scope = nullptr);

}  // namespace viduvurar::exec
