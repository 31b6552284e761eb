// The catalog side of triggers: choosing the statement-level triggers of a
// table for a timing and an event, evaluating a WHEN condition, and
// materialising a transition table (the rows a REFERENCING NEW TABLE / OLD
// TABLE clause names) as a tree the trigger body can read by name.
//
// A transition table is a definition with the subject table's columns, no
// primary key, no indexes and no constraints (every column's physical
// position equals its logical one); row i (from 0) is stored under the
// INTEGER key i with the row record of the row as value. Its tree is named
// "__trans_" + trigger name + "_" + sequence number + "_new" or "_old".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

// The event of a statement: INSERT, DELETE, or UPDATE with the columns it
// assigns (possibly none).
struct TriggerEventRequest {
  sql::TriggerEvent::Kind kind = sql::TriggerEvent::Kind::Insert;
  std::vector<std::string> columns;
};

// The enabled FOR EACH STATEMENT triggers of `list` with the timing whose
// events match, copied in list order. Row-level triggers are never chosen.
std::vector<TriggerDefinition> select_triggers(std::span<const TriggerDefinition> list, sql::TriggerTiming timing,
                                               const TriggerEventRequest& event);

// What a WHEN condition is evaluated against: the columns of the OLD and NEW
// rows. A statement-level WHEN has neither row, and so no column to name.
struct TriggerWhenContext {
  std::vector<sql::ColumnDef> columns;
  std::optional<std::vector<sql::Value>> old_row;
  std::optional<std::vector<sql::Value>> new_row;
};
// Parses the WHEN text and evaluates it over the NEW row (else the OLD row;
// with neither, over no row and no column: a name is not found); true for
// BOOLEAN true, a non-zero INTEGER or any other non-NULL value.
Result<bool, sql::SqlError> eval_trigger_when(std::string_view when_sql, const TriggerWhenContext& context,
                                              const CancelTokenRef& cancel);

// Checked when a trigger is created, so that a WHEN condition no row can
// evaluate fails then rather than on every later write of the table, with
// the error the firing would give: its calls (stored_expr_calls.hpp); with
// the subject's `columns` (none for a view's trigger), its column names as
// evaluation resolves them (a row-level trigger: bare names and NEW.x /
// OLD.x among the columns, an absent OLD or NEW row reading as NULL; a
// statement-level one: no column at all) and its operand types over sample
// rows (stored_expr_types.hpp), once for each event's OLD/NEW rows. A
// row-level condition naming OLD with an INSERT event, or NEW with a DELETE
// event, is refused ("INSERT trigger's WHEN condition cannot reference OLD
// values"), after the names and types are checked.
Result<void, sql::SqlError> check_trigger_when(const sql::Expr& when, const std::vector<sql::ColumnDef>* columns,
                                               sql::TriggerGranularity granularity,
                                               std::span<const sql::TriggerEvent> events,
                                               const CancelTokenRef& cancel);

std::string transition_table_name(std::string_view trigger, std::uint64_t sequence, bool new_rows);

// Builds the transition table's definition (the catalog's subject table's
// columns when it has one, else `fallback_columns`), creates its tree, keeps
// the definition in `storage` and registers it in the catalog's
// transition_tables under `tree` (replacing an entry), then writes the rows.
// The registration stays when writing fails; the caller removes it.
Result<void, sql::SqlError> transition_table_schema(storage::WriteTxn& txn, Catalog& catalog,
                                                    std::string_view tree, std::string_view subject,
                                                    std::span<const sql::ColumnDef> fallback_columns,
                                                    std::span<const std::vector<sql::Value>> rows,
                                                    std::unique_ptr<sql::TableSchema>& storage);

}  // namespace viduvurar::catalog
