// INSERT ... ON CONFLICT: the resolved clause (ConflictPlan), the writing of
// one proposed row under it, and the DO UPDATE of a colliding row.
//
// Target: the primary key (a column list equal to the key columns as a
// set), one unique index (a column list equal to its plain key columns as a
// set, or ON CONSTRAINT naming it), or any conflict (no target, DO NOTHING
// only). A proposed row is written as follows:
//   - the target's unique index (or the equality index backing a collated
//     primary key) is probed first; a collision skips the row or updates
//     the colliding row;
//   - single-descent paths for tables without secondary indexes and foreign
//     keys: insert-if-absent for DO NOTHING, an in-place upsert for DO
//     UPDATE on the primary key (SET c = c +/- k lists patch the stored
//     record without decoding it);
//   - otherwise the row and its index entries are written optimistically
//     and undone (every index kind, through the entry maintenance) when a
//     unique index refuses it; a refusal on the target skips or updates, any
//     other fails the row.
// The proposed row's own foreign keys are checked only for a row that is
// written, before anything is written: once the target's probe, or a lookup
// of the primary key (and, for any conflict, of every unique index), found
// no collision. A row that is skipped, or whose collision is updated
// instead, binds nothing.
// DO UPDATE evaluates its SET list and WHERE over the stored row and the
// proposed row ("excluded"); every assignment reads the stored values. The
// row written by DO UPDATE is never itself subject to the clause.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/foreign_keys.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec::insert {

enum class ConflictTargetKind : std::uint8_t { PrimaryKey, UniqueIndex, AnyConflict };

struct BoundAssignment {
  std::uint16_t column = 0;
  sql::Expr expr;
};

// column = column + k (or - k) on an INTEGER column.
struct IncrementStep {
  bool subtract = false;
  std::int64_t operand = 0;
  std::uint16_t column = 0;
  std::uint16_t slot = 0;  // physical position in the record
};

struct ConflictPlan {
  bool do_update = false;
  ConflictTargetKind target = ConflictTargetKind::AnyConflict;
  std::size_t index = 0;  // UniqueIndex
  std::vector<BoundAssignment> assignments;
  std::optional<sql::Expr> where;
  std::optional<std::vector<IncrementStep>> increments;
};

enum class ConflictOutcomeKind : std::uint8_t { Inserted, Updated, Skipped };
struct ConflictOutcome {
  ConflictOutcomeKind kind = ConflictOutcomeKind::Inserted;
  std::optional<plan::Row> new_row;  // Updated, when asked for
};

Result<std::shared_ptr<const ConflictPlan>, sql::SqlError> resolve_conflict_target(const sql::OnConflictClause& clause,
                                                                                   const sql::TableSchema& table);
// Binds a SET list: positions (ASCII case-insensitive), generated columns refused.
Result<std::vector<BoundAssignment>, sql::SqlError> bind_do_update_assignments(
    std::span<const sql::Assignment> items, const sql::TableSchema& table);
bool same_position_set(std::vector<std::uint16_t> a, std::vector<std::uint16_t> b);
std::optional<std::vector<IncrementStep>> plan_increment_update(const sql::TableSchema& table,
                                                                std::span<const BoundAssignment> assignments);

// Per-statement state of DO UPDATE. The rows it changes go through the
// row-mutation engine as UPDATEs of the stored rows (index entries,
// constraints, the table's own foreign keys, actions of referencing tables,
// row triggers); what the statement owes at its end (the AFTER UPDATE
// statement triggers with their transition tables, the NO ACTION references
// the updates left) is kept here until insert_transition_tables and
// finish_upsert_updates settle it.
struct DoUpdateState {
  bool referencing_tables = false;
  bool update_triggers = false;       // BEFORE or AFTER, row or statement, with an UPDATE event
  bool statement_triggers = false;    // statement-level with an UPDATE event
  std::vector<std::string> assigned_names;
  std::vector<plan::Row> old_rows;    // transition rows (statement triggers only)
  std::vector<plan::Row> new_rows;
  std::vector<DeferredFkCheck> deferred;
  std::string table_name;                 // statement triggers only
  std::vector<sql::ColumnDef> columns;
  std::shared_ptr<const sql::TableSchema> table;  // made on the first update
  std::shared_ptr<const eval::ColumnScope> scope;
  std::shared_ptr<const TableIndexColumns> index_columns;
  std::shared_ptr<const IndexExpressions> index_exprs;  // over `table` and `scope`
};
// Also fires the BEFORE UPDATE statement triggers (with empty transition
// tables) when the table has any.
Result<DoUpdateState, sql::SqlError> build_do_update_state(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                           const sql::TableSchema& table, const ConflictPlan& plan);
// The AFTER UPDATE statement triggers over the rows DO UPDATE changed.
Result<void, sql::SqlError> insert_transition_tables(DoUpdateState& state, storage::WriteTxn& txn,
                                                     catalog::Catalog& catalog);
// The NO ACTION references of the updated rows, tested once; the state's
// lists are released.
Result<void, sql::SqlError> finish_upsert_updates(DoUpdateState& state, storage::WriteTxn& txn,
                                                  catalog::Catalog& catalog);

// What the row pipeline hands over for one proposed row.
struct ProposedRow {
  sql::ByteBuffer* key = nullptr;     // plain key encoding of the key values
  sql::ByteBuffer* record = nullptr;  // the encoded record
  std::span<sql::Value> row;          // full row (reassembled), logical order
  std::span<const sql::Value> key_values;
};

// Everything the statement resolved once.
struct ConflictContext {
  storage::WriteTxn* txn = nullptr;
  catalog::Catalog* catalog = nullptr;
  const sql::TableSchema* table = nullptr;
  const ConflictPlan* plan = nullptr;
  DoUpdateState* state = nullptr;
  const eval::ColumnScope* scope = nullptr;
  const IndexExpressions* index_exprs = nullptr;  // the table's, over `scope`
  const std::vector<FkProbe>* fk_probes = nullptr;  // the table's foreign keys, checked for written rows
  sql::ByteBuffer* fk_key = nullptr;                 // scratch for their probes
  CancelTokenRef cancel;
  std::span<const sql::Value> params;  // the run's parameters, for DO UPDATE's SET and WHERE
  bool want_row = false;
  std::vector<std::uint8_t>* upsert_current = nullptr;
  std::vector<std::uint8_t>* upsert_out = nullptr;
};

Result<ConflictOutcome, sql::SqlError> insert_row_on_conflict(ConflictContext& ctx, ProposedRow proposed);

// The DO UPDATE record of a conflicting row for the single-descent upsert:
// the new record in `out`, or false when the WHERE is not true.
Result<bool, sql::SqlError> build_do_update_row(const ConflictContext& ctx, std::span<const sql::Value> proposed,
                                                ByteView key, ByteView existing, std::vector<std::uint8_t>& out,
                                                std::optional<std::pair<plan::Row, plan::Row>>* captured);
// Applies increment steps to a stored record (patching INTEGER cells in place).
Result<void, sql::SqlError> apply_increment_update(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                                   ByteView key, ByteView existing,
                                                   std::span<const IncrementStep> steps,
                                                   std::vector<std::uint8_t>& out, const CancelToken* cancel);

}  // namespace viduvurar::exec::insert
