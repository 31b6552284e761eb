// The grouping stage of a SELECT block that has window calls beside
// aggregate calls, GROUP BY or HAVING: the aggregate calls are hoisted out
// of the SELECT items and ORDER BY keys, the rows are grouped, and each kept
// group becomes one row (its first input row, or `width` NULLs for an empty
// group) extended by the hoisted calls' values, on which window evaluation
// then runs.
//
// hoist_aggregate_calls replaces every aggregate call and COUNT(*) it
// reaches by InputRef width + k (k its number in the hoisted list, the
// call's collation kept; equal calls are hoisted separately). It walks the
// operands of every operator, the arguments, PARTITION BY and ORDER BY of
// window calls, IN lists, BETWEEN, LIKE (escape included), CASE, COALESCE,
// arrays and the array side of ANY/ALL; never into subqueries.
//
// HAVING is evaluated over the group; when it names an output column
// (ColumnNotFound) it is retried against the output row of the SELECT list
// as written, window items left out (plain_select_items), each item
// evaluated over the group. Aggregates in the retried HAVING stay as written.
#pragma once

#include <vector>

#include "sql/exec/aggregate/block_input.hpp"
#include "sql/exec/aggregate/grouping.hpp"

namespace viduvurar::exec {

// Rewrites `e` in place, appending the hoisted calls.
void hoist_aggregate_calls(sql::Expr& e, std::vector<sql::Expr>& hoisted, std::size_t width,
                           const eval::ColumnScope& scope);

// `hoisted_stmt` is the statement with its calls hoisted into `hoisted`;
// `input.stmt` is the statement as written (its GROUP BY, HAVING and SELECT
// list). The rows come back with width + hoisted.size() values each.
Result<std::vector<InputRow>, SqlError> group_rows_for_window(std::vector<InputRow> rows, const BlockInput& input,
                                                              const sql::SelectStmt& hoisted_stmt,
                                                              std::span<const sql::Expr> hoisted);

}  // namespace viduvurar::exec
