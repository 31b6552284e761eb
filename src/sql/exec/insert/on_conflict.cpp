/*
 * Decides, one proposed row at a time, whether INSERT ... ON CONFLICT writes it, skips it or
 * updates the stored row it collides with. resolve_conflict_target turns the clause into a
 * ConflictPlan, build_do_update_state prepares what DO UPDATE shares between rows, and
 * insert_row_on_conflict then runs for each row. An update goes either through
 * build_do_update_row, which makes the new record directly, or through execute_do_update_row and
 * the row-mutation engine. The second road gathers foreign-key checks and trigger rows in
 * DoUpdateState; insert_transition_tables must read those rows before finish_upsert_updates clears
 * them.
 */
#include "sql/exec/insert/on_conflict.hpp"

#include <algorithm>

#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/catalog/stored_eval.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/exec/insert/insert_prepare.hpp"
#include "sql/exec/write/row_mutation.hpp"

namespace viduvurar::exec::insert {

using sql::SqlError;
using sql::Value;

namespace {

std::vector<std::uint16_t> plain_column_positions(const sql::IndexSchema& index) {
  std::vector<std::uint16_t> out;
  for (const sql::IndexKeyPart& part : index.key_parts)
    if (part.column) out.push_back(*part.column);
  return out;
}

// Plain column names read the stored row and "excluded" reads the proposed one, both through the
// same column scope. The context is built from spans, so both rows must stay alive and unmoved
// while expressions are evaluated with it.
eval::RowContext update_context(const ConflictContext& ctx, std::span<const Value> old_row,
                                std::span<const Value> proposed) {
  eval::RowContext rc = eval::row_context(*ctx.scope, old_row, ctx.params, ctx.cancel.get());
  rc.excluded_scope = ctx.scope;
  rc.excluded_row = proposed;
  return rc;
}

// The stored record of a full row into `out` (the key columns excluded).
void encode_record(const sql::TableSchema& table, std::span<const Value> row, std::vector<std::uint8_t>& out) {
  thread_local std::vector<Value> scratch;
  encode_stored_record(table, row, scratch, out);
}

Result<void, SqlError> check_record_size(std::size_t size) {
  // The limit itself is accepted: a record of 1073741824 bytes passes, one byte more fails.
  constexpr std::size_t kMaxRow = 1073741824;
  if (size > kMaxRow) return Err{SqlError::row_too_large(size, kMaxRow)};
  return {};
}

// DO UPDATE of one decoded stored row.
bool task_collects(const ConflictContext& ctx) { return ctx.want_row || ctx.state->statement_triggers; }

// Works on decoded rows and so serves the tables that the direct upsert excludes, such as those
// with indexes, foreign keys, generated columns or UPDATE triggers. The whole new row is computed
// first, then old and new row go to apply_row_mutation as one pending change. A WHERE that does
// not hold returns Skipped before anything is noted or written.
Result<ConflictOutcome, SqlError> execute_do_update_row(ConflictContext& ctx, ByteView stored_key,
                                                        std::span<const Value> old_row,
                                                        std::span<const Value> proposed) {
  const sql::TableSchema& table = *ctx.table;
  const ConflictPlan& plan = *ctx.plan;
  eval::RowContext rc = update_context(ctx, old_row, proposed);
  if (plan.where) {
    const Value w = VIDU_TRY(eval::eval_expr(*plan.where, eval::EvalContext{rc, nullptr}));
    if (!catalog::condition_holds(w)) return ConflictOutcome{ConflictOutcomeKind::Skipped, std::nullopt};
  }
  // Assignments write to a copy while rc goes on reading old_row, so every right-hand side sees
  // the stored values. With a = 1 and b = 2, SET a = b, b = a gives a = 2 and b = 1.
  plan::Row new_row(old_row.begin(), old_row.end());
  for (const BoundAssignment& a : plan.assignments) {
    Value v = VIDU_TRY(eval::eval_expr(a.expr, eval::EvalContext{rc, nullptr}));
    new_row[a.column] = VIDU_TRY(sql::coerce_checked(std::move(v), table.columns[a.column].data_type, table.strict));
  }
  // Generated columns are recomputed once all assignments are in place, and they read new_row
  // instead of the old row. Both STORED and VIRTUAL ones are refreshed, in column order, with NOT
  // NULL tested on each result.
  for (const sql::ColumnDef& c : table.columns) {
    if (c.generated_kind == sql::GeneratedColumnKind::None || !c.generated_expr) continue;
    Value v = VIDU_TRY(eval::eval_in_row(*c.generated_expr, *ctx.scope, new_row, eval::kNoParameters, ctx.cancel.get()));
    if (v.is_null()) {
      if (!c.nullable) return Err{SqlError::not_null_violation(c.name)};
      new_row[c.position] = Value();
    } else {
      new_row[c.position] = VIDU_TRY(sql::coerce_checked(std::move(v), c.data_type, table.strict));
    }
  }
  for (const Value& v : new_row) VIDU_TRY(check_storable(v));
  // Reached only when WHERE held and the new row could be computed, so a skipped row does not mark
  // the table as written.
  catalog::note_table_written(*ctx.catalog, table.name);

  // One UPDATE of the stored row through the row-mutation engine.
  DoUpdateState& state = *ctx.state;
  // The four shared objects are built by the first updated row and reused by the later ones;
  // state.table stands for all of them, so they must be set together. The scope, index columns and
  // index expressions come from the same table definition.
  if (!state.table) {
    state.table = std::make_shared<const sql::TableSchema>(table);
    state.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
    state.index_columns = std::make_shared<const TableIndexColumns>(table_index_columns(table));
    state.index_exprs = std::make_shared<const IndexExpressions>(*state.table, *state.scope);
  }
  MutationTask task;
  task.table = state.table;
  task.scope = state.scope;
  task.index_columns = state.index_columns;
  task.index_exprs = state.index_exprs;
  task.assigned_columns = state.assigned_names;
  // The row was read just now; a re-read that finds it changed has no SET
  // list to recompute from and fails rather than write stale values.
  task.mode = MutationSpec::Mode::PerRowSet;
  task.has_referencing_tables = state.referencing_tables;
  task.has_row_triggers = state.update_triggers;
  // Triggers, tables that reference this one and the table's own foreign keys each call for full
  // processing; without them the flag stays false.
  task.needs_full_processing = state.update_triggers || state.referencing_tables || !table.foreign_keys.empty();
  // This is the same condition as task_collects, which decides below whether a changed row must
  // have come back. The two have to agree, or a successful update could be reported as one that
  // produced no row.
  task.returning = ctx.want_row || state.statement_triggers;
  task.statement_rows = true;
  // new_row is moved into the task and must not be read afterwards; the final values are taken
  // from applied.changed.
  task.pending.push_back(KeyedChange{sql::ByteBuffer(stored_key.begin(), stored_key.end()),
                                     plan::Row(old_row.begin(), old_row.end()), std::move(new_row)});
  MutationResult applied = VIDU_TRY(apply_row_mutation(*ctx.txn, *ctx.catalog, std::move(task), state.deferred, nullptr));
  ConflictOutcome out{ConflictOutcomeKind::Updated, std::nullopt};
  if (!task_collects(ctx)) return out;
  if (applied.changed.empty() || !applied.changed.back().new_values)
    return Err{SqlError::unsupported("conflict update did not produce a row")};
  KeyedChange& last = applied.changed.back();
  // The trigger lists take a copy of the new values first, because the RETURNING branch below
  // moves them out.
  if (state.statement_triggers) {
    state.old_rows.push_back(last.old_values);
    state.new_rows.push_back(*last.new_values);
  }
  if (ctx.want_row) out.new_row = std::move(*last.new_values);
  return out;
}

Result<ConflictOutcome, SqlError> update_conflicting_row(ConflictContext& ctx, ByteView stored_key,
                                                         std::span<const Value> proposed) {
  auto found = ctx.txn->get(ctx.table->name, stored_key);
  if (!found.ok()) return Err{SqlError(std::move(found).error())};
  // The key came from a unique index entry, so a missing row means that index and table disagree.
  // It is reported as an error and not treated as "no conflict".
  if (!found->has_value()) return Err{SqlError::invalid_value("primary row missing for DO UPDATE target")};
  plan::Row old_row =
      VIDU_TRY(plan::decode_row_values(*ctx.table, *ctx.scope, stored_key, **found, ctx.cancel.get()));
  return execute_do_update_row(ctx, stored_key, old_row, proposed);
}

// The stored key of the row the proposed row collides with in a unique index.
Result<std::optional<std::vector<std::uint8_t>>, SqlError> find_conflicting_row(ConflictContext& ctx,
                                                                                const sql::IndexSchema& index,
                                                                                std::span<const Value> row,
                                                                                std::span<const Value> pk) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  // A row that the index does not hold has no entry there, so it cannot collide in it.
  if (!VIDU_TRY(index_holds_row(index, ctx.index_exprs, row, ctx.cancel))) return Out();
  sql::ByteBuffer key, value;
  VIDU_TRY(build_index_entry(index, ctx.index_exprs, row, pk, ctx.cancel, key, value));
  // An empty entry value marks an entry that takes no part in uniqueness; the write loop of
  // insert_row_on_conflict makes the same distinction.
  if (value.empty()) return Out();
  std::string tree;
  catalog::index_tree_name_into(tree, ctx.table->name, index.name);
  auto found = ctx.txn->get(tree, key);
  if (!found.ok()) return Err{SqlError(std::move(found).error())};
  // What a unique index stores under its key is the stored key of the row, which
  // update_conflicting_row then looks up in the table.
  return std::move(*found);
}

// Whether the proposed row collides with a stored row on its primary key
// or, when the clause takes any conflict, on a unique index: looked up
// without writing anything.
Result<bool, SqlError> collides_before_write(ConflictContext& ctx, const ProposedRow& proposed) {
  auto stored = ctx.txn->get(ctx.table->name, *proposed.key);
  if (!stored.ok()) return Err{SqlError(std::move(stored).error())};
  if (stored->has_value()) return true;
  // With a named target, a clash on some other unique index is an error and not a handled
  // conflict, so the secondary indexes need no lookup here.
  if (ctx.plan->target != ConflictTargetKind::AnyConflict) return false;
  for (const sql::IndexSchema& index : ctx.table->indexes) {
    if (!index.unique || index.kind.inverted) continue;
    if (VIDU_TRY(find_conflicting_row(ctx, index, proposed.row, proposed.key_values))) return true;
  }
  return false;
}

SqlError unique_conflict_error(const sql::TableSchema& table, const sql::IndexSchema& index) {
  // A clash in an index that backs the key columns is reported as a duplicate key; any other index
  // is reported by its name.
  if (catalog::index_backs_columns(table, index)) return SqlError::duplicate_key();
  return SqlError::unique_violation(index.name);
}

// Fills the VIRTUAL columns of the proposed row that the pipeline left
// uncomputed, so that "excluded" reads them.
Result<void, SqlError> complete_virtual_columns(ConflictContext& ctx, std::span<Value> row) {
  if (!ctx.table->has_virtual_columns()) return {};
  std::vector<std::uint16_t> virtuals;
  // All VIRTUAL columns are computed again, including any the caller already filled. The work is
  // put off until a collision is known, so rows that are simply inserted do not pay for it.
  for (const sql::ColumnDef& c : ctx.table->columns)
    if (c.generated_kind == sql::GeneratedColumnKind::Virtual) virtuals.push_back(c.position);
  return fill_generated_columns(*ctx.table, virtuals, *ctx.scope, row, ctx.cancel.get());
}

}  // namespace

// The vectors are taken by value so that sorting leaves the caller's order alone. {2, 0} and {0,
// 2} are equal, while {0, 0} and {0} differ by size.
bool same_position_set(std::vector<std::uint16_t> a, std::vector<std::uint16_t> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Resolves each SET name to the first column that matches it without regard to case. Unknown names
// and generated columns are refused here, once per statement, so the row code can use a.column as
// an index without checking it.
Result<std::vector<BoundAssignment>, SqlError> bind_do_update_assignments(std::span<const sql::Assignment> items,
                                                                          const sql::TableSchema& table) {
  std::vector<BoundAssignment> out;
  out.reserve(items.size());
  for (const sql::Assignment& a : items) {
    const sql::ColumnDef* col = nullptr;
    for (const sql::ColumnDef& c : table.columns) {
      if (catalog::names_equal(c.name, a.column)) {
        col = &c;
        break;
      }
    }
    if (col == nullptr) return Err{SqlError::column_not_found(a.column)};
    if (col->generated_kind != sql::GeneratedColumnKind::None)
      return Err{SqlError::cannot_update_generated_column(a.column)};
    out.push_back(BoundAssignment{col->position, a.value});
  }
  return out;
}

// Recognizes SET lists made up entirely of n = n + 5 or n = n - 5 on INTEGER columns, which can be
// applied to the stored bytes without evaluating expressions. One assignment of another form gives
// none for the whole list, and the general evaluation is used. The same goes for tables with
// indexes, foreign keys, CHECKs or generated columns, which would need more than the changed cell.
std::optional<std::vector<IncrementStep>> plan_increment_update(const sql::TableSchema& table,
                                                                std::span<const BoundAssignment> assignments) {
  if (!table.indexes.empty() || !table.foreign_keys.empty() || table_has_generated(table) || table_has_checks(table))
    return std::nullopt;
  std::vector<IncrementStep> steps;
  for (const BoundAssignment& a : assignments) {
    const sql::ColumnDef& col = table.columns[a.column];
    if (col.primary_key || std::find(table.primary_key.begin(), table.primary_key.end(), a.column) != table.primary_key.end())
      return std::nullopt;
    if (col.data_type.tag != sql::ValueTag::Integer) return std::nullopt;
    // The column has to be on the left and the literal on the right: n = 5 + n does not qualify,
    // nor does n = n + excluded.n, whose right side is no literal.
    const auto* op = a.expr.as<sql::ex::BinaryOp>();
    if (op == nullptr || (op->op != sql::BinOp::Add && op->op != sql::BinOp::Sub)) return std::nullopt;
    const auto* left = op->left->as<sql::ex::Column>();
    const auto* right = op->right->as<sql::ex::Literal>();
    if (left == nullptr || right == nullptr || !catalog::names_equal(left->name, col.name)) return std::nullopt;
    if (right->value.tag() != sql::ValueTag::Integer) return std::nullopt;
    std::uint16_t slot = 0;
    bool found = false;
    // Turns the column position into the slot of the stored record, where key columns have no
    // place and the order may differ from the table's.
    for (std::size_t k = 0; k < table.non_key_columns.size(); ++k) {
      if (table.non_key_columns[k] == a.column) {
        slot = table.physical_position_of[k];
        found = true;
      }
    }
    if (!found) return std::nullopt;
    steps.push_back(IncrementStep{op->op == sql::BinOp::Sub, right->value.as_int(), a.column, slot});
  }
  return steps;
}

// Maps the clause to one of three targets: any conflict, the primary key, or one unique index. The
// index is kept as a position in table.indexes, so the plan fits only this definition of the
// table.
Result<std::shared_ptr<const ConflictPlan>, SqlError> resolve_conflict_target(const sql::OnConflictClause& clause,
                                                                              const sql::TableSchema& table) {
  auto plan = std::make_shared<ConflictPlan>();
  plan->do_update = !clause.action.do_nothing;
  if (!clause.target) {
    // DO UPDATE has to know which stored row to change, and without a target several rows could
    // collide at once.
    if (plan->do_update) return Err{SqlError::plan("ON CONFLICT without target requires DO NOTHING")};
    plan->target = ConflictTargetKind::AnyConflict;
    return std::shared_ptr<const ConflictPlan>(std::move(plan));
  }
  const sql::ConflictTarget& target = *clause.target;
  if (target.kind == sql::ConflictTarget::Kind::Constraint) {
    bool found = false;
    for (std::size_t i = 0; i < table.indexes.size() && !found; ++i) {
      if (!catalog::names_equal(table.indexes[i].name, target.constraint)) continue;
      if (!table.indexes[i].unique)
        return Err{SqlError::plan("ON CONFLICT ON CONSTRAINT '" + target.constraint + "' requires a unique index")};
      plan->target = ConflictTargetKind::UniqueIndex;
      plan->index = i;
      found = true;
    }
    if (!found)
      return Err{SqlError::plan("unknown constraint '" + target.constraint +
                                "'; primary keys cannot be referenced by name, use ON CONFLICT (col_list)")};
  } else {
    std::vector<std::uint16_t> positions;
    for (const std::string& name : target.columns) VIDU_TRY(column_position_in(table.columns, name, positions));
    // Column order does not matter, so ON CONFLICT (b, a) names a primary key (a, b). The key is
    // tried before the indexes and wins when a unique index covers the same columns.
    if (same_position_set(positions, table.primary_key)) {
      plan->target = ConflictTargetKind::PrimaryKey;
    } else {
      bool found = false;
      for (std::size_t i = 0; i < table.indexes.size() && !found; ++i) {
        const sql::IndexSchema& ix = table.indexes[i];
        if (!ix.unique || ix.kind.inverted || !same_position_set(plain_column_positions(ix), positions)) continue;
        plan->target = ConflictTargetKind::UniqueIndex;
        plan->index = i;
        found = true;
      }
      if (!found) return Err{SqlError::plan("ON CONFLICT target does not match any unique constraint")};
    }
  }
  if (plan->do_update) {
    plan->assignments = VIDU_TRY(bind_do_update_assignments(clause.action.assignments, table));
    if (clause.action.where_clause) {
      plan->where = **clause.action.where_clause;
    } else {
      // Increments are planned only when there is no WHERE. build_do_update_row relies on this: it
      // takes the increment road without looking at plan.where.
      plan->increments = plan_increment_update(table, plan->assignments);
    }
  }
  return std::shared_ptr<const ConflictPlan>(std::move(plan));
}

// Gathers once per statement what every DO UPDATE row needs: the trigger flags, the assigned names
// and whether other tables refer to this one. The table name and columns are copied only for
// statement-level triggers, their sole user here.
Result<DoUpdateState, SqlError> build_do_update_state(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     const sql::TableSchema& table, const ConflictPlan& plan) {
  DoUpdateState s;
  const auto triggers = triggers_of_table(catalog, table.name);
  s.update_triggers = has_any_trigger(triggers, sql::TriggerEvent::Kind::Update);
  s.statement_triggers =
      has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Update, sql::TriggerGranularity::ForEachStatement);
  for (const BoundAssignment& a : plan.assignments) s.assigned_names.push_back(table.columns[a.column].name);
  if (s.statement_triggers) {
    s.table_name = table.name;
    s.columns = table.columns;
  }
  s.referencing_tables = !fk_child_tables(catalog, table.name).empty();
  // The BEFORE transition tables are built with empty row lists, since no row has been updated at
  // this point. The AFTER ones follow in insert_transition_tables with the collected rows.
  if (s.statement_triggers) {
    const catalog::TriggerEventRequest request{sql::TriggerEvent::Kind::Update, s.assigned_names};
    VIDU_TRY(build_transition_tables(txn, catalog, table.name, sql::TriggerTiming::Before, request, table.columns, {},
                                     {}));
  }
  return s;
}

Result<void, SqlError> insert_transition_tables(DoUpdateState& state, storage::WriteTxn& txn,
                                                catalog::Catalog& catalog) {
  // Old and new rows were appended in pairs, so entry i of both lists describes the same update.
  // Nothing is collected without statement-level triggers, hence the early return.
  if (!state.statement_triggers) return {};
  const catalog::TriggerEventRequest request{sql::TriggerEvent::Kind::Update, state.assigned_names};
  return build_transition_tables(txn, catalog, state.table_name, sql::TriggerTiming::After, request,
                                 state.columns, state.old_rows, state.new_rows);
}

Result<void, SqlError> finish_upsert_updates(DoUpdateState& state, storage::WriteTxn& txn, catalog::Catalog& catalog) {
  // The checks are moved out and the lists cleared before enforcement, so the state holds no
  // leftovers even when a check fails. They run after the row updates and are therefore judged
  // against the result of all of them.
  std::vector<DeferredFkCheck> deferred = std::move(state.deferred);
  state.deferred.clear();
  state.assigned_names.clear();
  state.old_rows.clear();
  state.new_rows.clear();
  return enforce_foreign_keys_for_change(txn, catalog, std::move(deferred));
}

// Builds the replacement record for the direct upsert, from the stored bytes in existing into out.
// It returns false when WHERE does not hold, leaving out untouched. captured, when given, receives
// the old and the new row for the caller.
Result<bool, SqlError> build_do_update_row(const ConflictContext& ctx, std::span<const Value> proposed, ByteView key,
                                           ByteView existing, std::vector<std::uint8_t>& out,
                                           std::optional<std::pair<plan::Row, plan::Row>>* captured) {
  const sql::TableSchema& table = *ctx.table;
  const ConflictPlan& plan = *ctx.plan;
  if (plan.increments) {
    VIDU_TRY(apply_increment_update(table, *ctx.scope, key, existing, *plan.increments, out, ctx.cancel.get()));
    // The increment road never decodes the full row, so the old and new records are decoded only
    // when the caller wants the values.
    if (captured != nullptr) {
      plan::Row old_row = VIDU_TRY(plan::decode_row_values(table, *ctx.scope, key, existing, ctx.cancel.get()));
      plan::Row new_row = VIDU_TRY(plan::decode_row_values(table, *ctx.scope, key, out, ctx.cancel.get()));
      *captured = std::make_pair(std::move(old_row), std::move(new_row));
    }
    return true;
  }
  plan::Row old_row = VIDU_TRY(plan::decode_row_values(table, *ctx.scope, key, existing, ctx.cancel.get()));
  eval::RowContext rc = update_context(ctx, old_row, proposed);
  if (plan.where) {
    const Value w = VIDU_TRY(eval::eval_expr(*plan.where, eval::EvalContext{rc, nullptr}));
    if (!catalog::condition_holds(w)) return false;
  }
  // A copy again, because rc still reads old_row while the assignments are evaluated.
  plan::Row new_row = old_row;
  for (const BoundAssignment& a : plan.assignments) {
    Value v = VIDU_TRY(eval::eval_expr(a.expr, eval::EvalContext{rc, nullptr}));
    new_row[a.column] = VIDU_TRY(sql::coerce_checked(std::move(v), table.columns[a.column].data_type, table.strict));
  }
  // Only assigned columns can have become NULL; the others still hold their stored values. The
  // check_storable loop below is limited to them for the same reason.
  for (const BoundAssignment& a : plan.assignments) {
    const sql::ColumnDef& c = table.columns[a.column];
    if (!c.nullable && new_row[a.column].is_null()) return Err{SqlError::not_null_violation(c.name)};
  }
  if (table_has_checks(table)) VIDU_TRY(check_constraints(table, *ctx.scope, new_row, ctx.cancel.get()));
  for (const BoundAssignment& a : plan.assignments) VIDU_TRY(check_storable(new_row[a.column]));
  encode_record(table, new_row, out);
  VIDU_TRY(check_record_size(out.size()));
  // Moving old_row is allowed only here, after the last evaluation that reads it through rc.
  if (captured != nullptr) *captured = std::make_pair(std::move(old_row), std::move(new_row));
  return true;
}

// Adds or subtracts each step's constant directly in a copy of the stored record. A cell is
// patched in place when possible; otherwise the record is rebuilt with the new value and swapped
// in, so the next step always works on the current bytes.
Result<void, SqlError> apply_increment_update(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                              ByteView key, ByteView existing, std::span<const IncrementStep> steps,
                                              std::vector<std::uint8_t>& out, const CancelToken* cancel) {
  out.assign(existing.begin(), existing.end());
  // A record written before a column was added is brought to the current layout first.
  const std::size_t slots = table.physical_columns.size();
  // The low 15 bits of the first two bytes, little-endian, give the number of stored columns.
  // Bytes 03 80 read as 0x8003 and mask to 3, so with 4 physical slots the record is decoded and
  // encoded again. Without this, a step could address a slot the record does not have.
  if (out.size() < 2 || (static_cast<std::size_t>(out[0] | (out[1] << 8)) & 0x7FFF) < slots) {
    plan::Row row = VIDU_TRY(plan::decode_row_values(table, scope, key, existing, cancel));
    encode_record(table, row, out);
  }
  std::optional<std::string> null_column;
  std::vector<std::uint8_t> rewritten;
  for (const IncrementStep& step : steps) {
    // The header is read again for each step, because the previous one may have replaced the whole
    // record and moved the cells.
    const sql::RecordHeader header = VIDU_TRY(sql::read_record_header(out));
    const std::optional<sql::ValueRef> cell = VIDU_TRY(sql::decode_column_at(out, step.slot));
    Value next;
    if (cell && !cell->is_null()) {
      if (cell->tag() == sql::ValueTag::Integer) {
        std::int64_t r = 0;
        const bool overflow = step.subtract ? __builtin_sub_overflow(cell->i64(), step.operand, &r)
                                            : __builtin_add_overflow(cell->i64(), step.operand, &r);
        // Overflow fails the statement instead of wrapping: 9223372036854775807 + 1 is refused.
        if (overflow) return Err{SqlError::integer_overflow()};
        next = Value::integer(r);
      } else {
        // A stored value that is not an INTEGER goes through the ordinary operator and is then
        // converted to the column's type, as a general SET expression would be.
        const Value old = VIDU_TRY(sql::to_owned_value(*cell));
        Value v = VIDU_TRY(eval::eval_binary_op(old, step.subtract ? sql::BinOp::Sub : sql::BinOp::Add,
                                                Value::integer(step.operand), cancel));
        next = VIDU_TRY(sql::coerce_checked(std::move(v), table.columns[step.column].data_type, table.strict));
      }
    }
    if (next.is_null()) {
      // The NOT NULL failure is remembered and raised after the loop, so an overflow or conversion
      // error in a later step is reported in its place. The first such column is the one named.
      if (!table.columns[step.column].nullable && !null_column) null_column = table.columns[step.column].name;
      // NULL plus a constant stays NULL, so a cell that is already NULL needs no rewriting.
      if (!cell || cell->is_null()) continue;
      VIDU_TRY(sql::replace_row_column(out, step.slot, next, rewritten));
      out.swap(rewritten);
      continue;
    }
    // Locate the cell and patch it when the payload keeps its size.
    bool patched = false;
    if (cell && !sql::record_position_is_null(out, step.slot)) {
      // Cells lie one after another with no index to them, so the walk passes each earlier one. A
      // NULL slot has no cell and is skipped: with slot 1 NULL, reaching slot 3 means passing the
      // cells of slots 0 and 2. A returned offset of 0 signals that a cell could not be passed.
      std::size_t pos = header.cells_offset;
      for (std::size_t i = 0; i < step.slot; ++i) {
        if (sql::record_position_is_null(out, i)) continue;
        pos = sql::record_cell_after(out, pos, header.compact);
        if (pos == 0) return Err{SqlError::invalid_value("truncated column data")};
      }
      const sql::Cell c = VIDU_TRY(sql::read_column_cell(out, pos, header.compact));
      patched = sql::patch_cell_in_place(out, sql::CellLocation{pos, c.payload_offset, c.next}, header.compact, next);
    }
    if (!patched) {
      VIDU_TRY(sql::replace_row_column(out, step.slot, next, rewritten));
      out.swap(rewritten);
    }
  }
  if (null_column) return Err{SqlError::not_null_violation(*null_column)};
  VIDU_TRY(check_record_size(out.size()));
  return {};
}

// Tries the cheap roads first. It looks in the target's index when there is one, then uses a
// single storage call for plain tables, and last writes the row with its index entries and takes
// them back if a unique index refuses. Foreign keys are checked once, and only for a row that is
// going to be written.
Result<ConflictOutcome, SqlError> insert_row_on_conflict(ConflictContext& ctx, ProposedRow proposed) {
  const sql::TableSchema& table = *ctx.table;
  const ConflictPlan& plan = *ctx.plan;
  storage::WriteTxn& txn = *ctx.txn;
  const bool plain_table = table.indexes.empty() && table.foreign_keys.empty();

  const sql::IndexSchema* target = nullptr;
  std::size_t target_pos = 0;
  if (plan.target == ConflictTargetKind::UniqueIndex) {
    target = &table.indexes[plan.index];
    target_pos = plan.index;
  } else if (plan.target == ConflictTargetKind::PrimaryKey) {
    // A primary key may also be backed by a unique index; if so, it is searched like a named
    // unique index. Otherwise target stays null and the collision shows up when the row itself is
    // written.
    for (std::size_t i = 0; i < table.indexes.size(); ++i) {
      if (catalog::index_backs_columns(table, table.indexes[i])) {
        target = &table.indexes[i];
        target_pos = i;
        break;
      }
    }
  }
  // DO NOTHING without a target may collide in any index, so there is no single one to look in. On
  // tables with indexes or foreign keys such rows go straight to the general path.
  const bool skip_to_general = !plan.do_update && plan.target == ConflictTargetKind::AnyConflict && !plain_table;
  // With nothing to probe the checks count as done, which also spares the extra lookup below.
  bool fks_checked = ctx.fk_probes == nullptr || ctx.fk_probes->empty();
  const auto check_fks = [&]() -> Result<void, SqlError> {
    if (fks_checked) return {};
    // Set before probing, so that the later calls on the general path do not repeat the work.
    fks_checked = true;
    for (const FkProbe& probe : *ctx.fk_probes)
      VIDU_TRY(check_row_foreign_key(txn, probe, proposed.row, *ctx.fk_key, ctx.cancel));
    return {};
  };
  if (!skip_to_general && target != nullptr) {
    auto colliding = VIDU_TRY(find_conflicting_row(ctx, *target, proposed.row, proposed.key_values));
    if (colliding) {
      if (!plan.do_update) return ConflictOutcome{ConflictOutcomeKind::Skipped, std::nullopt};
      // The SET list and WHERE may read any column of "excluded", so the proposed row has to be
      // complete before the update.
      VIDU_TRY(complete_virtual_columns(ctx, proposed.row));
      return update_conflicting_row(ctx, *colliding, proposed.row);
    }
    // No collision on the target: the row is written or fails.
    VIDU_TRY(check_fks());
  }
  // A row that no stored row collides with is written or fails: its foreign
  // keys are checked before anything is written, so that a failing check
  // leaves the transaction as it was.
  if (!fks_checked && !VIDU_TRY(collides_before_write(ctx, proposed))) VIDU_TRY(check_fks());
  if (!skip_to_general) {
    // Here the primary key is the only thing that can collide, so one insert_row call both tests
    // and writes. A false answer means the key was already there and the row is skipped.
    if (!plan.do_update && plan.target != ConflictTargetKind::UniqueIndex && plain_table) {
      auto inserted = txn.insert_row(table.name, *proposed.key, *proposed.record);
      if (!inserted.ok()) return Err{SqlError(std::move(inserted).error())};
      return ConflictOutcome{*inserted ? ConflictOutcomeKind::Inserted : ConflictOutcomeKind::Skipped, std::nullopt};
    }
    bool pk_assigned = false;
    // Assigning a key column could move the row to another key, while the direct upsert rewrites
    // the record under the key it found.
    for (const BoundAssignment& a : plan.assignments)
      pk_assigned = pk_assigned ||
                    std::find(table.primary_key.begin(), table.primary_key.end(), a.column) != table.primary_key.end();
    // The direct upsert replaces just the one record, so every condition rules out something that
    // would need more: index entries, foreign keys, generated columns, referencing tables or
    // triggers. ctx.state is read only after do_update has been found true.
    if (plan.do_update && plan.target == ConflictTargetKind::PrimaryKey && plain_table && !table_has_generated(table) &&
        !pk_assigned && !ctx.state->referencing_tables && !ctx.state->update_triggers) {
      std::optional<std::pair<plan::Row, plan::Row>> captured;
      std::optional<SqlError> build_error;
      const ByteView key = *proposed.key;
      auto outcome = txn.upsert<SqlError>(
          table.name, key, *proposed.record, *ctx.upsert_current, *ctx.upsert_out,
          [&](ByteView current, std::vector<std::uint8_t>& out) -> Result<bool, SqlError> {
            // The callback gets the stored record and writes the new one to out. Its false answer
            // means that WHERE did not hold and the stored row is to stay.
            return build_do_update_row(ctx, proposed.row, key, current, out, ctx.want_row ? &captured : nullptr);
          });
      if (!outcome.ok()) return Err{std::move(outcome).error()};
      switch (*outcome) {
        case storage::UpsertOutcome::Inserted: return ConflictOutcome{ConflictOutcomeKind::Inserted, std::nullopt};
        case storage::UpsertOutcome::Unchanged: return ConflictOutcome{ConflictOutcomeKind::Skipped, std::nullopt};
        case storage::UpsertOutcome::Updated: break;
      }
      catalog::note_table_written(*ctx.catalog, table.name);
      ConflictOutcome out{ConflictOutcomeKind::Updated, std::nullopt};
      if (ctx.want_row) {
        // An update that reached this point ran the callback, which fills captured whenever a row
        // is wanted.
        if (!captured) return Err{SqlError::invalid_value("DO UPDATE produced no captured rows")};
        out.new_row = std::move(captured->second);
      }
      return out;
    }
  }
  // General path: write optimistically, undo on a unique refusal.
  auto existing = txn.insert_or_get(table.name, *proposed.key, *proposed.record);
  if (!existing.ok()) return Err{SqlError(std::move(existing).error())};
  if (existing->has_value()) {
    // The statement named a unique index, where no collision was found above, so a clash on the
    // primary key is outside the target and fails.
    if (plan.target == ConflictTargetKind::UniqueIndex) return Err{SqlError::duplicate_key()};
    if (!plan.do_update) return ConflictOutcome{ConflictOutcomeKind::Skipped, std::nullopt};
    plan::Row old_row =
        VIDU_TRY(plan::decode_row_values(table, *ctx.scope, *proposed.key, **existing, ctx.cancel.get()));
    VIDU_TRY(complete_virtual_columns(ctx, proposed.row));
    const std::vector<std::uint8_t> stored_key(proposed.key->begin(), proposed.key->end());
    return execute_do_update_row(ctx, stored_key, old_row, proposed.row);
  }
  if (table.indexes.empty()) {
    // Does nothing if the checks already ran before the write.
    VIDU_TRY(check_fks());
    return ConflictOutcome{ConflictOutcomeKind::Inserted, std::nullopt};
  }
  // Holds the positions of the indexes whose entries were written for this row, so that exactly
  // those are undone. Indexes that do not hold the row are never listed.
  std::vector<std::size_t> written;
  std::optional<std::size_t> conflict;
  sql::ByteBuffer key, value;
  std::string tree;
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const sql::IndexSchema& index = table.indexes[i];
    if (!VIDU_TRY(index_holds_row(index, ctx.index_exprs, proposed.row, ctx.cancel))) continue;
    // Inverted indexes do not refuse duplicates, so their entries are written without looking for
    // a conflict.
    if (index.kind.inverted) {
      VIDU_TRY(insert_index_entry(txn, table, index, ctx.index_exprs, proposed.row, proposed.key_values, ctx.cancel));
      written.push_back(i);
      continue;
    }
    VIDU_TRY(build_index_entry(index, ctx.index_exprs, proposed.row, proposed.key_values, ctx.cancel, key, value));
    catalog::index_tree_name_into(tree, table.name, index.name);
    if (index.unique && !value.empty()) {
      // insert_row leaves an existing entry alone and answers false. A plain insert here would
      // give the other row's entry to this one.
      auto fresh = txn.insert_row(tree, key, value);
      if (!fresh.ok()) return Err{SqlError(std::move(fresh).error())};
      if (!*fresh) {
        // The loop stops at the first refusal without listing that index, since its entry belongs
        // to the stored row. With indexes 0, 1 and 2 where 2 refuses, written is {0, 1}; the undo
        // removes 1, then 0, then the row.
        conflict = i;
        break;
      }
    } else {
      auto put = txn.insert(tree, key, value);
      if (!put.ok()) return Err{SqlError(std::move(put).error())};
    }
    written.push_back(i);
  }
  if (!conflict) {
    VIDU_TRY(check_fks());
    return ConflictOutcome{ConflictOutcomeKind::Inserted, std::nullopt};
  }
  const std::size_t p = *conflict;
  const sql::IndexSchema& hit = table.indexes[p];
  // The refusal is handled only when the refusing index is what the clause names, or when it names
  // nothing. With a primary key target, a clash in another unique index is an error.
  const bool on_target = plan.target == ConflictTargetKind::AnyConflict ||
                         (plan.target == ConflictTargetKind::PrimaryKey && catalog::index_backs_columns(table, hit)) ||
                         (plan.target == ConflictTargetKind::UniqueIndex && plan.index == p);
  // Undo the row's entries, newest first, then the row.
  for (auto it = written.rbegin(); it != written.rend(); ++it)
    VIDU_TRY(delete_index_entries(txn, table, table.indexes[*it], ctx.index_exprs, proposed.row, proposed.key_values,
                                  ctx.cancel));
  // The row goes last, after its entries, and before the outcome is decided, so a skip, an error
  // and an update all start from the table without the proposed row.
  auto removed = txn.delete_key(table.name, *proposed.key);
  if (!removed.ok()) return Err{SqlError(std::move(removed).error())};
  if (!on_target) return Err{unique_conflict_error(table, hit)};
  if (!plan.do_update) return ConflictOutcome{ConflictOutcomeKind::Skipped, std::nullopt};
  (void)target_pos;
  // The refusing entry belongs to the stored row and survived the undo, so it must be found again;
  // a miss is reported as an error.
  auto colliding = VIDU_TRY(find_conflicting_row(ctx, hit, proposed.row, proposed.key_values));
  if (!colliding) return Err{SqlError::invalid_value("unique index missing expected collision entry")};
  VIDU_TRY(complete_virtual_columns(ctx, proposed.row));
  return update_conflicting_row(ctx, *colliding, proposed.row);
}

}  // namespace viduvurar::exec::insert
