/*
 * Computes and validates the row changes of an UPDATE or DELETE before they are written.
 * prepare_mutation_task records the write, plans the SET list, turns the given rows into pending
 * changes and builds the transition tables for statement triggers. A fixed SET list is resolved
 * once and reused, while a per-row list is obtained from the binder and planned for that row. Both
 * pass through the same evaluation, conversion and generated-column steps. The ANN helpers decide
 * whether an update must be noted as a write to the table.
 */
#include "sql/exec/write/mutation_task.hpp"


#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/convert/cast.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/exec/triggers/triggers.hpp"

namespace viduvurar::exec {

// NULL skips the coercion, so a NULL assigned to a NOT NULL column is not refused here but by
// check_constraints.
Result<sql::Value, sql::SqlError> convert_assigned(sql::Value v, const sql::ColumnDef& c, bool strict) {
  if (v.is_null()) return v;
  return sql::coerce_checked(std::move(v), c.data_type, strict);
}

namespace {

// A check fails on integer 0 or false. NULL passes, so CHECK (x > 0) accepts a row whose x is
// NULL.
bool fails_check(const sql::Value& v) {
  return (v.is(sql::ValueTag::Integer) && v.as_int() == 0) || (v.is(sql::ValueTag::Boolean) && !v.as_bool());
}

}  // namespace

// The tests are interleaved by column: a failed CHECK on the first column is reported before a
// NULL in a NOT NULL second column. Table checks follow once the columns have passed. Expressions
// run without parameters, and an evaluation error ends the check as well.
Result<void, sql::SqlError> check_constraints(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                              std::span<const sql::Value> row, const CancelToken* cancel) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const sql::ColumnDef& c = table.columns[i];
    if (!c.nullable && row[i].is_null()) return Err{sql::SqlError::not_null_violation(c.name)};
    if (c.check_expr && fails_check(VIDU_TRY(eval::eval_in_row(*c.check_expr, scope, row, eval::kNoParameters, cancel))))
      return Err{sql::SqlError::check_violation(c.check_name ? *c.check_name : c.name)};
  }
  for (const sql::CheckConstraint& k : table.checks)
    if (fails_check(VIDU_TRY(eval::eval_in_row(k.expr, scope, row, eval::kNoParameters, cancel))))
      return Err{sql::SqlError::check_violation(k.name ? *k.name : k.sql)};
  return {};
}

// Without a granularity, row and statement triggers both count. Disabled and INSTEAD OF triggers
// are passed over.
bool has_before_after_trigger(const catalog::Catalog& catalog, std::string_view table,
                              sql::TriggerEvent::Kind event, std::optional<sql::TriggerGranularity> granularity) {
  for (const catalog::TriggerDefinition& t : triggers_of_table(catalog, table)) {
    if (!t.enabled || t.timing == sql::TriggerTiming::InsteadOf) continue;
    if (granularity && t.granularity != *granularity) continue;
    for (const sql::TriggerEvent& e : t.events)
      if (e.kind == event) return true;
  }
  return false;
}

bool table_has_ann_index(const sql::TableSchema& table) noexcept {
  for (const sql::IndexSchema& ix : table.indexes)
    if (ix.kind.inverted && ix.kind.inv.kind == sql::InvertedKind::Kind::Ann) return true;
  return false;
}

// False is the cautious answer, as it makes note_update_written record the write; whatever cannot
// be proven harmless returns false. With primary key id, an ANN index on column v and filter
// column lang, SET title = 'x' returns true, while SET lang = 'en' returns false.
bool update_keeps_ann_state(const catalog::Catalog& catalog, const sql::TableSchema& table,
                            std::span<const sql::Assignment> set_list) {
  if (!table_has_ann_index(table) || set_list.empty()) return false;
  if (has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Update, std::nullopt)) return false;
  // Positions of the columns the ANN state depends on: the primary key, the index key parts and
  // the filter columns. Duplicates do no harm.
  std::vector<std::size_t> read;
  for (std::uint16_t k : table.primary_key) read.push_back(k);
  for (const sql::IndexSchema& ix : table.indexes) {
    if (!ix.kind.inverted || ix.kind.inv.kind != sql::InvertedKind::Kind::Ann) continue;
    for (const sql::IndexKeyPart& part : ix.key_parts) {
      if (!part.column) return false;  // an expression: its inputs are not known here
      read.push_back(*part.column);
    }
    for (std::uint16_t c : ix.ann_filter_columns) read.push_back(c);
  }
  for (std::size_t c : read) {
    if (c >= table.columns.size()) return false;
    const sql::ColumnDef& column = table.columns[c];
    // A generated column can change without appearing in the SET list, because it is recomputed
    // from other columns.
    if (column.generated_kind != sql::GeneratedColumnKind::None) return false;
    for (const sql::Assignment& a : set_list)
      if (catalog::names_equal(column.name, a.column)) return false;
  }
  return true;
}

void note_update_written(catalog::Catalog& catalog, const sql::TableSchema& table,
                         std::span<const sql::Assignment> set_list) {
  if (!update_keeps_ann_state(catalog, table, set_list)) catalog::note_table_written(catalog, table.name);
}

// Resolves targets by name without failing: a bad target becomes a refused entry, and the error
// waits until a row is processed. An empty table therefore accepts a SET list with an unknown
// column.
std::vector<PlannedAssignment> plan_assignments(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                                std::span<const sql::Assignment> set_list, bool bind_columns) {
  std::vector<PlannedAssignment> out;
  out.reserve(set_list.size());
  for (const sql::Assignment& a : set_list) {
    PlannedAssignment p;
    // One past the last column marks a target not found. Such an entry must be refused before
    // target is used as an index.
    p.target = table.columns.size();
    for (std::size_t i = 0; i < table.columns.size(); ++i)
      if (catalog::names_equal(table.columns[i].name, a.column)) {
        p.target = i;
        break;
      }
    if (p.target == table.columns.size()) {
      p.refused = sql::SqlError::column_not_found(a.column);
    } else if (table.columns[p.target].generated_kind != sql::GeneratedColumnKind::None) {
      p.refused = sql::SqlError::cannot_update_generated_column(table.columns[p.target].name);
    } else if (bind_columns) {
      p.bound = eval::bind_column_positions(a.value, scope);
    }
    p.source = &a.value;
    out.push_back(std::move(p));
  }
  return out;
}

// Values are read from old_row and written to a copy, so assignments do not see each other. SET a
// = b, b = a turns (1, 2) into (2, 1).
Result<Row, sql::SqlError> apply_planned_assignments(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                                     std::span<const PlannedAssignment> plan,
                                                     std::span<const sql::Value> old_row,
                                                     std::span<const sql::Value> params, const CancelToken* cancel) {
  Row row(old_row.begin(), old_row.end());
  for (const PlannedAssignment& p : plan) {
    // Entries are handled in list order, so an evaluation error in an earlier assignment is
    // reported before this refusal.
    if (p.refused) return Err{*p.refused};
    sql::Value v = VIDU_TRY(eval::eval_in_row(p.value(), scope, old_row, params, cancel));
    row[p.target] = VIDU_TRY(convert_assigned(std::move(v), table.columns[p.target], table.strict));
  }
  // Must follow the assignments, since the generated expressions read the new values.
  VIDU_TRY(recompute_generated_columns(table, scope, row, cancel));
  return row;
}

Result<Row, sql::SqlError> apply_assignments(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                             std::span<const sql::Assignment> set_list,
                                             std::span<const sql::Value> old_row, std::span<const sql::Value> params,
                                             const CancelToken* cancel) {
  // The plan serves a single row, so the column references are left unbound. It points into
  // set_list, which stays alive for the call.
  return apply_planned_assignments(table, scope, plan_assignments(table, scope, set_list, false), old_row, params,
                                   cancel);
}

// Evaluates over the row being changed, so results feed later columns. With a = 3, g1 = a + 1 and
// then g2 = g1 * 2 give 4 and 8. On an error the row may be partly updated.
Result<void, sql::SqlError> recompute_generated_columns(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                                        Row& row, const CancelToken* cancel) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const sql::ColumnDef& c = table.columns[i];
    if (c.generated_kind == sql::GeneratedColumnKind::None) continue;
    VIDU_ASSERT(c.generated_expr.has_value(), "a generated column has its expression");
    sql::Value v = VIDU_TRY(eval::eval_in_row(*c.generated_expr, scope, row, eval::kNoParameters, cancel));
    row[i] = VIDU_TRY(convert_assigned(std::move(v), c, table.strict));
  }
  return {};
}

// Copies the table definition and builds a scope for it, so the task owns both and does not rely
// on the caller's object staying alive.
Result<MutationTask, sql::SqlError> prepare_mutation_task(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                          const sql::TableSchema& table, MutationSpec spec,
                                                          bool returning, std::vector<KeyedRow> rows,
                                                          bool statement_rows) {
  return prepare_mutation_task(txn, catalog, std::make_shared<const sql::TableSchema>(table),
                               std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns)),
                               std::move(spec), returning, std::move(rows), statement_rows);
}

// Rows are computed in full before the task is returned, so an error in a later row's SET value
// surfaces before any change is handed over as a task. The rows' keys and old values are moved
// into the task.
Result<MutationTask, sql::SqlError> prepare_mutation_task(
    storage::WriteTxn& txn, catalog::Catalog& catalog, std::shared_ptr<const sql::TableSchema> shared_table,
    std::shared_ptr<const eval::ColumnScope> scope, MutationSpec spec, bool returning, std::vector<KeyedRow> rows,
    bool statement_rows, std::shared_ptr<const IndexExpressions> index_exprs,
    std::shared_ptr<const TableIndexColumns> index_columns) {
  // This reference stays valid after shared_table is moved below, because task.table then owns the
  // same object.
  const sql::TableSchema& table = *shared_table;
  const CancelToken* cancel = txn.cancel().get();
  if (is_cancelled(txn.cancel())) return Err{sql::SqlError::interrupted()};
  // A deletion is noted unconditionally, an update only if it may alter the ANN state. Both happen
  // before the rows are looked at, so an empty row list is noted too.
  if (spec.mode == MutationSpec::Mode::Delete) {
    catalog::note_table_written(catalog, table.name);
  } else {
    note_update_written(catalog, table, spec.set_list);
  }
  // Does not depend on the test above: an update that keeps the cached ANN state still drops the
  // persisted segment.
  if (table_has_ann_index(table)) VIDU_TRY(drop_persisted_ann_segment(txn, table.name));

  MutationTask task;
  task.table = std::move(shared_table);
  task.scope = std::move(scope);
  // A view, not a copy: the parameter values must outlive the task.
  task.params = spec.params;
  // Built from the task's own table and scope, as the local pointers have been moved from by now.
  task.index_exprs =
      index_exprs ? std::move(index_exprs) : std::make_shared<const IndexExpressions>(*task.table, *task.scope);
  const bool deletion = spec.mode == MutationSpec::Mode::Delete;
  if (!deletion)
    task.index_columns =
        index_columns ? std::move(index_columns) : std::make_shared<const TableIndexColumns>(table_index_columns(table));
  const auto event = deletion ? sql::TriggerEvent::Kind::Delete : sql::TriggerEvent::Kind::Update;
  // Filled for per-row lists as well, whose set_list supplies the column names. The trigger
  // request below uses them.
  if (!deletion)
    for (const sql::Assignment& a : spec.set_list) task.assigned_columns.push_back(a.column);
  task.has_transition_triggers =
      has_before_after_trigger(catalog, table.name, event, sql::TriggerGranularity::ForEachStatement);

  std::vector<PlannedAssignment> fixed_set;
  // Binding column references once pays off across the rows. The plan points into spec.set_list,
  // so that list must stay in place until the loop is done.
  if (spec.mode == MutationSpec::Mode::FixedSet) fixed_set = plan_assignments(table, *task.scope, spec.set_list, true);
  task.pending.reserve(rows.size());
  for (KeyedRow& r : rows) {
    if (is_cancelled(txn.cancel())) return Err{sql::SqlError::interrupted()};
    std::optional<Row> new_row;
    if (spec.mode == MutationSpec::Mode::PerRowSet) {
      // The binder receives the old values and returns a list for this row only; the computed row
      // owns its values, so the list may end with the iteration.
      const std::vector<sql::Assignment> list = VIDU_TRY(spec.binder(txn, r.row));
      new_row = VIDU_TRY(apply_assignments(table, *task.scope, list, r.row, spec.params, cancel));
    } else if (spec.mode == MutationSpec::Mode::FixedSet) {
      new_row = VIDU_TRY(apply_planned_assignments(table, *task.scope, fixed_set, r.row, spec.params, cancel));
    }
    // Transition rows are copies and must be taken before the pending change moves the originals
    // away. Without statement triggers this cost is avoided.
    if (task.has_transition_triggers) {
      task.old_transition_rows.push_back(r.row);
      if (new_row) task.new_transition_rows.push_back(*new_row);
    }
    task.pending.push_back(KeyedChange{std::move(r.key), std::move(r.row), std::move(new_row)});
  }
  task.has_referencing_tables = !fk_child_tables(catalog, table.name).empty();
  // No granularity is given, so a statement trigger sets this flag too, not just a row trigger.
  task.has_row_triggers = has_before_after_trigger(catalog, table.name, event, std::nullopt);
  task.mode = spec.mode;
  if (spec.mode == MutationSpec::Mode::FixedSet) task.set_list = std::move(spec.set_list);
  // One of the three is enough: a trigger for this event, a table that references this one, or a
  // foreign key of its own.
  task.needs_full_processing =
      task.has_row_triggers || task.has_referencing_tables || !table.foreign_keys.empty();
  task.returning = returning;
  task.statement_rows = statement_rows;

  // Needs the complete old and new row lists, so it comes after the loop. For a deletion the new
  // list is empty. A failure here means no task is returned.
  if (task.has_transition_triggers) {
    catalog::TriggerEventRequest request{event, task.assigned_columns};
    VIDU_TRY(build_transition_tables(txn, catalog, table.name, sql::TriggerTiming::Before, request, table.columns,
                                     task.old_transition_rows, task.new_transition_rows));
  }
  return task;
}

}  // namespace viduvurar::exec
