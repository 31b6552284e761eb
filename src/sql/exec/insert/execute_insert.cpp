/*
 * Stores the rows of one INSERT by handing the statement to the table copy, by passing rows to a
 * view's INSTEAD OF triggers, or by taking them one at a time through the table pipeline.
 * execute_insert picks the path and, for a table, fills an InsertRun, the state its per-row
 * helpers share. Values are placed in the scratch row, then store_row runs check_row, encode_row
 * and the write in that order. encode_row empties the scratch row into key and record parts, so
 * reassemble has to run before indexes, RETURNING or AFTER triggers read it. Table-wide
 * bookkeeping waits until the last row is written.
 */
#include "sql/exec/insert/execute_insert.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/eval/row_decode.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/foreign_keys.hpp"
#include "sql/exec/insert/insert_copy.hpp"
#include "sql/exec/insert/insert_scratch.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/exec/insert/insert_source.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/translate/classify.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::exec::insert {

using sql::SqlError;
using sql::Value;

namespace {

// The statement being run: its prepared lists, per-statement state and counters.
struct InsertRun {
  storage::WriteTxn& txn;
  catalog::Catalog& catalog;
  const PreparedInsert& prep;
  const sql::TableSchema& table;
  std::span<const Value> params;
  CancelTokenRef cancel;
  // Buffers borrowed from the ScratchLease in execute_insert and refilled for each row; whatever
  // has to outlive a row is copied out of them, as after_insert does for RETURNING.
  InsertScratch& s;
  // Filled when the plan's needs_scope is set. check_row and after_insert dereference it without a
  // test, relying on prepare_insert to set that flag whenever there are generated columns or
  // CHECKs.
  std::optional<eval::ColumnScope> scope;
  std::optional<IndexExpressions> index_exprs;  // over `table` and `scope`, unless the plan keeps them
  std::vector<FkProbe> fks;
  DoUpdateState state;
  bool returning = false;
  // Rows inserted or updated; a row skipped by ON CONFLICT does not count.
  std::uint64_t count = 0;
  bool has_min = false;
  // Lowest integer key met so far, meaningful once has_min is set: keys 7, 3, 9 leave 3 here.
  std::int64_t min_key = 0;
  std::vector<RowChange> returned;
  RowTriggerFlags row_triggers;
  bool statement_triggers = false;
  std::vector<plan::Row> inserted;  // for statement triggers

  const eval::ColumnScope* scope_ptr() const { return scope ? &*scope : nullptr; }
  // The plan's expressions win over those built for this run; null when neither exists, as for a
  // table that needs no scope.
  const IndexExpressions* index_exprs_ptr() const {
    if (prep.index_exprs) return prep.index_exprs.get();
    return index_exprs ? &*index_exprs : nullptr;
  }
};

// Literals and parameters are answered directly, and other expressions go through the evaluator.
// Parameter numbers start at 1, so $1 reads params[0]; with two parameters bound, $0 and $3 are
// both refused.
Result<Value, SqlError> source_value(const InsertRun& run, const sql::Expr& e) {
  if (const auto* lit = e.as<sql::ex::Literal>()) return lit->value;
  if (const auto* p = e.as<sql::ex::Parameter>()) {
    if (p->index == 0 || p->index > run.params.size())
      return Err{SqlError::parse("unbound parameter $" + std::to_string(p->index))};
    return run.params[p->index - 1];
  }
  return eval::eval_with_fresh_context(e, run.params, run.cancel.get());
}

// Converts a value to its column's type and puts it in the scratch row. NULL skips the conversion
// and is accepted even for a NOT NULL column, because check_row tests that once defaults and
// generated values are in.
Result<void, SqlError> place(InsertRun& run, std::uint16_t position, Value v) {
  const sql::ColumnDef& c = run.table.columns[position];
  if (v.is_null()) {
    run.s.row[position] = Value();
    return {};
  }
  run.s.row[position] = VIDU_TRY(sql::coerce_checked(std::move(v), c.data_type, run.table.strict));
  return {};
}

// The order matters: defaults go in first because generated expressions read the row, NOT NULL and
// CHECK then judge the completed row, and foreign keys and triggers come after it has passed.
Result<void, SqlError> check_row(InsertRun& run) {
  const sql::TableSchema& t = run.table;
  std::vector<Value>& row = run.s.row;
  // Covers columns the statement did not supply, so an explicit NULL stays NULL and does not turn
  // into the default. No parameters are passed: a default cannot refer to the statement's $1.
  for (std::uint16_t p : run.prep.defaults) {
    Value v = VIDU_TRY(eval::eval_with_fresh_context(*t.columns[p].default_expr, eval::kNoParameters, run.cancel.get()));
    VIDU_TRY(place(run, p, std::move(v)));
  }
  // Each result is placed before the next expression is evaluated, so a later item in the list can
  // read an earlier one from the row.
  for (const GeneratedItem& g : run.prep.generated) {
    Value v = VIDU_TRY(eval::eval_generated_fast(g.form, *g.expr, row, *run.scope, run.cancel.get()));
    VIDU_TRY(place(run, g.position, std::move(v)));
  }
  for (std::uint16_t p : run.prep.not_null)
    if (row[p].is_null()) return Err{SqlError::not_null_violation(t.columns[p].name)};
  if (run.prep.has_checks) VIDU_TRY(check_constraints(t, *run.scope, row, run.cancel.get()));
  // Under ON CONFLICT the row's foreign keys are checked only once it is
  // known to be written (insert_row_on_conflict).
  if (!run.prep.conflict)
    for (const FkProbe& probe : run.fks) VIDU_TRY(check_row_foreign_key(run.txn, probe, row, run.s.fk_bytes, run.cancel));
  // These triggers fire before the key is looked up, so they also run for a row that then proves
  // to be a duplicate or is skipped by ON CONFLICT.
  if (run.row_triggers.before) {
    // The trigger sees a copy: what it does to NEW never reaches the stored row.
    const plan::Row copy = row;
    VIDU_TRY(fire_triggers(run.txn, run.catalog, t.name, sql::TriggerTiming::Before,
                           TriggerEventRequest{sql::TriggerEvent::Kind::Insert, {}}, nullptr, &copy, t.columns));
  }
  return {};
}

// Moves the key values and the stored values out of the row and encodes them.
Result<void, SqlError> encode_row(InsertRun& run) {
  // Fills s.key_bytes and s.record_bytes for the write and leaves the moved columns of s.row
  // empty. The values live on in key_values and physical, from which reassemble can rebuild the
  // row.
  const sql::TableSchema& t = run.table;
  InsertScratch& s = run.s;
  s.key_bytes.clear();
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    Value& v = s.row[t.primary_key[i]];
    VIDU_TRY(check_storable(v));
    s.key_values[i] = std::move(v);
    // A moved-from Value has no dependable content, so the slot is set back to NULL explicitly.
    v = Value();
    sql::encode_key_value(s.key_values[i], s.key_bytes);
  }
  // The minimum is noted before the write succeeds. That does no harm, since a failed write ends
  // the statement before note_table_appended receives it. Keys under ON CONFLICT are left out, as
  // such a row may end up updating or being skipped.
  if (!run.prep.conflict && run.prep.single_integer_key && s.key_values[0].tag() == sql::ValueTag::Integer) {
    const std::int64_t k = s.key_values[0].as_int();
    if (!run.has_min || k < run.min_key) run.min_key = k;
    run.has_min = true;
  }
  // Slots that no column fills below must be encoded as NULL; without this reset they would carry
  // the previous row's values into this record.
  for (Value& v : s.physical) v = Value();
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k) {
    const std::uint16_t col = t.non_key_columns[k];
    // VIRTUAL columns are computed when needed and take no part in the stored record.
    if (t.columns[col].generated_kind == sql::GeneratedColumnKind::Virtual) continue;
    // k counts non-key columns, and physical_position_of turns it into a slot of the record, which
    // need not be in the same order.
    Value& v = s.physical[t.physical_position_of[k]];
    v = std::move(s.row[col]);
    VIDU_TRY(check_storable(v));
  }
  sql::encode_row_record(s.physical, s.record_bytes);
  // Both limits apply to the encoded sizes and are checked before the write; a key or record of
  // exactly the limit is accepted.
  if (s.key_bytes.size() > storage::kMaxKeySize)
    return Err{SqlError::key_too_large(s.key_bytes.size(), storage::kMaxKeySize)};
  if (s.record_bytes.size() > kMaxInsertRowSize)
    return Err{SqlError::row_too_large(s.record_bytes.size(), kMaxInsertRowSize)};
  return {};
}

// Puts back what encode_row moved out. The key values stay usable afterwards, which store_row
// relies on when it passes them on to the index or conflict writer.
void reassemble(InsertRun& run) { assemble_row_from_key(run.table, run.s.key_values, run.s.physical, run.s.row); }

bool row_needed_after(const InsertRun& run) {
  return run.returning || run.row_triggers.after || run.statement_triggers;
}

// The inserted row's after-write work: VIRTUAL columns, the RETURNING copy,
// the transition row, then the AFTER ROW triggers.
Result<void, SqlError> after_insert(InsertRun& run) {
  if (!row_needed_after(run)) return {};
  // VIRTUAL values that were not needed earlier are filled first, so that the RETURNING copy, the
  // transition row and the trigger row below all contain them.
  if (!run.prep.after_virtual.empty())
    VIDU_TRY(fill_generated_columns(run.table, run.prep.after_virtual, *run.scope, run.s.row, run.cancel.get()));
  if (run.returning) run.returned.push_back(RowChange{std::nullopt, run.s.row});
  if (run.statement_triggers) run.inserted.push_back(run.s.row);
  if (run.row_triggers.after) {
    const plan::Row copy = run.s.row;
    VIDU_TRY(fire_triggers(run.txn, run.catalog, run.table.name, sql::TriggerTiming::After,
                           TriggerEventRequest{sql::TriggerEvent::Kind::Insert, {}}, nullptr, &copy,
                           run.table.columns));
  }
  return {};
}

// One source row, its values already placed.
Result<void, SqlError> store_row(InsertRun& run) {
  // check_row must come first because it reads whole columns from s.row, which encode_row then
  // empties.
  VIDU_TRY(check_row(run));
  VIDU_TRY(encode_row(run));
  const sql::TableSchema& t = run.table;
  InsertScratch& s = run.s;
  if (!run.prep.conflict) {
    auto inserted = run.txn.insert_row(t.name, s.key_bytes, s.record_bytes);
    if (!inserted.ok()) return Err{SqlError(std::move(inserted).error())};
    // insert_row reports a key that is already present as false, not as an error, so it is turned
    // into one here. This also catches two source rows of one statement that share a key.
    if (!*inserted) return Err{SqlError::duplicate_key()};
    // Rebuilding the row costs work, so it is skipped when there is no index to maintain and
    // nothing reads the row after the write.
    if (!t.indexes.empty() || row_needed_after(run)) reassemble(run);
    if (!t.indexes.empty())
      VIDU_TRY(insert_index_entries(run.txn, t, run.index_exprs_ptr(), s.row, s.key_values, run.cancel));
    ++run.count;
    return after_insert(run);
  }
  // The conflict writer is given the full row as well as its encoded forms, so the row is always
  // rebuilt on this path.
  reassemble(run);
  // The context holds pointers into run and its scratch buffers and must not be kept beyond this
  // row.
  ConflictContext ctx;
  ctx.txn = &run.txn;
  ctx.catalog = &run.catalog;
  ctx.table = &t;
  ctx.plan = run.prep.conflict.get();
  ctx.state = &run.state;
  ctx.scope = run.scope_ptr();
  ctx.index_exprs = run.index_exprs_ptr();
  ctx.fk_probes = &run.fks;
  ctx.fk_key = &s.fk_bytes;
  ctx.cancel = run.cancel;
  ctx.params = run.params;
  ctx.want_row = run.returning;
  ctx.upsert_current = &s.upsert_current;
  ctx.upsert_out = &s.upsert_out;
  ConflictOutcome outcome =
      VIDU_TRY(insert_row_on_conflict(ctx, ProposedRow{&s.key_bytes, &s.record_bytes, s.row, s.key_values}));
  switch (outcome.kind) {
    case ConflictOutcomeKind::Inserted:
      ++run.count;
      VIDU_TRY(after_insert(run));
      break;
    // after_insert is not called for an updated row, so the INSERT's AFTER ROW triggers do not
    // fire for it and it does not enter run.inserted.
    case ConflictOutcomeKind::Updated:
      ++run.count;
      if (run.returning) {
        // want_row was set for this case, so a missing row ends the statement with an error
        // instead of leaving RETURNING one row short.
        if (!outcome.new_row) return Err{SqlError::unsupported("conflict update did not produce a row")};
        run.returned.push_back(RowChange{std::nullopt, std::move(*outcome.new_row)});
      }
      break;
    case ConflictOutcomeKind::Skipped: break;
  }
  return {};
}

Result<void, SqlError> check_cancel(const CancelTokenRef& cancel) {
  if (is_cancelled(cancel)) return Err{SqlError::interrupted()};
  return {};
}

}  // namespace

Result<PreparedInsert, SqlError> prepare_insert(const catalog::Catalog& catalog, const sql::TableSchema& table,
                                                const sql::InsertStmt& stmt) {
  PreparedInsert p;
  // Only a pointer is kept: the caller's table definition has to outlive the result.
  p.table = &table;
  VIDU_TRY(map_insert_columns(table, stmt.columns, p.positions));
  // Refused at preparation whatever the supplied value is, so no row of such a statement gets
  // written.
  for (std::uint16_t pos : p.positions)
    if (table.columns[pos].generated_kind != sql::GeneratedColumnKind::None)
      return Err{SqlError::cannot_insert_into_generated_column(table.columns[pos].name)};
  const auto triggers = triggers_of_table(catalog, table.name);
  // Splits the VIRTUAL columns by when they are needed, judged from the triggers and the RETURNING
  // clause: before_write feeds check_row, after_write feeds after_insert.
  VirtualColumnPlan virtuals = plan_virtual_columns(triggers, table, stmt.returning);
  p.generated = collect_generated_before_write(table, virtuals.before_write);
  p.after_virtual = std::move(virtuals.after_write);
  p.defaults = missing_default_columns(table, p.positions);
  // Takes in key and generated columns too, since check_row tests this list after generated values
  // have been placed.
  for (const sql::ColumnDef& c : table.columns)
    if (!c.nullable) p.not_null.push_back(c.position);
  p.has_checks = table_has_checks(table);
  p.single_integer_key = has_single_integer_key(table);
  // A null conflict pointer means there is no ON CONFLICT clause; store_row, check_row and
  // encode_row all branch on it.
  if (stmt.on_conflict) p.conflict = VIDU_TRY(resolve_conflict_target(*stmt.on_conflict, table));
  // Must cover each case in which a helper dereferences run.scope. A new use of the scope needs
  // its condition added here, or it would read an empty optional.
  p.needs_scope = !p.generated.empty() || !p.after_virtual.empty() || p.has_checks || indexes_need_scope(table) ||
                  p.conflict != nullptr;
  return p;
}

namespace {

using ValuesRows = std::vector<std::vector<sql::Expr>>;

// Looks at the rows in order and stops at the first subquery; execute_insert uses the answer to
// decide whether the rows need rewriting.
bool values_have_subquery(const ValuesRows& rows) {
  for (const auto& r : rows)
    for (const sql::Expr& e : r)
      if (sql::contains_subquery(e)) return true;
  return false;
}

// The rows of a query source, all read before the first row is written.
Result<std::vector<plan::Row>, SqlError> query_source_rows(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                           const sql::SelectQuery& q, const SharedNameMap& named,
                                                           std::span<const Value> params, std::size_t expected) {
  BodyResult r = VIDU_TRY(run_read_query(RunView(txn, params), catalog, q, named));
  // A query that yields no result object is treated as an empty one. The expected width goes along
  // because the rows are later placed by target position.
  QueryResult result = r.result ? std::move(*r.result) : QueryResult{};
  return take_source_rows(std::move(result), expected);
}

// The column names of a view without declared names: those of its first row's query.
Result<std::vector<std::string>, SqlError> view_column_names(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                             const catalog::ViewDefinition& view,
                                                             std::span<const Value> params) {
  if (!view.column_aliases.empty()) return view.column_aliases;
  // The view name goes into SQL text as a quoted identifier, so each quote inside it is doubled:
  // a"b becomes "a""b". Otherwise the name would end early and the rest would be parsed as SQL.
  std::string quoted;
  for (char ch : view.name) {
    if (ch == '"') quoted.push_back('"');
    quoted.push_back(ch);
  }
  // Only the column names of the result are used, so one row is enough.
  auto parsed = sql::parse_single_statement("SELECT * FROM \"" + quoted + "\" LIMIT 1", false);
  if (!parsed.ok()) return Err{std::move(parsed).error()};
  const auto* q = parsed->as<sql::SelectQuery>();
  VIDU_ASSERT(q != nullptr, "a SELECT parses as a query");
  BodyResult r = VIDU_TRY(run_read_query(RunView(txn, params), catalog, *q));
  return r.result ? std::move(r.result->names) : std::vector<std::string>{};
}

// INSERT into a view: each row goes to the INSTEAD OF INSERT triggers as NEW.
Result<InsertOutcome, SqlError> insert_into_view(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::InsertStmt& stmt, const catalog::ViewDefinition& view,
                                                 std::span<const Value> params) {
  const std::vector<std::string> names = VIDU_TRY(view_column_names(txn, catalog, view, params));
  const std::vector<sql::ColumnDef> columns = view_pseudo_columns(names);
  std::vector<std::uint16_t> positions;
  // Without a column list the values map to the view's columns from left to right; with one, each
  // name is looked up and its position recorded.
  if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < columns.size(); ++i) positions.push_back(static_cast<std::uint16_t>(i));
  } else {
    for (const std::string& n : stmt.columns) VIDU_TRY(column_position_in(columns, n, positions));
  }
  // All rows are collected before the first trigger fires, so what a trigger writes cannot change
  // the rows still to come.
  std::vector<plan::Row> rows;
  if (const sql::SelectQuery* q = stmt.source.query()) {
    BodyResult r = VIDU_TRY(run_read_body(RunView(txn, params), catalog, q->body));
    QueryResult result = r.result ? std::move(*r.result) : QueryResult{};
    std::vector<plan::Row> source = VIDU_TRY(take_source_rows(std::move(result), positions.size()));
    for (plan::Row& src : source) {
      // View columns the statement does not name stay NULL. Values are passed on without
      // conversion, as the view's columns are made from names alone.
      plan::Row row(columns.size(), Value());
      for (std::size_t i = 0; i < positions.size(); ++i) row[positions[i]] = std::move(src[i]);
      rows.push_back(std::move(row));
    }
  } else {
    for (const std::vector<sql::Expr>& src : *stmt.source.values()) {
      // With columns (a, b, c), a row of two values fails with "expected 3 values, got 2". No
      // trigger has fired by then.
      if (src.size() != positions.size())
        return Err{SqlError::invalid_value("expected " + std::to_string(positions.size()) + " values, got " +
                                           std::to_string(src.size()))};
      plan::Row row(columns.size(), Value());
      for (std::size_t i = 0; i < src.size(); ++i) {
        const sql::Expr& e = src[i];
        if (const auto* lit = e.as<sql::ex::Literal>()) {
          row[positions[i]] = lit->value;
        } else if (const auto* p = e.as<sql::ex::Parameter>()) {
          if (p->index == 0 || p->index > params.size())
            return Err{SqlError::parse("unbound parameter $" + std::to_string(p->index))};
          row[positions[i]] = params[p->index - 1];
        } else {
          row[positions[i]] = VIDU_TRY(eval::eval_with_fresh_context(e, params, txn.cancel().get()));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  std::uint64_t count = 0;
  for (const plan::Row& row : rows) {
    VIDU_TRY(check_cancel(txn.cancel()));
    VIDU_TRY(fire_triggers(txn, catalog, view.name, sql::TriggerTiming::InsteadOf,
                           TriggerEventRequest{sql::TriggerEvent::Kind::Insert, {}}, nullptr, &row, columns));
    // Counts the rows handed to the triggers, whatever the triggers did with them.
    ++count;
  }
  return InsertOutcome{count, std::nullopt};
}

}  // namespace

Result<InsertOutcome, SqlError> execute_insert(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                               const sql::InsertStmt& stmt, std::span<const Value> parameters,
                                               const PreparedInsert* prepared, const SharedNameMap* named) {
  // Static, so that the reference below stays valid when the caller passes no names.
  static const SharedNameMap kNoNames;
  const SharedNameMap& names = named != nullptr ? *named : kNoNames;
  const CancelTokenRef cancel = txn.cancel();
  // Tried only without names from an enclosing WITH, because such a name could stand for the
  // source in place of the stored table. An empty optional means nothing was copied and the
  // ordinary road takes over.
  if (prepared == nullptr && names.empty()) {
    auto copied = VIDU_TRY(try_copy_insert(txn, catalog, stmt));
    if (copied) return InsertOutcome{*copied, std::nullopt};
  }
  // Subqueries of VALUES rows run once, before anything is written.
  std::optional<ValuesRows> rewritten;
  const ValuesRows* rows = stmt.source.values();
  // A compiled plan that has already looked carries the answer; otherwise the rows are scanned
  // now. A query source has no VALUES rows and gives false.
  const bool subquery = prepared != nullptr && prepared->values_checked
                            ? prepared->values_subquery
                            : rows != nullptr && values_have_subquery(*rows);
  if (rows != nullptr && subquery) {
    ViewSubqueries runner(RunView(txn, parameters), catalog, names);
    rewritten = VIDU_TRY(rewrite_values_rows(*rows, runner));
    // From here on rows points into rewritten, which therefore has to stay alive until the row
    // loop ends.
    rows = &*rewritten;
  }
  // A prepared statement brings its table, so the view, materialized view and table lookups are
  // skipped.
  const sql::TableSchema* table = prepared ? prepared->table : nullptr;
  if (table == nullptr) {
    // The folded name may be a view into this buffer, so the buffer has to live as long as the
    // lookups that use it.
    std::string folded_storage;
    const std::string_view folded = catalog::fold_name_into(stmt.table, folded_storage);
    if (const catalog::ViewDefinition* view = catalog::find_view(catalog, folded)) {
      if (has_row_triggers(catalog, view->name, sql::TriggerTiming::InsteadOf, sql::TriggerEvent::Kind::Insert)) {
        if (!rewritten) return insert_into_view(txn, catalog, stmt, *view, parameters);
        // insert_into_view reads its rows from the statement, so the rewritten rows travel in a
        // statement of their own; otherwise the subqueries would be evaluated from the original.
        sql::InsertStmt copy{stmt.table, stmt.columns, sql::InsertSource{std::move(*rewritten)}, std::nullopt,
                             std::nullopt};
        return insert_into_view(txn, catalog, copy, *view, parameters);
      }
      return Err{SqlError::cannot_modify_view(stmt.table)};
    }
    if (catalog::find_matview(catalog, folded) != nullptr)
      return Err{SqlError::cannot_modify_view("materialized view '" + stmt.table +
                                              "' is read-only — use REFRESH MATERIALIZED VIEW")};
    table = catalog::find_table(catalog, folded);
    if (table == nullptr) return Err{SqlError::table_not_found(stmt.table)};
  }
  // Happens before the first write, and also when the source later turns out to be empty.
  if (has_ann_index(*table)) VIDU_TRY(drop_persisted_ann_segment(txn, table->name));

  std::optional<PreparedInsert> local;
  if (prepared == nullptr) {
    // local owns what prepared points to for the rest of the call.
    local = VIDU_TRY(prepare_insert(catalog, *table, stmt));
    prepared = &*local;
  }
  std::vector<plan::Row> query_rows;
  // Runs after preparation because the expected width is the number of target positions.
  if (rows == nullptr)
    query_rows = VIDU_TRY(query_source_rows(txn, catalog, *stmt.source.query(), names, parameters,
                                                  prepared->positions.size()));

  // Declared before run, which holds a reference to the leased buffers, so that it is destroyed
  // after it.
  ScratchLease lease;
  // Initialised by position: a field added to or moved in InsertRun needs the same change in this
  // list.
  InsertRun run{txn, catalog, *prepared, *table, parameters, cancel, lease.get(), std::nullopt, std::nullopt, {}, {},
                false, 0, false, 0, {}, {}, false, {}};
  run.returning = stmt.returning.has_value();
  const auto triggers = triggers_of_table(catalog, table->name);
  run.row_triggers = insert_row_trigger_flags(triggers);
  run.statement_triggers = has_statement_insert_triggers(triggers);
  // The scope is built first because the index expressions are built over it; those kept by a
  // compiled plan are used as they are.
  if (prepared->needs_scope) {
    run.scope.emplace(eval::build_column_scope(table->columns));
    if (!prepared->index_exprs) run.index_exprs.emplace(*table, *run.scope);
  }
  run.fks = prepare_foreign_keys(catalog, *table);
  if (prepared->conflict && prepared->conflict->do_update)
    run.state = VIDU_TRY(build_do_update_state(txn, catalog, *table, *prepared->conflict));
  InsertScratch& s = run.s;
  // place and encode_row index these without a bounds check or growing them, so they get one slot
  // per column, key column and physical column here.
  s.row.assign(table->columns.size(), Value());
  s.key_values.assign(table->primary_key.size(), Value());
  s.physical.assign(table->physical_columns.size(), Value());
  const std::size_t source_count = rows != nullptr ? rows->size() : query_rows.size();
  if (run.returning) run.returned.reserve(source_count);
  const TriggerEventRequest insert_event{sql::TriggerEvent::Kind::Insert, {}};
  if (run.statement_triggers) {
    run.inserted.reserve(source_count);
    VIDU_TRY(build_transition_tables(txn, catalog, table->name, sql::TriggerTiming::Before, insert_event,
                                     table->columns, {}, {}));
  }

  const std::vector<std::uint16_t>& positions = prepared->positions;
  for (std::size_t r = 0; r < source_count; ++r) {
    VIDU_TRY(check_cancel(cancel));
    // Clears what the previous row left behind. Without it, a column that is neither supplied nor
    // defaulted would inherit that row's value and could slip past the NOT NULL test.
    for (Value& v : s.row) v = Value();
    if (rows != nullptr) {
      const std::vector<sql::Expr>& source = (*rows)[r];
      // Width is tested row by row, so earlier rows may already be in the transaction when a later
      // one fails.
      if (source.size() != positions.size())
        return Err{SqlError::invalid_value("expected " + std::to_string(positions.size()) + " values, got " +
                                           std::to_string(source.size()))};
      for (std::size_t i = 0; i < source.size(); ++i) {
        Value v = VIDU_TRY(source_value(run, source[i]));
        VIDU_TRY(place(run, positions[i], std::move(v)));
      }
    } else {
      VIDU_TRY(place_source_row(std::move(query_rows[r]), s.row, positions, *table));
    }
    VIDU_TRY(store_row(run));
  }
  // Reached only when all rows succeeded. The flags tell whether ON CONFLICT was used, whether a
  // minimum key was tracked and whether any row was written.
  catalog::note_table_appended(catalog, table->name, prepared->conflict != nullptr, prepared->single_integer_key,
                               run.has_min, run.min_key, run.count > 0);
  const bool do_update = prepared->conflict && prepared->conflict->do_update;
  if (do_update) VIDU_TRY(insert_transition_tables(run.state, txn, catalog));
  // The second build for this statement: the one before the loop passed no rows, this one passes
  // those collected by after_insert.
  if (run.statement_triggers)
    VIDU_TRY(build_transition_tables(txn, catalog, table->name, sql::TriggerTiming::After, insert_event,
                                     table->columns, {}, run.inserted));
  if (do_update) VIDU_TRY(finish_upsert_updates(run.state, txn, catalog));
  InsertOutcome out;
  out.rows = run.count;
  // RETURNING is evaluated after all writes and trigger steps, over the copies saved per row, so
  // an error in it still fails the whole statement.
  if (run.returning) out.returning = VIDU_TRY(project_returning(*table, *stmt.returning, run.returned, parameters, cancel.get()));
  return out;
}

}  // namespace viduvurar::exec::insert
