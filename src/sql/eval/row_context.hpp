// What one evaluation is given about the current row (RowContext), what it
// passes unchanged through the whole tree (EvalContext), and the two
// interfaces through which executors supply values the row does not hold
// (correlated-subquery slots, the EXCLUDED row of an upsert).
//
// Everything here is borrowed: the scopes, rows, parameters and providers
// belong to the executor and must outlive the evaluation. A RowContext built
// for standalone evaluation has an empty scope, an empty row, no parameters,
// no EXCLUDED or trigger data and no zone.
//
// Executors build their contexts through the two factories below rather than
// field by field: row_context for one row of a scope's layout, and
// statement_row_context for the rows of a stage that evaluates under the
// statement's own context (its zone). Both take the run's parameters, which
// the executor was handed; an evaluation with none passes an empty span, and
// a $n it meets is then a parameter count mismatch. Both are inline and
// return by value, so a context costs what filling it in place costs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/time_zone.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

struct RowContext;

class InputSlotProvider {
 public:
  virtual ~InputSlotProvider() = default;
  // The slot's value, no value (the slot is then read from the current row), or an error.
  virtual Result<std::optional<sql::Value>, sql::SqlError> slot_value(std::uint64_t slot,
                                                                      const RowContext& row) = 0;
};

class ExcludedRowSource {
 public:
  virtual ~ExcludedRowSource() = default;
  virtual Result<sql::Value, sql::SqlError> excluded_value(std::uint32_t position) = 0;
};

struct RowContext {
  const TimeZone* zone = nullptr;  // when set, evaluation runs under this zone
  const ColumnScope* scope = &empty_column_scope();
  std::span<const sql::Value> row;
  std::span<const sql::Value> params;  // the run's parameters; empty: none
  const CancelToken* cancel = nullptr;
  const ColumnScope* excluded_scope = nullptr;
  std::span<const sql::Value> excluded_row;
  ExcludedRowSource* excluded_source = nullptr;
  const ColumnScope* trigger_scope = nullptr;
  std::optional<std::span<const sql::Value>> old_row;
  std::optional<std::span<const sql::Value>> new_row;
};

// The context of one row of `scope`'s layout evaluated under `params` and
// `cancel`: no zone, no EXCLUDED or trigger data.
inline RowContext row_context(const ColumnScope& scope, std::span<const sql::Value> row,
                              std::span<const sql::Value> params, const CancelToken* cancel) noexcept {
  RowContext rc;
  rc.scope = &scope;
  rc.row = row;
  rc.params = params;
  rc.cancel = cancel;
  return rc;
}

// A context for rows of `scope`'s layout under `params` and `cancel` that
// keeps everything else `statement` carries (its zone; none: the defaults);
// the caller sets `row` for each row it evaluates.
inline RowContext statement_row_context(const RowContext* statement, const ColumnScope& scope,
                                        std::span<const sql::Value> params, const CancelToken* cancel) noexcept {
  RowContext rc;
  if (statement) rc = *statement;
  rc.scope = &scope;
  rc.params = params;
  rc.cancel = cancel;
  return rc;
}

struct EvalContext {
  const RowContext& row;
  InputSlotProvider* slots = nullptr;
};

}  // namespace viduvurar::eval
