// What the grouped and window stages of a SELECT block are given about its
// input rows: their layout, the statement, the row width, the token and the
// statement's evaluation context. Everything is borrowed from the caller.
#pragma once

#include <span>

#include "sql/exec/aggregate/compute_aggregate.hpp"
#include "sql/exec/aggregate/json_aggregate_services.hpp"
#include "sql/exec/projection.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

// What the grouped and window stages are given about a SELECT block's input.
struct BlockInput {
  std::span<const sql::ColumnDef> columns;  // the named input columns, in position order
  const sql::SelectStmt* stmt = nullptr;
  std::size_t width = 0;                    // values per input row (may exceed the named columns)
  const CancelToken* token = nullptr;
  const eval::RowContext* row_template = nullptr;  // the statement's context (parameters, zone); none: default
  eval::InputSlotProvider* slots = nullptr;        // subquery slots of the statement
  const JsonAggregateServices* json = &json_aggregate_services();  // the JSON layer's builders
  std::span<const sql::Value> params{};                            // the run's parameters
};

// The aggregate environment over an input scope.
inline AggregateEnv aggregate_env(const BlockInput& input, const eval::ColumnScope& scope) {
  return AggregateEnv{&scope, input.token, input.row_template, input.slots, input.json, input.params};
}

}  // namespace viduvurar::exec
