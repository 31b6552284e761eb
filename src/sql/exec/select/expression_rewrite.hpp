// rewrite_expression: a copy of an expression tree in which the subqueries a
// runner evaluates up front are replaced by constants, so evaluating the
// copy once per row never runs a subquery per row.
//
// Every IN, EXISTS, scalar and quantified subquery met in the walk is offered
// to the runner once, in walk order; a block the runner declines stays a
// subquery in the copy. An answer becomes:
//   IN (subquery)     an InSet of the result's one column (NULLs mark the set)
//   EXISTS            a BOOLEAN literal (inverted for NOT EXISTS); a block
//                     without grouping, aggregates or windows runs with a
//                     constant select list and no ORDER BY
//   scalar subquery   a literal of the one row's one value, NULL for no row;
//                     for several rows the call that raises "scalar
//                     subquery returned more than one row" when evaluated
//   op ANY/ALL (...)  the comparison against a bound ARRAY of the column
// A block that fails on the values it reads (eval::subquery_error_waits)
// becomes the call raising its error when evaluated (subquery_error.hpp), so
// only a row that needs the value fails. A result that is not one column
// fails with "subquery must return exactly one column". Window-function arguments and ARRAY literals
// are copied as they are (their subqueries are not offered). The input tree
// is never changed; on an error nothing of the copy remains.
#pragma once

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

Result<sql::Expr, sql::SqlError> rewrite_expression(const sql::Expr& e, SubqueryRunner& runner);

// What a scalar subquery becomes for a result of `columns` columns and
// `rows` (whose first row's value it may take): the literal of the one row's
// value, NULL for no row, the call raising "more than one row" for several;
// "subquery must return exactly one column" fails now.
Result<sql::Expr, sql::SqlError> scalar_answer(std::size_t columns, std::vector<Row>& rows);

// What a block run that failed with `error` becomes: the call raising the
// error when it waits for a row reading the value (eval::
// subquery_error_waits); any other error fails now.
Result<sql::Expr, sql::SqlError> held_block_error(sql::SqlError error);

// A rewritten WHERE's top-level conjuncts that read nothing of the row (no
// column, input slot or volatile call) are decided once, before any row: one
// holding a subquery that failed raises that error now, even over no rows,
// unless another such conjunct without subqueries is FALSE (the WHERE then
// holds for no row and nothing is decided). They evaluate under the run's `params`.
Result<void, sql::SqlError> check_constant_conjuncts(const sql::Expr& where, std::span<const sql::Value> params);

// A WHERE rejects a row at its first conjunct that does not hold: the
// conjuncts holding a failed subquery's call are decided last, for the rows
// every other conjunct keeps, so a row another conjunct rejects (FALSE or
// NULL) never raises the subquery's error. `where` becomes the others AND
// CASE WHEN the others THEN the held ones ELSE FALSE END (unchanged when no
// conjunct holds such a call, all do, or another calls a volatile function).
// A held x BETWEEN lo AND hi (the call in hi only) adds "x and lo are not
// NULL" to the others: as x >= lo AND x <= hi, a NULL there rejects the row.
void decide_held_conjuncts_last(sql::Expr& where);

}  // namespace viduvurar::exec
