// The catalog's one seam to the expression evaluator: stored expressions
// (index key expressions, partial-index predicates, VIRTUAL generated
// columns read by index builds, trigger WHEN conditions) are evaluated over a
// row in the logical column order of a table. Until the evaluator is wired in
// here every call answers Unsupported naming what was asked.
//
// `condition_holds` is the truth rule of partial-index predicates and WHEN
// conditions: BOOLEAN true, a non-zero INTEGER and every other non-NULL value
// hold; NULL, BOOLEAN false and INTEGER 0 do not.
#pragma once

#include <span>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::catalog {

// What a stored expression is evaluated for, named in an Unsupported refusal.
enum class StoredExprUse : std::uint8_t { IndexKey, IndexPredicate, GeneratedColumn, TriggerWhen };

// Evaluates `expr` over `row` (one value per column of `columns`, logical
// order); `old_row`/`new_row` are the trigger rows when evaluating a WHEN.
Result<sql::Value, sql::SqlError> eval_stored_expr(StoredExprUse use, const sql::Expr& expr,
                                                   std::span<const sql::ColumnDef> columns,
                                                   std::span<const sql::Value> row, const CancelTokenRef& cancel,
                                                   const std::vector<sql::Value>* old_row = nullptr,
                                                   const std::vector<sql::Value>* new_row = nullptr);

bool condition_holds(const sql::Value& v) noexcept;

}  // namespace viduvurar::catalog
