// A SELECT block without FROM: the select list evaluated once over a single
// row of no columns, under the run's parameters and the statement context (zone, clock).
//
// Order of work: WHERE decides whether the one row exists (NULL and FALSE
// drop it, an INTEGER counts when non-zero, any other value keeps it); OFFSET
// then LIMIT (constants, INTEGER only, a negative value counting as 0) cut
// the result; the select list is evaluated only for a row that remains.
// With DISTINCT the list is evaluated before OFFSET and LIMIT, as a
// DISTINCT query projects every row before cutting.
// Column names: an item's alias, else its expression's SQL text.
//
// Scope: `is_fromless_block` says which blocks belong here. A block that
// needs more than one evaluation of its list (subqueries, aggregates,
// grouping, windows, ORDER BY, `*`) is refused with Unsupported naming the
// feature, never answered with a guessed result. The select dispatch
// evaluates subqueries first and sends a block that aggregates, groups,
// orders or calls a window function to the general pipeline over the same
// one row, so through SQL only `*` and an aggregate in WHERE meet the refusal.
#pragma once

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/projection.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

// No FROM name, FROM subquery, table-function arguments, JSON_TABLE or join.
bool is_fromless_block(const sql::SelectStmt& block);

// Whether any expression of the block holds a subquery.
bool block_has_subquery(const sql::SelectStmt& block);

Result<Projection, sql::SqlError> run_select_without_from(const sql::SelectStmt& block,
                                                          std::span<const sql::Value> params,
                                                          const CancelToken* cancel);

}  // namespace viduvurar::exec
