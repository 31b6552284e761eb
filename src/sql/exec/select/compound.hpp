// Compound SELECT: combining the already executed results of the two
// operands of UNION, INTERSECT or EXCEPT (each with or without ALL), then the
// compound's own ORDER BY, OFFSET and LIMIT.
//
// Rows compare as the row sets do (row_set.hpp): `values_equal` value by
// value after each value takes its key form under the output collation of
// its column. The output collations are those the left operand's columns
// are derived to have (BINARY wherever that cannot be told), so a NOCASE
// table column on the left makes 'x' and 'X' one row.
//
// Results, by operator (left rows a, a, b against right rows a):
//   UNION ALL      the left rows, then the right rows      a, a, b, a
//   UNION          first occurrence of each distinct row   a, b
//   INTERSECT      each common row once, in left order     a
//   EXCEPT         each left-only row once, in left order  b
//   INTERSECT ALL  min(l, r) copies: the first left ones   a
//   EXCEPT ALL     max(l - r, 0) copies: the last left ones a, b
// The result carries the left operand's column names. Rows that stay are
// moved, never copied; the sets hold one copy (or key row) per distinct row.
//
// Errors, in order: a tripped token; differing column counts
// ("compound column count mismatch: left has {}, right has {}"); then the
// cancellation error at rows 0, 256, 512, ... of every combining loop and
// before returning; then the errors of ORDER BY and of LIMIT and OFFSET
// (constants; not INTEGER is a type mismatch, negative counts as 0).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

// `catalog` and `named` serve the derivation of the output collations only;
// the ORDER BY evaluates under the run's parameters `params`.
Result<Projection, sql::SqlError> execute_compound_select(const sql::SchemaLookup& catalog,
                                                          const SharedNameMap& named,
                                                          const sql::CompoundSelect& compound, Projection left,
                                                          Projection right, std::span<const sql::Value> params,
                                                          const CancelToken* cancel);

// The combining step alone, under given output collations.
Result<std::vector<Row>, sql::SqlError> combine_compound_rows(sql::SetOperator op, bool all,
                                                              std::vector<Row> left, std::vector<Row> right,
                                                              std::vector<sql::Collation> collations,
                                                              const CancelToken* cancel);

}  // namespace viduvurar::exec
