// A subquery's error held back until an expression reads the subquery's
// value.
//
// A subquery computed before the rows it serves (once for the statement, or
// once for an outer row) may fail on the values it reads: a division by
// zero, a failing cast, several rows where one value is wanted. Such an
// error belongs to the statement only where a row needs the value, so the
// subquery is replaced by a call that raises the error when evaluated: an
// untaken CASE branch, a COALESCE or IN list decided before it, FALSE AND x
// or TRUE OR x, or no rows at all never raise it. Errors of names, plans,
// storage and cancellation are never held back.
//
// The call: the name kSubqueryErrorCall and five literal arguments, the
// error's kind number, its two texts and its two counts, then the tested
// operand of an IN or quantified comparison, when there is one (evaluated
// first, as the comparison would, and still read by whoever asks which
// columns the condition reads). The error it raises is the held one, marked
// as a subquery's (SqlError::from_subquery).
#pragma once

#include <optional>
#include <span>

#include "sql/error.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

// Whether the error waits for a row that reads the value: the DataError
// kinds and "scalar subquery returned more than one row".
bool subquery_error_waits(const sql::SqlError& error) noexcept;

// The call that raises `error` (a kind that waits) when evaluated, after
// evaluating `tested` when given.
sql::Expr subquery_error_call(const sql::SqlError& error, std::optional<sql::Expr> tested = std::nullopt);

// The error of a call made by subquery_error_call, from its argument values.
sql::SqlError subquery_error_of_call(std::span<const sql::Value> args);

}  // namespace viduvurar::eval
