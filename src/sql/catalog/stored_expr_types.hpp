// Whether a stored expression (CHECK, GENERATED, DEFAULT, index key
// expression, partial-index predicate) can ever be computed for the types of
// the columns it reads. An expression that cannot is refused when it is
// stored: afterwards every write of a row with non-NULL values there would
// fail with the same error, even on a table that was empty when it was stored.
//
// The question is answered by the evaluator itself, not by a second copy of
// its typing rules: the expression is evaluated over sample rows that give
// each column it reads every value of a small fixed set of non-NULL values of
// the column's type (for TEXT: a number, a word, a date, a time, a timestamp,
// an interval, a JSON object and an array, so that the conversions that parse
// text find one value they accept). Invariants of the verdict:
//  - refused only when no sample row evaluates and every one fails with the
//    same TypeMismatch (the operand types decide it, not the values); that
//    error is returned, the one a written row gives;
//  - any other outcome is accepted: a row that evaluates, a value-dependent
//    failure (a cast of text, a division by zero), an expression over a
//    column of no declared type or with too many sample rows;
//  - with a target type (a GENERATED column, a DEFAULT) a non-NULL result
//    must also convert to it as a written value does (coerce_checked): it is
//    refused only when no result converts and no sample value of any result's
//    type would either, with the conversion's error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::catalog {

// The type a stored expression's value is converted to before it is written.
struct StoredValueTarget {
  sql::DataType type;
  bool strict = false;
};

// Which trigger rows a WHEN condition is evaluated with: each present one is
// the sample row (NEW.x and OLD.x read it through the same columns as bare
// names), an absent one is NULL in every column.
struct SampleTriggerRows {
  bool old_row = false;
  bool new_row = false;
};

// `read` holds the indexes in `columns` of the columns the expression reads
// (as the column-name check found them; empty for a DEFAULT, which reads no
// row). A name the expression reads but `read` lacks is evaluated as not
// found, which is no type mismatch.
Result<void, sql::SqlError> check_stored_expr_types(std::span<const sql::ColumnDef> columns,
                                                    std::span<const std::size_t> read, const sql::Expr& e,
                                                    std::optional<StoredValueTarget> target,
                                                    const CancelTokenRef& cancel,
                                                    std::optional<SampleTriggerRows> trigger_rows = std::nullopt);

}  // namespace viduvurar::catalog
