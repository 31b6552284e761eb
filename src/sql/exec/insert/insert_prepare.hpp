// The statement-level decisions of INSERT, made once before the rows:
// which triggers apply, which columns the column list names, which DEFAULTs
// and generated columns must be computed and when, the row layout moves
// between a full row and its key and record, and the invalidation of a
// table's persisted vector segment.
//
// VIRTUAL generated columns are computed only when something reads them:
// before the write when a NOT NULL rule, a CHECK, a foreign key, an index or
// a BEFORE ROW trigger reads them; after the write when only RETURNING or an
// AFTER trigger does. Column references are found by name, ASCII
// case-insensitively, in nested queries too (marking errs on the side of
// marking too much).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {
// The one definition lives in insert_prepare.cpp.
Result<void, sql::SqlError> drop_persisted_ann_segment(storage::WriteTxn& txn, std::string_view table);
}  // namespace viduvurar::exec

namespace viduvurar::exec::insert {

// The table's trigger definitions (the name folded to lower case first), or none.
std::span<const catalog::TriggerDefinition> triggers_of_table(const catalog::Catalog& catalog,
                                                              std::string_view table);
// An enabled row-level trigger of that timing matching the event; for
// UPDATE, an OF list matches when it names one of `assigned` (ASCII
// case-insensitive), and with no assigned names only triggers without OF.
bool has_row_triggers(const catalog::Catalog& catalog, std::string_view table, sql::TriggerTiming timing,
                      sql::TriggerEvent::Kind event, std::span<const std::string> assigned = {});
bool has_statement_insert_triggers(std::span<const catalog::TriggerDefinition> triggers);
// Enabled row-level BEFORE / AFTER triggers with an INSERT event.
struct RowTriggerFlags {
  bool before = false;
  bool after = false;
};
RowTriggerFlags insert_row_trigger_flags(std::span<const catalog::TriggerDefinition> triggers);
// Any enabled trigger (either granularity, BEFORE or AFTER) with that event.
bool has_any_trigger(std::span<const catalog::TriggerDefinition> triggers, sql::TriggerEvent::Kind event);

// Appends the position of the first column named `name` (ASCII
// case-insensitive); ColumnNotFound with the name as written.
Result<void, sql::SqlError> column_position_in(std::span<const sql::ColumnDef> columns, std::string_view name,
                                               std::vector<std::uint16_t>& out);
// The target positions of an INSERT: the column list's, or every column.
Result<void, sql::SqlError> map_insert_columns(const sql::TableSchema& table, std::span<const std::string> names,
                                               std::vector<std::uint16_t>& out);

// Marks, in one flag per table column, the columns an expression names.
// `skip_old` leaves references qualified by "old" unmarked (RETURNING).
void mark_referenced_columns(const sql::Expr& e, const sql::TableSchema& table, std::vector<std::uint8_t>& flags,
                             bool skip_old = false);

// The VIRTUAL generated columns needed before the write and those needed
// only after it, each in column order.
struct VirtualColumnPlan {
  std::vector<std::uint16_t> before_write;
  std::vector<std::uint16_t> after_write;
};
VirtualColumnPlan plan_virtual_columns(std::span<const catalog::TriggerDefinition> triggers,
                                       const sql::TableSchema& table,
                                       const std::optional<std::vector<sql::SelectItem>>& returning);

// A generated column to compute before the write, with its compiled form.
struct GeneratedItem {
  std::uint16_t position = 0;
  const sql::Expr* expr = nullptr;
  sql::GeneratedForm form;
};
// Every STORED generated column and every listed VIRTUAL one, in column order.
std::vector<GeneratedItem> collect_generated_before_write(const sql::TableSchema& table,
                                                          std::span<const std::uint16_t> virtual_before);
// (position) of every column with a DEFAULT that `provided` does not name.
std::vector<std::uint16_t> missing_default_columns(const sql::TableSchema& table,
                                                   std::span<const std::uint16_t> provided);
bool has_single_integer_key(const sql::TableSchema& table) noexcept;
bool table_has_checks(const sql::TableSchema& table) noexcept;
bool table_has_generated(const sql::TableSchema& table) noexcept;

// Puts the key values at the key positions and moves each stored value from
// its physical slot back to its column; VIRTUAL columns are left as they are.
void assemble_row_from_key(const sql::TableSchema& table, std::span<const sql::Value> key_values,
                           std::span<sql::Value> physical, std::span<sql::Value> row);
// Evaluates the listed generated columns into the row, converted to their types.
Result<void, sql::SqlError> fill_generated_columns(const sql::TableSchema& table,
                                                   std::span<const std::uint16_t> positions,
                                                   const eval::ColumnScope& scope, std::span<sql::Value> row,
                                                   const CancelToken* cancel);

// Drops "__annseg_{table}"; a missing tree is no error (exec::, shared by
// every statement that changes a table's rows or definition).
using exec::drop_persisted_ann_segment;
bool has_ann_index(const sql::TableSchema& table) noexcept;

// The view's columns as TEXT pseudo columns (lower-cased names, positions in order).
std::vector<sql::ColumnDef> view_pseudo_columns(std::span<const std::string> names);

// Evaluates the column CHECKs (column order), then the table CHECKs
// (definition order) over a full row: INTEGER 0 or BOOLEAN false fails with
// "CHECK constraint failed: {}" (constraint name, else the column's name or
// the CHECK's SQL text); NULL and every other value pass.
Result<void, sql::SqlError> check_constraints(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                              std::span<const sql::Value> row, const CancelToken* cancel);

// Refuses values the stored-row decoders would refuse: TEXT that is not
// valid UTF-8, arrays nested more than 256 deep (InvalidValue).
Result<void, sql::SqlError> check_storable(const sql::Value& v);

}  // namespace viduvurar::exec::insert
