// The grouped form of a SELECT block: its filtered input rows turned into
// one output row per group, with HAVING, DISTINCT, ORDER BY, OFFSET and
// LIMIT applied and the output columns named.
//
// Order of work: GROUP BY resolution; the output scope; ORDER BY items
// resolved before any group is evaluated (an output ordinal past the output
// columns fails with "ORDER BY position {} out of range", an output name
// must resolve in the output scope, anything else is evaluated per group);
// with a constant LIMIT of 0 (or less) nothing more but OFFSET, which no
// group is computed for; grouping; then per group (token tested at groups 0, 256, ...) the SELECT
// items, HAVING and the sort keys; DISTINCT (first of equal rows kept);
// the stable sort (ties keep group order); OFFSET, then LIMIT (a negative
// value counts as 0, so LIMIT -1 keeps nothing).
//
// HAVING is evaluated over the group; when that fails with ColumnNotFound it
// is evaluated once more against the group's output row under the output
// scope, so it may name SELECT aliases (aggregates are not computed there).
// A wildcard item fails with "SELECT * with GROUP BY" as soon as a group is
// evaluated; over no groups the names are "*" for it.
//
// Nothing partial is returned: the first error ends the call.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "sql/exec/aggregate/block_input.hpp"
#include "sql/exec/aggregate/group_expr.hpp"
#include "sql/exec/aggregate/grouping.hpp"
#include "sql/exec/projection.hpp"

namespace viduvurar::exec {


// The truth of HAVING for one group: over the group, else (ColumnNotFound)
// against `output_row` under `output_scope`.
// `output_row` is asked only for the retry.
using OutputRowSource = std::function<Result<InputRow, SqlError>()>;
Result<bool, SqlError> having_holds(const GroupExpr& having, const sql::Expr& written, GroupRows group,
                                    const OutputRowSource& output_row, const eval::ColumnScope& output_scope,
                                    const AggregateEnv& env, std::size_t width);

Result<Projection, SqlError> execute_aggregate(std::vector<InputRow> rows, const BlockInput& input);

}  // namespace viduvurar::exec
