/*
 * Settles, from the schema, the triggers, the column list and RETURNING, what an INSERT has to do
 * before its first row, and supplies the helpers that fill, check and rebuild each full row.
 * triggers_of_table yields the span that the trigger tests and plan_virtual_columns take; the
 * plan's before_write list is meant for collect_generated_before_write. Full rows and column flags
 * hold one entry per table column and are indexed by column position, while physical slots follow
 * an order of their own. The one piece of kept state is a thread-local name buffer.
 */
#include "sql/exec/insert/insert_prepare.hpp"

#include <algorithm>

#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/names.hpp"
#include "sql/convert/cast.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"
#include "storage/txn/drop_if_present.hpp"

namespace viduvurar::exec::insert {

using sql::SqlError;
using sql::Value;

namespace {

// Looks at the event kind alone: an OF column list, the timing and the enabled flag are left to
// the caller. A trigger declared for several events matches on any one of them.
bool has_event(const catalog::TriggerDefinition& t, sql::TriggerEvent::Kind kind) {
  for (const sql::TriggerEvent& e : t.events)
    if (e.kind == kind) return true;
  return false;
}

// An unknown name gives none rather than an error, because expression marking also meets names
// that belong to other tables in nested queries. column_position_in is the variant that fails.
std::optional<std::uint16_t> column_named(const sql::TableSchema& table, std::string_view name) {
  for (const sql::ColumnDef& c : table.columns)
    if (catalog::names_equal(c.name, name)) return c.position;
  return std::nullopt;
}

void mark_all(std::vector<std::uint8_t>& flags) { std::fill(flags.begin(), flags.end(), std::uint8_t{1}); }

// Depth counts the arrays around the value, starting at 0. The outermost array is checked at depth
// 0 and the 256th nested one at depth 255, both accepted; a 257th arrives at depth 256 and is
// refused before its elements are visited. Text inside arrays is validated by the same recursion.
Result<void, SqlError> check_depth(const Value& v, int depth) {
  switch (v.tag()) {
    case sql::ValueTag::Text:
      if (!sql::is_valid_utf8(v.as_text())) return Err{SqlError::invalid_value("TEXT value is not valid UTF-8")};
      return {};
    case sql::ValueTag::Array:
      if (depth >= 256) return Err{SqlError::invalid_value("array nested more than 256 levels deep")};
      for (const Value& e : v.as_array()) VIDU_TRY(check_depth(e, depth + 1));
      return {};
    default:
      return {};
  }
}

}  // namespace

// The span points into the catalog's own list, so it must not be used after that table's triggers
// change. The early return for an empty catalog avoids folding the name.
std::span<const catalog::TriggerDefinition> triggers_of_table(const catalog::Catalog& catalog,
                                                              std::string_view table) {
  if (catalog.triggers.empty()) return {};
  std::string folded;
  auto it = catalog.triggers.find(catalog::fold_name_into(table, folded));
  if (it == catalog.triggers.end()) return {};
  return it->second;
}

bool has_row_triggers(const catalog::Catalog& catalog, std::string_view table, sql::TriggerTiming timing,
                      sql::TriggerEvent::Kind event, std::span<const std::string> assigned) {
  for (const catalog::TriggerDefinition& t : triggers_of_table(catalog, table)) {
    if (!t.enabled || t.granularity != sql::TriggerGranularity::ForEachRow || t.timing != timing) continue;
    for (const sql::TriggerEvent& e : t.events) {
      if (e.kind != event) continue;
      // Only UPDATE looks at column lists. A trigger on UPDATE OF price does not match assigned
      // names {qty}, but does match {qty, Price}; a list that matches nothing lets the search go
      // on to the next event and trigger.
      if (event != sql::TriggerEvent::Kind::Update || e.columns.empty()) return true;
      for (const std::string& c : e.columns)
        for (const std::string& a : assigned)
          if (catalog::names_equal(c, a)) return true;
    }
  }
  return false;
}

bool has_statement_insert_triggers(std::span<const catalog::TriggerDefinition> triggers) {
  for (const catalog::TriggerDefinition& t : triggers)
    if (t.enabled && t.granularity == sql::TriggerGranularity::ForEachStatement &&
        has_event(t, sql::TriggerEvent::Kind::Insert))
      return true;
  return false;
}

// The two flags are independent and may come from different triggers. An INSTEAD OF trigger sets
// neither.
RowTriggerFlags insert_row_trigger_flags(std::span<const catalog::TriggerDefinition> triggers) {
  RowTriggerFlags f;
  for (const catalog::TriggerDefinition& t : triggers) {
    if (!t.enabled || t.granularity != sql::TriggerGranularity::ForEachRow ||
        !has_event(t, sql::TriggerEvent::Kind::Insert))
      continue;
    if (t.timing == sql::TriggerTiming::Before) f.before = true;
    if (t.timing == sql::TriggerTiming::After) f.after = true;
  }
  return f;
}

bool has_any_trigger(std::span<const catalog::TriggerDefinition> triggers, sql::TriggerEvent::Kind event) {
  for (const catalog::TriggerDefinition& t : triggers)
    if (t.enabled && t.timing != sql::TriggerTiming::InsteadOf && has_event(t, event)) return true;
  return false;
}

Result<void, SqlError> column_position_in(std::span<const sql::ColumnDef> columns, std::string_view name,
                                          std::vector<std::uint16_t>& out) {
  for (const sql::ColumnDef& c : columns) {
    if (catalog::names_equal(c.name, name)) {
      out.push_back(c.position);
      return {};
    }
  }
  return Err{SqlError::column_not_found(std::string(name))};
}

// The order of the column list is kept: for columns a, b, c at positions 0, 1, 2 the list (c, a)
// gives {2, 0}, so the i-th value belongs at out[i]. When a name is unknown, out may already hold
// the positions found before it.
Result<void, SqlError> map_insert_columns(const sql::TableSchema& table, std::span<const std::string> names,
                                          std::vector<std::uint16_t>& out) {
  out.clear();
  if (names.empty()) {
    for (const sql::ColumnDef& c : table.columns) out.push_back(c.position);
    return {};
  }
  for (const std::string& n : names) VIDU_TRY(column_position_in(table.columns, n, out));
  return {};
}

void mark_referenced_columns(const sql::Expr& e, const sql::TableSchema& table, std::vector<std::uint8_t>& flags,
                             bool skip_old) {
  sql::walk_expr(e, [&](const sql::Expr& node) {
    std::string_view name;
    if (const auto* c = node.as<sql::ex::Column>()) {
      name = c->name;
    } else if (const auto* q = node.as<sql::ex::QualifiedColumn>()) {
      // The old row's columns are not taken from the row being inserted, so they give no reason to
      // compute a column. Any other qualifier is ignored and the bare column name is marked.
      if (skip_old && catalog::names_equal(q->table, "old")) return;
      name = q->column;
    } else {
      return;
    }
    // Names the table does not have are passed over. The flags must already hold one entry per
    // table column, since they are indexed by position and never grown here.
    if (auto p = column_named(table, name)) {
      VIDU_ASSERT(*p < flags.size(), "column flag beyond the table's columns");
      flags[*p] = 1;
    }
  });
}

// Collects readers into two flag sets, then keeps just the VIRTUAL columns of each. Ordinary
// columns get marked as well, which does no harm because the last two loops filter them out. A
// column wanted at both times is listed once, under before_write: one read by a CHECK and by
// RETURNING * is computed before the write and not again.
VirtualColumnPlan plan_virtual_columns(std::span<const catalog::TriggerDefinition> triggers,
                                       const sql::TableSchema& table,
                                       const std::optional<std::vector<sql::SelectItem>>& returning) {
  VirtualColumnPlan plan;
  if (!table.has_virtual_columns()) return plan;
  const std::size_t n = table.columns.size();
  std::vector<std::uint8_t> before(n, 0), after(n, 0);
  for (const catalog::TriggerDefinition& t : triggers) {
    if (!t.enabled || !has_event(t, sql::TriggerEvent::Kind::Insert)) continue;
    // The columns a trigger body reads are not examined, so a trigger counts as reading all of
    // them. A statement-level BEFORE trigger marks nothing.
    if (t.timing == sql::TriggerTiming::After) mark_all(after);
    if (t.timing == sql::TriggerTiming::Before && t.granularity == sql::TriggerGranularity::ForEachRow)
      mark_all(before);
  }
  for (const sql::ColumnDef& c : table.columns) {
    // The NOT NULL rule can be tested only on a computed value, so such a column is needed before
    // the write even if no expression names it.
    if (!c.nullable) before[c.position] = 1;
    if (c.check_expr) mark_referenced_columns(*c.check_expr, table, before);
  }
  for (const sql::CheckConstraint& ck : table.checks) mark_referenced_columns(ck.expr, table, before);
  for (const sql::ForeignKeySchema& fk : table.foreign_keys)
    for (std::uint16_t c : fk.columns) before[c] = 1;
  for (const sql::IndexSchema& ix : table.indexes) {
    for (const sql::IndexKeyPart& part : ix.key_parts) {
      if (part.column) before[*part.column] = 1;
      else if (part.expr) mark_referenced_columns(*part.expr, table, before);
    }
    if (ix.predicate) mark_referenced_columns(*ix.predicate, table, before);
  }
  if (returning) {
    for (const sql::SelectItem& item : *returning) {
      if (item.kind == sql::SelectItem::Kind::AllColumns || item.kind == sql::SelectItem::Kind::AllFromNew)
        mark_all(after);
      else if (item.kind == sql::SelectItem::Kind::Expr && item.expr)
        mark_referenced_columns(**item.expr, table, after, true);
    }
  }
  for (const sql::ColumnDef& c : table.columns) {
    if (c.generated_kind != sql::GeneratedColumnKind::Virtual) continue;
    if (before[c.position]) plan.before_write.push_back(c.position);
  }
  for (const sql::ColumnDef& c : table.columns) {
    if (c.generated_kind != sql::GeneratedColumnKind::Virtual) continue;
    // Columns already planned before the write are excluded here, which keeps the two lists
    // disjoint.
    if (!before[c.position] && after[c.position]) plan.after_write.push_back(c.position);
  }
  return plan;
}

// Each item keeps a pointer to the expression inside the table schema, so the schema must outlive
// the returned list and stay unchanged. VIRTUAL columns missing from virtual_before are left out.
std::vector<GeneratedItem> collect_generated_before_write(const sql::TableSchema& table,
                                                          std::span<const std::uint16_t> virtual_before) {
  std::vector<GeneratedItem> out;
  for (const sql::ColumnDef& c : table.columns) {
    if (c.generated_kind == sql::GeneratedColumnKind::None || !c.generated_expr) continue;
    if (c.generated_kind == sql::GeneratedColumnKind::Virtual &&
        std::find(virtual_before.begin(), virtual_before.end(), c.position) == virtual_before.end())
      continue;
    out.push_back(GeneratedItem{c.position, &*c.generated_expr, plan::compile_generated_fast(*c.generated_expr, table)});
  }
  return out;
}

// The test is on positions and not on values, so a column the statement names keeps an explicit
// NULL instead of getting its DEFAULT.
std::vector<std::uint16_t> missing_default_columns(const sql::TableSchema& table,
                                                   std::span<const std::uint16_t> provided) {
  std::vector<std::uint16_t> out;
  for (const sql::ColumnDef& c : table.columns) {
    if (!c.default_expr) continue;
    if (std::find(provided.begin(), provided.end(), c.position) != provided.end()) continue;
    out.push_back(c.position);
  }
  return out;
}

bool has_single_integer_key(const sql::TableSchema& table) noexcept {
  // The size test comes first, so primary_key[0] is read only when there is exactly one key
  // column. Tables with no key or a composite key answer false.
  return table.primary_key.size() == 1 && table.columns[table.primary_key[0]].data_type.tag == sql::ValueTag::Integer;
}

bool table_has_checks(const sql::TableSchema& table) noexcept {
  if (!table.checks.empty()) return true;
  for (const sql::ColumnDef& c : table.columns)
    if (c.check_expr) return true;
  return false;
}

bool table_has_generated(const sql::TableSchema& table) noexcept {
  for (const sql::ColumnDef& c : table.columns)
    if (c.generated_kind != sql::GeneratedColumnKind::None) return true;
  return false;
}

void assemble_row_from_key(const sql::TableSchema& table, std::span<const Value> key_values,
                           std::span<Value> physical, std::span<Value> row) {
  const std::size_t n = std::min(key_values.size(), table.primary_key.size());
  for (std::size_t i = 0; i < n; ++i) row[table.primary_key[i]] = key_values[i];
  // The index k runs over the non-key columns, and physical_position_of is indexed by k, not by
  // column position. With non_key_columns {1, 2} and physical_position_of {1, 0}, column 1 takes
  // slot 1 and column 2 takes slot 0. Values are moved out, so physical must be refilled before
  // the next row.
  for (std::size_t k = 0; k < table.non_key_columns.size(); ++k) {
    const std::uint16_t col = table.non_key_columns[k];
    if (table.columns[col].generated_kind == sql::GeneratedColumnKind::Virtual) continue;
    row[col] = std::move(physical[table.physical_position_of[k]]);
  }
}

Result<void, SqlError> fill_generated_columns(const sql::TableSchema& table, std::span<const std::uint16_t> positions,
                                              const eval::ColumnScope& scope, std::span<Value> row,
                                              const CancelToken* cancel) {
  // Results go into the same row that the next expression reads, so the order of the positions
  // matters when one listed column refers to another. NULL is stored without conversion, and no
  // NOT NULL test is made here.
  for (std::uint16_t p : positions) {
    const sql::ColumnDef& c = table.columns[p];
    VIDU_ASSERT(c.generated_expr.has_value(), "a listed position is a generated column");
    Value v = VIDU_TRY(eval::eval_in_row(*c.generated_expr, scope, row, eval::kNoParameters, cancel));
    row[p] = v.is_null() ? Value() : VIDU_TRY(sql::coerce_checked(std::move(v), c.data_type, table.strict));
  }
  return {};
}

bool has_ann_index(const sql::TableSchema& table) noexcept {
  for (const sql::IndexSchema& ix : table.indexes)
    if (ix.kind.inverted && ix.kind.inv.kind == sql::InvertedKind::Kind::Ann) return true;
  return false;
}

std::vector<sql::ColumnDef> view_pseudo_columns(std::span<const std::string> names) {
  std::vector<sql::ColumnDef> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    sql::ColumnDef c;
    c.name = catalog::fold_name(names[i]);
    c.data_type = sql::DataType::of(sql::ValueTag::Text);
    c.position = static_cast<std::uint16_t>(i);
    out.push_back(std::move(c));
  }
  return out;
}

Result<void, SqlError> check_constraints(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                         std::span<const Value> row, const CancelToken* cancel) {
  // The test looks at the tag as well as the value, so a REAL 0.0 or a text '0' does not fail a
  // CHECK; only INTEGER 0 and BOOLEAN false do.
  const auto fails = [](const Value& v) {
    return (v.tag() == sql::ValueTag::Boolean && !v.as_bool()) ||
           (v.tag() == sql::ValueTag::Integer && v.as_int() == 0);
  };
  const eval::RowContext rc = eval::row_context(scope, row, eval::kNoParameters, cancel);
  for (const sql::ColumnDef& c : table.columns) {
    if (!c.check_expr) continue;
    const Value v = VIDU_TRY(eval::eval_expr(*c.check_expr, eval::EvalContext{rc, nullptr}));
    // The first failing CHECK ends the evaluation, so a row breaking several rules reports just
    // the first one.
    if (fails(v)) return Err{SqlError::check_violation(c.check_name ? *c.check_name : c.name)};
  }
  for (const sql::CheckConstraint& ck : table.checks) {
    const Value v = VIDU_TRY(eval::eval_expr(ck.expr, eval::EvalContext{rc, nullptr}));
    if (fails(v)) return Err{SqlError::check_violation(ck.name ? *ck.name : ck.sql)};
  }
  return {};
}

// Scalars other than TEXT have nothing to refuse and return at once.
Result<void, SqlError> check_storable(const Value& v) {
  if (v.tag() != sql::ValueTag::Text && v.tag() != sql::ValueTag::Array) return {};
  return check_depth(v, 0);
}

}  // namespace viduvurar::exec::insert

namespace viduvurar::exec {

Result<void, sql::SqlError> drop_persisted_ann_segment(storage::WriteTxn& txn, std::string_view table) {
  // Every write to a table with a vector index asks: the name is built in
  // the thread's buffer, not allocated per statement.
  thread_local std::string name;
  // assign keeps the buffer's capacity from earlier calls. A table named docs gives
  // "__annseg_docs"; the name is used as passed, without case folding.
  name.assign("__annseg_");
  name += table;
  auto dropped = storage::drop_table_if_present(txn, name);
  // A missing tree is the normal case for a table whose segment was not persisted or was dropped
  // earlier in the transaction. Every other storage error is passed on.
  if (dropped.ok() || dropped.error().kind() == storage::StorageError::Kind::TableNotFound) return {};
  return Err{sql::SqlError(std::move(dropped).error())};
}

}  // namespace viduvurar::exec
