// One aggregate call over the rows of one materialised group.
//
// The group is a list of references to input rows in input order (possibly
// empty); the call walks them itself, once per call, with no state kept
// between calls. Order of work: FILTER (rows kept when the condition is true:
// NULL, FALSE and INTEGER 0 are not, every other value is), the upper-cased
// name, the object aggregates, COUNT without argument, the argument count,
// the argument values, DISTINCT, then the dispatch (aggregate_values.hpp).
//
// Names: COUNT, SUM, AVG, MIN, MAX, JSON_AGG, JSONB_AGG, JSON_OBJECT_AGG and
// JSONB_OBJECT_AGG, in any case; every message shows the upper-cased name.
// Arguments and the filter are evaluated one row at a time under the input
// scope, the caller's row context (copied, its row replaced) and the token.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "sql/eval/row_context.hpp"
#include "sql/exec/aggregate/aggregate_values.hpp"
#include "sql/exec/aggregate/json_aggregates.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

using GroupRows = std::span<const std::vector<Value>* const>;

struct AggregateCall {
  std::string_view name;  // as written
  std::span<const sql::Expr> args;
  bool distinct = false;
  const sql::Expr* filter = nullptr;
};

struct AggregateEnv {
  const eval::ColumnScope* scope = &eval::empty_column_scope();
  const CancelToken* token = nullptr;
  const eval::RowContext* row_template = nullptr;  // the statement's context; none: a default one
  eval::InputSlotProvider* slots = nullptr;
  const JsonAggregateServices* json = nullptr;  // none: JSON aggregation over rows is unsupported
  std::span<const sql::Value> params;           // the run's parameters
};

// The input position a bare column reference reads (a Column the scope
// resolves, or an InputRef when no slot provider can answer it): such an
// expression is read from the row directly instead of being evaluated.
std::optional<std::size_t> direct_column(const sql::Expr& e, const eval::ColumnScope& scope,
                                         const eval::InputSlotProvider* slots);

// The predicate truth rule of filters and HAVING.
bool predicate_true(const Value& v) noexcept;

AggResult compute_aggregate(const AggregateCall& call, GroupRows rows, const AggregateEnv& env);

}  // namespace viduvurar::exec
