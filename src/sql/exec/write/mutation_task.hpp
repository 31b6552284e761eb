// The batches of row changes that UPDATE, DELETE and the foreign-key
// actions hand to the row-mutation engine (row_mutation.hpp), and how their
// new rows are computed.
//
// A MutationTask holds the rows of one table that one statement, or one
// cascaded foreign-key action, deletes or updates. `prepare_mutation_task`
// computes every new row up front (SET values evaluated over the old row,
// converted to the column types, generated columns recomputed over the new
// row), so the engine only writes and checks. It also notes the table as
// written, invalidates its persisted ANN segment once, and records which
// triggers and references the engine must honour.
//
// Evaluation rule of a SET list: every value expression sees the OLD row; a
// column assigned twice takes the last value; generated columns (which can
// never be assigned) are recomputed in column order over the new row, each
// seeing the assigned values and the generated columns before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

using Row = std::vector<sql::Value>;

// NOT NULL, column CHECKs, then table CHECKs, over one row of `table`'s
// layout: the first constraint the row breaks, as the write reports it.
Result<void, sql::SqlError> check_constraints(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                              std::span<const sql::Value> row, const CancelToken* cancel);

// The evaluator of a SET list computed per row (SET values with subqueries
// that read the row): given the write transaction and a row's old values,
// that row's SET list without such subqueries.
using SetRowBinder = std::function<Result<std::vector<sql::Assignment>, sql::SqlError>(
    storage::WriteTxn&, std::span<const sql::Value>)>;

struct MutationSpec {
  enum class Mode : std::uint8_t { Delete = 0, FixedSet = 1, PerRowSet = 2 };
  Mode mode = Mode::Delete;
  std::vector<sql::Assignment> set_list;  // FixedSet; PerRowSet: its column names
  SetRowBinder binder;                    // PerRowSet
  std::span<const sql::Value> params;     // the run's, which the SET values read; a cascade's: none
};

struct KeyedChange {
  sql::ByteBuffer key;
  Row old_values;
  std::optional<Row> new_values;  // none for a deletion
};

struct MutationTask {
  std::vector<std::string> assigned_columns;
  std::vector<Row> old_transition_rows;
  std::vector<Row> new_transition_rows;
  std::vector<KeyedChange> applied;
  MutationSpec::Mode mode = MutationSpec::Mode::Delete;
  std::vector<sql::Assignment> set_list;  // FixedSet
  std::span<const sql::Value> params;     // the spec's: the SET values' parameters
  std::shared_ptr<const sql::TableSchema> table;
  std::shared_ptr<const eval::ColumnScope> scope;
  // The columns each index of `table` reads (table_index_columns), made with
  // the task for an UPDATE; none for a DELETE.
  std::shared_ptr<const TableIndexColumns> index_columns;
  // The index expressions of `table` compiled over `scope`, made with the task.
  std::shared_ptr<const IndexExpressions> index_exprs;
  std::vector<KeyedChange> pending;
  std::size_t next_pending = 0;
  std::uint64_t counter = 0;
  // Rows of a DELETE that a cascade of the same statement removed before the
  // task reached them: deleted by the statement all the same, so counted and,
  // under RETURNING, listed with the values the statement chose them with.
  std::uint64_t removed_by_cascade = 0;
  bool needs_full_processing = false;
  bool has_referencing_tables = false;
  bool has_row_triggers = false;
  bool returning = false;
  bool has_transition_triggers = false;
  bool statement_rows = false;
};

// Whether the table has an enabled trigger of that granularity whose timing
// is BEFORE or AFTER and whose events include the event (UPDATE with or
// without a column list).
bool has_before_after_trigger(const catalog::Catalog& catalog, std::string_view table,
                              sql::TriggerEvent::Kind event, std::optional<sql::TriggerGranularity> granularity);

// The new row: a copy of the old one with each assignment's value (evaluated
// over the old row, converted to the column type, NULL kept), then every
// generated column recomputed. "column '{}' not found" for a target the
// table lacks, "cannot update generated column '{}'" for a generated target.
// The values evaluate under the run's `params`.
Result<Row, sql::SqlError> apply_assignments(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                             std::span<const sql::Assignment> set_list,
                                             std::span<const sql::Value> old_row, std::span<const sql::Value> params,
                                             const CancelToken* cancel);
// A SET list resolved once for many rows: each target's position and its
// value, or the error apply_assignments gives for that target (raised when
// a row reaches it, so no row, no error, and the values before it are
// evaluated first). With `bind_columns` each value is evaluated from a copy
// whose column references are bound to positions (eval::bind_column_positions),
// else from the list itself, which must outlive the plan.
struct PlannedAssignment {
  std::size_t target = 0;
  std::optional<sql::SqlError> refused;
  std::optional<sql::Expr> bound;
  const sql::Expr* source = nullptr;  // the list's value
  const sql::Expr& value() const noexcept { return bound ? *bound : *source; }
};
std::vector<PlannedAssignment> plan_assignments(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                                std::span<const sql::Assignment> set_list, bool bind_columns);
// apply_assignments over a planned SET list.
Result<Row, sql::SqlError> apply_planned_assignments(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                                     std::span<const PlannedAssignment> plan,
                                                     std::span<const sql::Value> old_row,
                                                     std::span<const sql::Value> params, const CancelToken* cancel);
// apply_assignments' steps, for a caller that resolved the targets itself:
// an assigned value converted to its column's type (NULL kept), and every
// generated column of the new row recomputed in column order.
Result<sql::Value, sql::SqlError> convert_assigned(sql::Value v, const sql::ColumnDef& c, bool strict);
Result<void, sql::SqlError> recompute_generated_columns(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                                        Row& row, const CancelToken* cancel);

// Rows are (primary-key bytes, old values), consumed.
struct KeyedRow {
  sql::ByteBuffer key;
  Row row;
};
Result<MutationTask, sql::SqlError> prepare_mutation_task(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                          const sql::TableSchema& table, MutationSpec spec,
                                                          bool returning, std::vector<KeyedRow> rows,
                                                          bool statement_rows);
// The same over a copy of the table's definition and its column scope that
// the caller already made for the statement: the task shares them instead
// of making its own, and the index expressions and index columns too when
// given (made over that copy and scope).
Result<MutationTask, sql::SqlError> prepare_mutation_task(
    storage::WriteTxn& txn, catalog::Catalog& catalog, std::shared_ptr<const sql::TableSchema> table,
    std::shared_ptr<const eval::ColumnScope> scope, MutationSpec spec, bool returning, std::vector<KeyedRow> rows,
    bool statement_rows, std::shared_ptr<const IndexExpressions> index_exprs = nullptr,
    std::shared_ptr<const TableIndexColumns> index_columns = nullptr);

bool table_has_ann_index(const sql::TableSchema& table) noexcept;

// Whether an UPDATE assigning `set_list` (column names) leaves every ANN
// index of the table holding what it held: it assigns neither a key column
// nor a column an ANN index reads (its vector column, a filter column), no
// such column is generated, and no UPDATE trigger may rewrite the new row.
// Such an UPDATE changes no row id, vector or filter value, so a cached ANN
// state built before it stays exact after it (rows are read from the
// snapshot, never from the state).
bool update_keeps_ann_state(const catalog::Catalog& catalog, const sql::TableSchema& table,
                            std::span<const sql::Assignment> set_list);
// The written-table record of an UPDATE: catalog::note_table_written unless
// the UPDATE keeps the ANN state (update_keeps_ann_state).
void note_update_written(catalog::Catalog& catalog, const sql::TableSchema& table,
                         std::span<const sql::Assignment> set_list);

}  // namespace viduvurar::exec
