// ANN top-k planning: whether a single-table SELECT block is answered through
// an ANN index, and its AnnTopkPlan (ann/ann_topk.hpp) when it is.
//
// The block must be of the exact vector top-k's shape (vector_topk.hpp:
// one ascending ORDER BY of a distance with a VECTOR column on the left, a
// LIMIT, no grouping, join, DISTINCT, aggregate or window in the select
// list). Then, in this order:
//   - the query operand is evaluated without a row (statement parameters
//     available): an error (dropped) or a value that is not a VECTOR is no
//     plan (the exact path evaluates it per row); a VECTOR whose length is
//     not the column's dimension is the statement's error "ANN query vector
//     dim {} does not match column dim {}";
//   - the table needs an ANN index of the operator's metric on exactly the
//     plain column, and a primary key of one INTEGER column;
//   - a WHERE is split at its ANDs; `col = expr` and `col IN (...)` on a
//     filter column of the index, whose values all evaluate without a row to
//     non-NULL values of the column's type, become attribute filters (an
//     INTEGER is taken by a REAL column up to 2^53; a REAL with a fraction,
//     an infinity or a NaN is dropped from an INTEGER column's list, one
//     beyond 2^53 keeps the conjunct in the residual); the rest, AND-folded
//     left-deep in their order, is the residual. A WHERE with no pushed-down
//     conjunct is no plan;
//   - LIMIT and OFFSET are evaluated as the exact path does (their errors
//     returned; LIMIT 0 or less is no plan).
// Anything else is no plan, never an error. Plans hold values of this
// execution only.
#pragma once

#include <optional>
#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/ann/ann_topk.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

Result<std::optional<AnnTopkPlan>, sql::SqlError> plan_ann_topk(const sql::SelectStmt& select,
                                                                const sql::TableSchema& table,
                                                                std::span<const sql::Value> params,
                                                                const CancelToken* cancel);

}  // namespace viduvurar::exec
