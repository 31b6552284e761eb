// Which stored columns an UPDATE's SET list and the table's STORED generated
// columns read, planned once per statement (or per compiled plan) so that
// a row is rewritten from its key, its assigned cells and these inputs only;
// and the recomputation of STORED generated columns in a patched record.
//
// A planner that meets something it cannot plan gives no plan (never an
// error): a value that is not a simple expression (qualified references,
// input references, COUNT(*), subqueries, window functions, quantified
// comparisons), a name that is no column, a VIRTUAL generated input, or a
// column without a physical position. The caller then takes the general path.
// A table with a NOT NULL VIRTUAL generated column gets no generated-column
// plan either: the record paths recompute STORED columns only, so they could
// not refuse a row whose VIRTUAL column turns NULL (and every later read of
// that row would fail).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

struct StoredGeneratedPlan {
  std::uint32_t physical = 0;
  sql::GeneratedForm form;
  sql::Expr expr;
  sql::ColumnDef column;
  bool strict = false;
  std::uint16_t logical = 0;
};

struct StoredGeneratedPlans {
  std::vector<StoredGeneratedPlan> plans;
  std::vector<InputColumn> inputs;
};

// The physical position of a logical column, or none (key columns).
std::optional<std::uint32_t> physical_position(const sql::TableSchema& table, std::uint16_t logical);

// The position of the column named `name` (the catalog's name rule); none
// for a name the table lacks.
std::optional<std::uint16_t> column_index(const sql::TableSchema& table, std::string_view name);

// Appends the lower-cased names of the plain column references of a simple
// expression; false when the expression is not simple.
bool collect_column_refs(const sql::Expr& e, std::vector<std::string>& names);

std::optional<std::vector<InputColumn>> resolve_input_columns(const sql::TableSchema& table,
                                                              std::span<const std::string> names,
                                                              std::span<const std::uint16_t> excluded);

std::optional<StoredGeneratedPlans> plan_stored_generated_columns(const sql::TableSchema& table,
                                                                  std::span<const std::uint16_t> assigned,
                                                                  std::span<const std::uint16_t> key_columns);

std::optional<std::vector<InputColumn>> plan_set_inputs(const sql::TableSchema& table,
                                                        std::span<const sql::Assignment> set_list,
                                                        std::span<const std::uint16_t> assigned,
                                                        std::span<const std::uint16_t> key_columns);

// Refreshes the generated inputs from the (patched) record, then evaluates,
// converts and patches every STORED generated column in column order.
Result<void, sql::SqlError> recompute_stored_generated(RecordHandle& record, std::vector<sql::Value>& slots,
                                                       const StoredGeneratedPlans& plans,
                                                       const eval::ColumnScope& scope, const CancelToken* cancel,
                                                       sql::ByteBuffer& scratch);

}  // namespace viduvurar::exec
