// rewrite_expression: a copy of an expression tree in which the subqueries a
// runner evaluates up front are replaced by constants, so evaluating the
// copy once per row never runs a subquery per row.
//
// Every IN, EXISTS, scalar and quantified subquery met in the walk is offered
// to the runner once, in walk order; a block the runner declines stays a
// subquery in the copy. An answer becomes:
//   IN (subquery)     an InSet of the result's one column (NULLs mark the set)
//   EXISTS            a BOOLEAN literal (inverted for NOT EXISTS)
//   scalar subquery   a literal of the one row's one value, NULL for no row;
//                     for several rows a call that fails with "scalar
//                     subquery returned more than one row" when evaluated,
//                     so only a row that needs the value fails
//   op ANY/ALL (...)  the comparison against a bound ARRAY of the column
// A result that is not one column fails with "subquery must return exactly
// one column". Window-function arguments and ARRAY literals
// are copied as they are (their subqueries are not offered). The input tree
// is never changed; on an error nothing of the copy remains.
#pragma once

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

Result<sql::Expr, sql::SqlError> rewrite_expression(const sql::Expr& e, SubqueryRunner& runner);

}  // namespace viduvurar::exec
