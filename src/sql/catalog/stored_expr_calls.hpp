// Whether the calls of an expression can ever be computed for a row: the
// check shared by statements when they are prepared and by the expressions
// stored with a table or a trigger (index key expressions, partial-index
// predicates, WHEN conditions) when they are stored.
//
// Each verdict is the evaluator's own, never a second copy of its rules:
//  - a scalar call whose argument count its function refuses (LOWER(a, b)):
//    the call is evaluated over NULL, then 1, then 'a' arguments; when all
//    three fail with one and the same error no value can make it work, and
//    that error is the call's. A call of no arguments is evaluated once and
//    its error, if any, returned (UPPER() fails; NOW() gives a value). Any
//    call one probe evaluates is left alone;
//  - an aggregate call where a row evaluates it as a scalar call (SUM is no
//    function of a row; MAX of one argument is the scalar MAX, which needs
//    two): evaluated over NULL arguments, its error returned; one that
//    evaluates is left alone;
//  - in a stored expression, also a window call ("window functions are only
//    allowed in SELECT columns") and a call that is neither a scalar
//    function nor an aggregate (Unsupported "scalar function: {}").
#pragma once

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/tree/expr.hpp"

namespace viduvurar::catalog {

// The argument-count probe of one scalar call (above).
Result<void, sql::SqlError> check_scalar_call_shape(const sql::ex::Function& f);

// The first aggregate call of `e` (subqueries not entered) that a row
// cannot evaluate, with the error the row gives.
Result<void, sql::SqlError> check_aggregate_calls_per_row(const sql::Expr& e);

// The first window call of `e` (subqueries not entered), which a row
// cannot evaluate outside a SELECT list, with the error the row gives.
Result<void, sql::SqlError> check_no_window_calls(const sql::Expr& e);

// Every call of a stored expression (no subqueries) by all the rules above,
// in the order a walk meets them.
Result<void, sql::SqlError> check_stored_expr_calls(const sql::Expr& e);

}  // namespace viduvurar::catalog
