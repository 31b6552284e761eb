// The catalog's one door to the expression evaluator: stored expressions
// (index key expressions, partial-index predicates, VIRTUAL generated
// columns read by index builds, trigger WHEN conditions) are evaluated over
// a row in the logical column order of a table, with a fresh evaluation
// context (no outer rows, no session time zone, no parameters).
//
// `condition_holds` is the truth rule of partial-index predicates and WHEN
// conditions: BOOLEAN true, a non-zero INTEGER and every other non-NULL value
// hold; NULL, BOOLEAN false and INTEGER 0 do not.
#pragma once

#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::catalog {

// Evaluates `expr` over `row` (one value per column of the scope's layout);
// `old_row`/`new_row` are the trigger rows of a WHEN, resolved through the
// same scope for OLD.x and NEW.x.
Result<sql::Value, sql::SqlError> eval_stored_expr(const sql::Expr& expr, const eval::ColumnScope& scope,
                                                   std::span<const sql::Value> row, const CancelTokenRef& cancel,
                                                   const std::vector<sql::Value>* old_row = nullptr,
                                                   const std::vector<sql::Value>* new_row = nullptr);

bool condition_holds(const sql::Value& v) noexcept;

}  // namespace viduvurar::catalog
