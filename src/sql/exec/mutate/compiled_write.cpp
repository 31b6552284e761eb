/*
 * Compiles DELETE and UPDATE statements into plans that reach their rows by primary key, and runs
 * those plans. Compiling gives null for an unknown table, a plan without a prepared part when the
 * statement needs the general executor, and otherwise a prepared point or range. At each run
 * run_compiled_forms resolves the operands and either completes the statement or returns an empty
 * optional, on which execute calls the general executor and execute_without_context hands the
 * empty result to its caller. An empty result must come before the first write, since the general
 * executor then performs the whole statement.
 */
#include "sql/exec/mutate/compiled_write.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/mutate/delete.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/exec/mutate/range_delete.hpp"
#include "sql/exec/mutate/record_plans.hpp"
#include "sql/exec/mutate/rewrite_rows.hpp"
#include "sql/exec/mutate/update.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/key_bound.hpp"
#include "sql/translate/classify.hpp"
#include "storage/txn/write_rows.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;

namespace {

BodyResult body_of(WriteOutcome out) {
  if (out.returning) return BodyResult::of(std::move(*out.returning));
  return BodyResult::count(out.count);
}

// The scan covers the foreign keys of every catalog table, the named one included, so a
// self-reference counts.
bool table_is_referenced(const catalog::Catalog& catalog, std::string_view table) {
  for (const auto& [name, other] : catalog.tables)
    for (const sql::ForeignKeySchema& fk : other.foreign_keys)
      if (catalog::names_equal(fk.foreign_table, table)) return true;
  return false;
}

// Whether an UPDATE assigning `set_list` changes nothing another structure
// reads from the row: no index (B-tree, full-text, GIN) reads an assigned
// column (key part, key expression, partial-index predicate), neither do the
// table's own foreign keys nor the references of other tables, and none of
// those reads a generated column (its value may follow the assigned ones).
// The row-mutation engine then replaces no index entry, checks no foreign
// key and runs no referential action for such a row, so rewriting the one
// stored record is all it does. An ANN index, a column name the table lacks
// or a reference that does not resolve: false (the general executor).
bool assignments_leave_watchers_alone(const catalog::Catalog& catalog, const sql::TableSchema& table,
                                      std::span<const sql::Assignment> set_list) {
  if (table_has_ann_index(table)) return false;
  // One flag per column, by its position in the schema. For columns (id, a, b) with nothing
  // generated, SET a = 1 gives {no, yes, no}: an index on b lets the UPDATE through, an index on a
  // stops it.
  std::vector<bool> changing(table.columns.size(), false);
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    changing[i] = table.columns[i].generated_kind != sql::GeneratedColumnKind::None;
  for (const sql::Assignment& a : set_list) {
    const auto idx = column_index(table, a.column);
    if (!idx) return false;
    changing[*idx] = true;
  }
  // A position beyond the table's columns counts as changing, which leads to the general executor.
  auto reads_changing = [&](std::span<const std::uint16_t> columns) {
    for (std::uint16_t c : columns)
      if (c >= changing.size() || changing[c]) return true;
    return false;
  };
  for (const IndexColumns& c : table_index_columns(table))
    if (reads_changing(c.key) || reads_changing(c.predicate)) return false;
  for (const sql::ForeignKeySchema& fk : table.foreign_keys)
    if (reads_changing(fk.columns)) return false;
  for (const auto& [name, other] : catalog.tables)
    for (const sql::ForeignKeySchema& fk : other.foreign_keys) {
      if (!catalog::names_equal(fk.foreign_table, table.name)) continue;
      // These are the positions in this table that the other table's key refers to, so they can be
      // tested against the same flags.
      auto key = catalog::resolve_fk_column_positions(table, fk);
      if (!key.ok() || reads_changing(key->positions)) return false;
    }
  return true;
}

// A new plan for the statement's target: for a view or materialized view
// one that always runs the general executor; nothing for an unknown name.
template <class Plan>
std::shared_ptr<Plan> start_plan(const catalog::Catalog& catalog, std::string_view written,
                                 const sql::TableSchema*& table) {
  auto plan = std::make_shared<Plan>();
  plan->table = catalog::fold_name(written);
  // Stays null both for a view, whose plan is returned, and for an unknown name, where the plan is
  // null. Callers test this pointer and pass on whatever plan they were given.
  table = nullptr;
  if (catalog::find_view(catalog, plan->table) != nullptr || catalog::find_matview(catalog, plan->table) != nullptr) {
    plan->target_not_table = true;
    return plan;
  }
  table = catalog::find_table(catalog, plan->table);
  return table == nullptr ? nullptr : plan;
}

// Turns a storage answer into a row count: true is one row, false is none, and a storage error
// becomes an SQL error.
Result<std::uint64_t, SqlError> storage_result(Result<bool, storage::StorageError> r) {
  if (!r.ok()) return Err{SqlError(std::move(r).error())};
  return *r ? 1u : 0u;
}

// The value of the key column from stored key bytes.
Result<Value, SqlError> key_value_of(ByteView key, bool integer_key) {
  if (integer_key) {
    // The emptiness test has to come first, because key[0] of an empty key would read outside it.
    // The tag byte is then skipped and the rest decoded as the integer.
    if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
      return Err{SqlError::invalid_value("not an integer key")};
    return Value::integer(VIDU_TRY(sql::decode_key_int(key.subspan(1))).value);
  }
  std::vector<Value> values = VIDU_TRY(sql::decode_key_values(key, 1));
  return std::move(values[0]);
}

// The prepared bounds as an exact key range under this execution's
// operands; nothing when an operand does not convert to the key type.
Result<std::optional<plan::PrimaryKeyRange>, SqlError> exact_key_range(std::span<const KeyRangeBound> prepared,
                                                                      const sql::DataType& key_type,
                                                                      std::span<const Value> params) {
  using Out = std::optional<plan::PrimaryKeyRange>;
  auto bounds = VIDU_TRY(resolve_key_bounds(prepared, key_type, params));
  if (!bounds) return Out();
  plan::PrimaryKeyRange range;
  range.bounds = std::move(*bounds);
  // plan_key_range accepts a WHERE only when each of its conjuncts is a bound on the key, so the
  // range stands for the whole condition and no further filter is needed.
  range.exact = true;
  return Out(std::move(range));
}

// The classification of one SET value.
CompiledAssignment::Kind assignment_kind(const sql::Expr& e, std::string_view target, std::int64_t& operand) {
  using K = CompiledAssignment::Kind;
  // Writes its output only on success, so a failed attempt leaves operand as it was for the next
  // one.
  auto integer_literal = [](const sql::Expr& x, std::int64_t& out) {
    const auto* lit = x.as<sql::ex::Literal>();
    if (lit == nullptr || lit->value.tag() != sql::ValueTag::Integer) return false;
    out = lit->value.as_int();
    return true;
  };
  auto parameter = [](const sql::Expr& x, std::int64_t& out) {
    const auto* p = x.as<sql::ex::Parameter>();
    // Parameter numbers from 1 to 65535 are taken; a larger one leaves the assignment to general
    // evaluation.
    if (p == nullptr || p->index == 0 || p->index > 0xFFFF) return false;
    out = static_cast<std::int64_t>(p->index);
    return true;
  };
  // Matches only an unqualified column, so for target n the value `t.n + 1` is classified General.
  auto names_target = [&](const sql::Expr& x) {
    const auto* c = x.as<sql::ex::Column>();
    return c != nullptr && catalog::names_equal(c->name, target);
  };
  // A bare parameter or INTEGER literal needs no old value. Literals of other types, such as 1.5
  // or NULL, pass both tests and end as General, as they are not binary operations either.
  if (parameter(e, operand)) return K::Param;
  if (integer_literal(e, operand)) return K::Const;
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (b == nullptr) return K::General;
  const bool add = b->op == sql::BinOp::Add, sub = b->op == sql::BinOp::Sub, mul = b->op == sql::BinOp::Mul;
  if (!add && !sub && !mul) return K::General;
  // For target n, `n - 3` becomes SubConst with operand 3 and `n * $2` becomes MulParam with
  // operand 2. With the target on the left and something else on the right, as in `n + m`, the
  // answer is General.
  if (names_target(*b->left)) {
    if (integer_literal(*b->right, operand)) return add ? K::AddConst : sub ? K::SubConst : K::MulConst;
    if (parameter(*b->right, operand)) return add ? K::AddParam : sub ? K::SubParam : K::MulParam;
    return K::General;
  }
  // Subtraction is left out because it does not commute: `3 + n` equals n + 3 and becomes
  // AddConst, but `3 - n` is not n - 3.
  if ((add || mul) && names_target(*b->right)) {
    if (integer_literal(*b->left, operand)) return add ? K::AddConst : K::MulConst;
    if (parameter(*b->left, operand)) return add ? K::AddParam : K::MulParam;
  }
  return K::General;
}

// The fast value of one assignment over the column's old value, or nothing
// when the kind's operands are not INTEGERs (general evaluation then).
Result<std::optional<Value>, SqlError> fast_value(const CompiledAssignment& a, const Value& old,
                                                  std::span<const Value> params) {
  using K = CompiledAssignment::Kind;
  using Out = std::optional<Value>;
  // Right for the constant kinds as it stands; for the parameter kinds operand is a parameter
  // number, and rhs is replaced by that parameter's value below.
  std::int64_t rhs = a.operand;
  switch (a.kind) {
    case K::General: return Out();
    case K::Const: return Out(Value::integer(a.operand));
    case K::Param:
    case K::AddParam:
    case K::SubParam:
    case K::MulParam: {
      const auto n = static_cast<std::size_t>(a.operand);
      // A missing or non-INTEGER parameter is not an error at this point: the empty result sends
      // the assignment to general evaluation.
      if (n < 1 || n > params.size() || params[n - 1].tag() != sql::ValueTag::Integer) return Out();
      rhs = params[n - 1].as_int();
      if (a.kind == K::Param) return Out(Value::integer(rhs));
      break;
    }
    default: break;
  }
  // Reached only by the arithmetic kinds. An old value that is NULL or of another type also goes
  // to general evaluation.
  if (old.tag() != sql::ValueTag::Integer) return Out();
  std::int64_t r = 0;
  bool overflow = false;
  // The checked builtins report overflow instead of wrapping: 9223372036854775807 + 1 ends in an
  // integer overflow error. The default case is multiplication, the only operation left.
  switch (a.kind) {
    case K::AddConst:
    case K::AddParam: overflow = __builtin_add_overflow(old.as_int(), rhs, &r); break;
    case K::SubConst:
    case K::SubParam: overflow = __builtin_sub_overflow(old.as_int(), rhs, &r); break;
    default: overflow = __builtin_mul_overflow(old.as_int(), rhs, &r); break;
  }
  if (overflow) return Err{SqlError::integer_overflow()};
  return Out(Value::integer(r));
}

// Rewrites one stored record of the prepared UPDATE into `out`.
Result<void, SqlError> rewrite_record(const PreparedUpdate& p, const sql::TableSchema& table, ByteView key,
                                      ByteView stored, std::vector<Value>& slots, sql::ByteBuffer& scratch,
                                      std::vector<std::uint8_t>& out, std::span<const Value> params,
                                      const CancelToken* cancel) {
  // The record to patch is either the normalised bytes or a copy of the stored ones, so the bytes
  // behind `stored` are not modified.
  std::optional<sql::ByteBuffer> normal = VIDU_TRY(normalize_record_layout(table, key, stored));
  if (normal) {
    out = std::move(*normal);
  } else {
    out.assign(stored.begin(), stored.end());
  }
  // The buffer of `out` moves into the record handle and is handed back by take_owned at the end;
  // on an error in between, `out` does not hold a finished record.
  RecordHandle record = RecordHandle::owned(std::move(out));
  // The slots are reused from row to row and run to run, so old values are cleared first. The key,
  // the assigned columns and the planned inputs are then filled in; the other columns stay NULL.
  std::fill(slots.begin(), slots.end(), Value::null());
  slots[p.key_column] = VIDU_TRY(key_value_of(key, p.integer_key));
  // All old values are read before the first patch, so no assignment sees bytes that another one
  // has already changed.
  for (const CompiledAssignment& a : p.assignments)
    slots[a.logical] = VIDU_TRY(read_record_column(record.cache(), record.cbytes(), a.physical));
  VIDU_TRY(read_input_columns(record, p.inputs, slots));
  for (const CompiledAssignment& a : p.assignments) {
    std::optional<Value> v = VIDU_TRY(fast_value(a, slots[a.logical], params));
    // Runs for General assignments and for fast kinds whose operands were not INTEGERs, for
    // instance n + 1 where n is NULL.
    if (!v) v = VIDU_TRY(eval::eval_in_row(a.value, p.scope, slots, params, cancel));
    // Fast values pass through here too, since an INTEGER result may be going into a column of
    // another type.
    Value coerced = VIDU_TRY(coerce_for_column(std::move(*v), a.column, p.strict));
    VIDU_TRY(patch_record_column(record, a.physical, coerced, scratch));
    // With a single assignment nothing later in the SET list can need the old value. With several,
    // the slots must keep the old values: SET a = b, b = a on (1, 2) has to give (2, 1).
    if (p.assignments.size() == 1) slots[a.logical] = std::move(coerced);
  }
  // Comes after all patches, so that the stored generated columns are computed for the finished
  // assignments.
  VIDU_TRY(recompute_stored_generated(record, slots, p.generated, p.scope, cancel, scratch));
  out = record.take_owned();
  return {};
}

}  // namespace

// Accepts `*` and unqualified names of the table's columns; a qualified name such as t.a or an
// expression such as a + 1 makes it false. An empty list passes.
bool returning_is_simple(const sql::TableSchema& table, const std::vector<sql::SelectItem>& items) {
  for (const sql::SelectItem& item : items) {
    if (item.kind == sql::SelectItem::Kind::AllColumns) continue;
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return false;
    const auto* c = (*item.expr)->as<sql::ex::Column>();
    if (c == nullptr || !column_index(table, c->name)) return false;
  }
  return true;
}

// Defaults and generated expressions are examined for every column, assigned or not, so the answer
// can be false for an UPDATE that would not evaluate them. RETURNING is not examined here;
// forms_without_context turns it away.
bool update_is_context_free(const sql::TableSchema& table, const sql::UpdateStmt& stmt) {
  for (const sql::Assignment& a : stmt.assignments)
    if (!expr_is_context_free(a.value)) return false;
  if (stmt.where_clause && !expr_is_context_free(**stmt.where_clause)) return false;
  for (const sql::ColumnDef& c : table.columns) {
    if (c.default_expr && !expr_is_context_free(*c.default_expr)) return false;
    if (c.generated_expr && !expr_is_context_free(*c.generated_expr)) return false;
  }
  return true;
}

std::shared_ptr<const CompiledDelete> compile_delete_plan(const catalog::Catalog& catalog,
                                                          const sql::DeleteStmt& stmt) {
  const sql::TableSchema* table = nullptr;
  auto plan = start_plan<CompiledDelete>(catalog, stmt.table, table);
  if (table == nullptr) return plan;
  const std::string& folded = plan->table;
  const sql::Expr* where = stmt.where_clause ? stmt.where_clause->get() : nullptr;
  plan->where_has_subquery = where != nullptr && sql::contains_subquery(*where);
  // Built before the tests that follow, so a plan that ends up without a prepared part still gives
  // the general executor its shape.
  if (!plan->where_has_subquery) plan->shape = make_write_shape(*table, false);
  // The compiled forms delete only from the table's own tree. An index entry to remove, a
  // reference from another table or a trigger to fire therefore rules them out, and so does a
  // missing WHERE, which gives no key to seek.
  if (where == nullptr || plan->where_has_subquery || !table->indexes.empty() ||
      table_is_referenced(catalog, table->name) ||
      has_before_after_trigger(catalog, table->name, sql::TriggerEvent::Kind::Delete, std::nullopt))
    return plan;
  PreparedDelete p;
  p.point = plan_point_key(where, *table, folded);
  // The point is tried first because plan_key_range rejects equality: `id = 5` is a point, `id >=
  // 5 AND id < 9` a range.
  if (!p.point) {
    auto range = plan_key_range(where, *table, folded);
    if (!range || range->empty()) return plan;
    p.range = std::move(*range);
  }
  // Element 0 exists and is the whole key, since both planners accept only a single-column primary
  // key.
  p.key_column = table->primary_key[0];
  p.key_type = table->columns[p.key_column].data_type;
  p.integer_key = p.key_type.tag == sql::ValueTag::Integer;
  // Stays false for a range, so a range DELETE with RETURNING is left to the general executor at
  // run time.
  p.returning_simple = stmt.returning && p.point && returning_is_simple(*table, *stmt.returning);
  plan->prepared = std::move(p);
  return plan;
}

namespace {

// A plan's compiled forms under the statement's parameters alone; nothing
// when the plan reads the context or the statement has RETURNING (its items
// may read the clock or the zone).
template <class Stmt, class Plan>
Result<std::optional<BodyResult>, SqlError> forms_without_context(const Plan& plan, storage::WriteTxn& txn,
                                                                  catalog::Catalog& catalog,
                                                                  const sql::Statement& statement,
                                                                  std::span<const Value> parameters) {
  const auto* stmt = statement.as<Stmt>();
  // A statement of another kind also gives an empty result here, whereas execute_compiled reports
  // it as an error.
  if (stmt == nullptr || !plan.skips_statement_context() || stmt->returning) return std::optional<BodyResult>();
  return plan.run_compiled_forms(txn, catalog, *stmt, parameters);
}

// A plan's execute: its compiled forms, else the general executor
// (`general`: execute_delete or execute_update); a statement of another kind
// is refused with `mismatch`.
template <class Stmt, class Plan, class General>
Result<BodyResult, SqlError> execute_compiled(const Plan& plan, storage::WriteTxn& txn, catalog::Catalog& catalog,
                                              const sql::Statement& statement, std::span<const Value> parameters,
                                              const char* mismatch, General general) {
  const auto* stmt = statement.as<Stmt>();
  if (stmt == nullptr) return Err{SqlError::unsupported(mismatch)};
  if (auto done = VIDU_TRY(plan.run_compiled_forms(txn, catalog, *stmt, parameters))) return std::move(*done);
  // The shape is null for a view and for a statement with a subquery, because compiling returns
  // before building it.
  return body_of(VIDU_TRY(general(txn, catalog, *stmt, parameters, nullptr, plan.shape.get())));
}

}  // namespace

Result<BodyResult, SqlError> CompiledDelete::execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     const sql::Statement& statement,
                                                     std::span<const Value> parameters) const {
  return execute_compiled<sql::DeleteStmt>(*this, txn, catalog, statement, parameters,
                                          "CompiledDelete received non-DELETE statement", execute_delete);
}

Result<std::optional<BodyResult>, SqlError> CompiledDelete::execute_without_context(
    storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::Statement& statement,
    std::span<const Value> parameters) const {
  return forms_without_context<sql::DeleteStmt>(*this, txn, catalog, statement, parameters);
}

Result<std::optional<BodyResult>, SqlError> CompiledDelete::run_compiled_forms(storage::WriteTxn& txn,
                                                                               catalog::Catalog& catalog,
                                                                               const sql::DeleteStmt& s,
                                                                               std::span<const Value> params) const {
  const sql::DeleteStmt* stmt = &s;
  using Out = std::optional<BodyResult>;
  auto general = []() -> Result<Out, SqlError> { return Out(); };
  // These tests depend on the plan and the statement alone and come before any write, so falling
  // back is still possible.
  if (!prepared || target_not_table || where_has_subquery || (stmt->returning && !prepared->returning_simple))
    return general();
  // The plan keeps only the table's name; the schema is looked up anew in the catalog of this run.
  const sql::TableSchema* found = catalog::find_table(catalog, table);
  if (found == nullptr) return general();
  const PreparedDelete& p = *prepared;
  const CancelToken* cancel = txn.cancel().get();
  if (p.point) {
    const Value v = VIDU_TRY(resolve_operand(*p.point, params));
    auto bound = plan::coerce_key_bound(p.key_type, sql::BinOp::Eq, v);
    if (!bound) return general();
    // Keeps its capacity between runs on the same thread, and so must be cleared of the previous
    // run's key before encoding.
    thread_local sql::ByteBuffer key;
    key.clear();
    sql::encode_key_value(bound->value, key);
    catalog::note_table_written(catalog, found->name);
    if (!stmt->returning) return Out(BodyResult::count(VIDU_TRY(storage_result(txn.delete_key(found->name, key)))));
    const sql::TableSchema table_copy = *found;
    std::vector<KeyedChange> changes;
    // RETURNING needs the old row, so it is read and decoded before the key is deleted; without
    // RETURNING the delete above needs no read.
    auto stored = txn.get(table_copy.name, key);
    if (!stored.ok()) return Err{SqlError(std::move(stored).error())};
    // When the key is absent, changes stays empty and the statement finishes with no rows rather
    // than an error.
    if (stored->has_value()) {
      const eval::ColumnScope scope = eval::build_column_scope(table_copy.columns);
      Row old = VIDU_TRY(plan::decode_row_values(table_copy, scope, key, **stored, cancel));
      VIDU_TRY(storage_result(txn.delete_key(table_copy.name, key)));
      changes.push_back(KeyedChange{key, std::move(old), std::nullopt});
    }
    return Out(body_of(VIDU_TRY(finish_write_result(changes, changes.size(), table_copy, stmt->returning, params, cancel))));
  }
  // Reached only without RETURNING, since returning_simple requires a point.
  const auto range = VIDU_TRY(exact_key_range(p.range, p.key_type, params));
  if (!range) return general();
  catalog::note_table_written(catalog, found->name);
  const sql::TableSchema table_copy = *found;
  return Out(BodyResult::count(VIDU_TRY(delete_key_range(txn, table_copy, *range))));
}

std::shared_ptr<const CompiledUpdate> compile_update_plan(const catalog::Catalog& catalog,
                                                          const sql::UpdateStmt& stmt) {
  const sql::TableSchema* found = nullptr;
  auto plan = start_plan<CompiledUpdate>(catalog, stmt.table, found);
  if (found == nullptr) return plan;
  const std::string& folded = plan->table;
  const sql::TableSchema& table = *found;
  const sql::Expr* where = stmt.where_clause ? stmt.where_clause->get() : nullptr;
  // Returning before the shape is made leaves it null for a statement with a subquery, here or in
  // a SET value.
  if (where != nullptr && sql::contains_subquery(*where)) return plan;
  for (const sql::Assignment& a : stmt.assignments)
    if (sql::contains_subquery(a.value)) return plan;
  // Each return from here on leaves the general executor a plan with a shape.
  plan->shape = make_write_shape(table, true);
  // Nothing may watch the table's rows.
  for (const sql::Assignment& a : stmt.assignments)
    for (std::uint16_t k : table.primary_key)
      if (catalog::names_equal(table.columns[k].name, a.column)) return plan;
  if (!assignments_leave_watchers_alone(catalog, table, stmt.assignments)) return plan;
  // rewrite_record evaluates no CHECK, so a table with one, on the table or on a column, is not
  // prepared.
  if (!table.checks.empty()) return plan;
  for (const sql::ColumnDef& c : table.columns)
    if (c.check_expr) return plan;
  if (has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Update, std::nullopt)) return plan;
  if (stmt.returning && !returning_is_simple(table, *stmt.returning)) return plan;

  PreparedUpdate p;
  p.point = plan_point_key(where, table, folded);
  if (!p.point) {
    // An exact key range without RETURNING; scans and other ranges: the
    // general executor's in-place rewrite.
    auto range = plan_key_range(where, table, folded);
    // A range rewrite reports only a count and keeps no old and new rows, so RETURNING needs the
    // point form.
    if (!range || range->empty() || stmt.returning) return plan;
    p.range = std::move(*range);
  }
  std::vector<std::uint16_t> assigned;
  for (const sql::Assignment& a : stmt.assignments) {
    const auto idx = column_index(table, a.column);
    if (!idx) return plan;
    const sql::ColumnDef& c = table.columns[*idx];
    if (c.generated_kind != sql::GeneratedColumnKind::None) return plan;
    const auto phys = physical_position(table, *idx);
    if (!phys) return plan;
    CompiledAssignment ca;
    // operand receives the constant or the parameter number; a General assignment does not use it.
    ca.kind = assignment_kind(a.value, c.name, ca.operand);
    // Kept for the fast kinds as well, because rewrite_record evaluates it whenever fast_value
    // gives nothing.
    ca.value = a.value;
    ca.column = c;
    // The logical position indexes slots and decoded rows, the physical one the columns inside the
    // stored record; the two must not be swapped.
    ca.logical = *idx;
    ca.physical = *phys;
    p.assignments.push_back(std::move(ca));
    assigned.push_back(*idx);
  }
  auto generated = plan_stored_generated_columns(table, assigned, table.primary_key);
  if (!generated) return plan;
  auto inputs = plan_set_inputs(table, stmt.assignments, assigned, table.primary_key);
  if (!inputs) return plan;
  // The range form overwrites records where they lie, so each patched column, recomputed generated
  // ones included, must be fixed-width and NOT NULL. A point update builds a whole new record and
  // has no such limit: SET on a TEXT column can be prepared for `id = 5` but not for `id > 5`.
  if (!p.point) {
    std::vector<sql::ColumnDef> patched;
    for (const CompiledAssignment& a : p.assignments) patched.push_back(a.column);
    for (const StoredGeneratedPlan& g : generated->plans) patched.push_back(g.column);
    if (!all_fixed_width_not_null(patched)) return plan;
  }
  p.generated = std::move(*generated);
  p.inputs = std::move(*inputs);
  p.scope = eval::build_column_scope(table.columns);
  p.key_column = table.primary_key[0];
  p.key_type = table.columns[p.key_column].data_type;
  p.integer_key = p.key_type.tag == sql::ValueTag::Integer;
  p.strict = table.strict;
  // Presence is enough here, because a RETURNING list that is not simple has already led to a
  // return above.
  p.returning_simple = stmt.returning.has_value();
  p.context_free = update_is_context_free(table, stmt);
  plan->prepared = std::move(p);
  return plan;
}

Result<BodyResult, SqlError> CompiledUpdate::execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     const sql::Statement& statement,
                                                     std::span<const Value> parameters) const {
  return execute_compiled<sql::UpdateStmt>(*this, txn, catalog, statement, parameters,
                                          "CompiledUpdate received non-UPDATE statement", execute_update);
}

Result<std::optional<BodyResult>, SqlError> CompiledUpdate::execute_without_context(
    storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::Statement& statement,
    std::span<const Value> parameters) const {
  return forms_without_context<sql::UpdateStmt>(*this, txn, catalog, statement, parameters);
}

Result<std::optional<BodyResult>, SqlError> CompiledUpdate::run_compiled_forms(storage::WriteTxn& txn,
                                                                               catalog::Catalog& catalog,
                                                                               const sql::UpdateStmt& s,
                                                                               std::span<const Value> params) const {
  using Out = std::optional<BodyResult>;
  const sql::UpdateStmt* stmt = &s;
  auto general = []() -> Result<Out, SqlError> { return Out(); };
  if (!prepared || target_not_table) return general();
  const sql::TableSchema* found = catalog::find_table(catalog, table);
  // Unlike the compiled DELETE, which falls back when the table is gone, this reports the error
  // itself.
  if (found == nullptr) return Err{SqlError::table_not_found(stmt->table)};
  const PreparedUpdate& p = *prepared;
  if (!p.point) {
    const auto range = VIDU_TRY(exact_key_range(p.range, p.key_type, params));
    if (!range) return general();
    catalog::note_table_written(catalog, found->name);
    std::vector<InPlaceAssignment> set;
    set.reserve(p.assignments.size());
    // Each entry points into the plan's own assignments, which stay unchanged because the plan is
    // const while it runs.
    for (const CompiledAssignment& a : p.assignments) set.push_back({&a.value, &a.column, a.logical, a.physical});
    return Out(BodyResult::count(
        VIDU_TRY(rewrite_range_in_place(txn, *found, p.scope, set, p.generated, p.inputs, *range, params))));
  }
  const Value v = VIDU_TRY(resolve_operand(*p.point, params));
  auto bound = plan::coerce_key_bound(p.key_type, sql::BinOp::Eq, v);
  if (!bound) return general();
  const CancelToken* cancel = txn.cancel().get();
  // The thread's buffers, reached once (each thread_local named in a shared
  // object costs a TLS look-up call where it is used).
  struct Buffers {
    sql::ByteBuffer key, scratch;
    std::vector<std::uint8_t> current, out;
    std::vector<Value> slots;
  };
  thread_local Buffers buffers;
  Buffers& b = buffers;
  sql::ByteBuffer& key = b.key;
  std::vector<std::uint8_t>& current = b.current;
  std::vector<std::uint8_t>& out = b.out;
  key.clear();
  sql::encode_key_value(bound->value, key);
  // One slot per column of the schema found in this run; rewrite_record writes to them by logical
  // position.
  b.slots.assign(found->columns.size(), Value::null());
  catalog::note_table_written(catalog, found->name);
  // Large rows do not keep their buffers on the thread.
  struct Trim {
    Buffers& b;
    // Runs on every way out, errors included, and only after the return value is built, so the
    // RETURNING code below can still read current and out.
    ~Trim() {
      constexpr std::size_t kKeep = 1920;
      // Swapping with an empty vector gives the memory back, which clear would not do: a buffer
      // with capacity 4000 is released, one with 1000 is kept for the next run.
      for (std::vector<std::uint8_t>* v : {&b.current, &b.out, &b.scratch})
        if (v->capacity() > kKeep) std::vector<std::uint8_t>().swap(*v);
      b.slots.clear();
    }
  } trim{b};
  const sql::TableSchema& t = *found;
  // The callback turns the stored bytes into the new record. After a successful update current
  // holds the old record and out the new one; a false result means no row was updated.
  auto updated = txn.update_put_by_key<SqlError>(
      t.name, key, current, out, [&](ByteView stored, std::vector<std::uint8_t>& next) -> Result<void, SqlError> {
        return rewrite_record(p, t, key, stored, b.slots, b.scratch, next, params, cancel);
      });
  if (!updated.ok()) return Err{std::move(updated).error()};
  if (!stmt->returning) return Out(BodyResult::count(*updated ? 1 : 0));
  std::vector<KeyedChange> changes;
  // With no row updated, the two buffers hold nothing to decode and RETURNING yields no rows.
  if (*updated) {
    Row old_row = VIDU_TRY(plan::decode_row_values(t, p.scope, key, current, cancel));
    Row new_row = VIDU_TRY(plan::decode_row_values(t, p.scope, key, out, cancel));
    changes.push_back(KeyedChange{key, std::move(old_row), std::move(new_row)});
  }
  return Out(body_of(VIDU_TRY(finish_write_result(changes, changes.size(), t, stmt->returning, params, cancel))));
}

}  // namespace viduvurar::exec
