/*
 * Turns a table definition into a plan that says which key values and record cells go to which row
 * slots, and decodes stored rows either through such a plan or straight from the definition.
 * Building a plan first widens the requested columns by what their VIRTUAL expressions read, then
 * collects cells, defaults and generated columns from that set. A finished plan can be narrowed
 * for a decode in two phases that fill the same row. The path without a plan works in a fixed
 * order of key, stored cells, defaults, VIRTUAL columns, because each step may read what the
 * earlier ones wrote.
 */
#include "sql/plan/decode_plans.hpp"

#include <algorithm>

#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/convert/cast.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"

namespace viduvurar::plan {

namespace {

std::optional<std::uint32_t> column_of(const sql::Expr& e, const sql::TableSchema& table) {
  const std::string* name = nullptr;
  if (const auto* c = e.as<sql::ex::Column>())
    name = &c->name;
  else if (const auto* q = e.as<sql::ex::QualifiedColumn>())
    name = &q->column;
  if (!name) return std::nullopt;
  const sql::ColumnDef* col = catalog::find_column(table.columns, *name);
  if (!col) return std::nullopt;
  return col->position;
}

// Matches by value tag, so a literal of another numeric type gives nothing and its expression
// keeps the general form.
std::optional<std::int64_t> integer_literal(const sql::Expr& e) {
  const auto* l = e.as<sql::ex::Literal>();
  if (!l || l->value.tag() != sql::ValueTag::Integer) return std::nullopt;
  return l->value.as_int();
}

// column * k or k * column.
std::optional<std::pair<std::uint32_t, std::int64_t>> scaled(const sql::Expr& e, const sql::TableSchema& table) {
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (!b || b->op != sql::BinOp::Mul) return std::nullopt;
  // A product of two columns fails both attempts, since one side has to be an integer literal.
  if (auto c = column_of(*b->left, table))
    if (auto k = integer_literal(*b->right)) return std::make_pair(*c, *k);
  if (auto k = integer_literal(*b->left))
    if (auto c = column_of(*b->right, table)) return std::make_pair(*c, *k);
  return std::nullopt;
}

}  // namespace

// Matches by shape alone: `a * 3 + 5` becomes ScaleOffset with factor 3 and offset 5, and a bare
// `a * 3` the same with offset 0. The order of the sum matters: `5 + a * 3` and `a + 5` match
// nothing here and get the default form, so they go through general evaluation.
sql::GeneratedForm compile_generated_fast(const sql::Expr& e, const sql::TableSchema& table) {
  using K = sql::GeneratedForm::Kind;
  if (auto s = scaled(e, table)) return {K::ScaleOffset, s->first, 0, s->second, 0};
  if (const auto* b = e.as<sql::ex::BinaryOp>(); b && b->op == sql::BinOp::Add) {
    auto l = column_of(*b->left, table);
    auto r = column_of(*b->right, table);
    if (l && r) return {K::Sum, *l, *r, 0, 0};
    if (auto s = scaled(*b->left, table))
      if (auto c = integer_literal(*b->right)) return {K::ScaleOffset, s->first, 0, s->second, *c};
  }
  return {};
}

std::vector<std::uint16_t> referenced_columns(const sql::Expr& e, const sql::TableSchema& table) {
  std::vector<bool> marked(table.columns.size(), false);
  sql::collect_column_refs(e, table.columns, marked);
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < marked.size(); ++i)
    if (marked[i]) out.push_back(static_cast<std::uint16_t>(i));
  return out;
}

// `needed` is taken by value because it grows here into the closed set that the decoder keeps.
// Each position must be below the column count, as it indexes `marked` and `want` unchecked; order
// and duplicates do not matter.
RowDecoder build_decode_plan(const sql::TableSchema& table, std::vector<std::uint16_t> needed,
                             std::shared_ptr<const eval::ColumnScope> scope) {
  RowDecoder d;
  const std::size_t n = table.columns.size();
  if (table.has_virtual_columns()) {
    std::vector<bool> marked(n, false);
    for (std::uint16_t p : needed) marked[p] = true;
    // `needed` doubles as the work list, so the loop goes by index and rereads the size: the
    // push_back below may reallocate it. Columns added here are visited in turn, which makes the
    // closure transitive. If column 2 is VIRTUAL over column 1, and 1 is VIRTUAL over 0, then {2}
    // grows to {2, 1, 0}. `marked` keeps a column from being added twice, so the loop ends.
    for (std::size_t i = 0; i < needed.size(); ++i) {
      const sql::ColumnDef& c = table.columns[needed[i]];
      if (c.generated_kind != sql::GeneratedColumnKind::Virtual || !c.generated_expr) continue;
      for (std::uint16_t dep : referenced_columns(*c.generated_expr, table))
        if (!marked[dep]) {
          marked[dep] = true;
          needed.push_back(dep);
        }
    }
  }
  // Later steps depend on this order: generated columns are appended by ascending position, and
  // drop_unneeded_key_slots runs a binary search on `needed`.
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  std::vector<bool> want(n, false);
  for (std::uint16_t p : needed) want[p] = true;

  eval::FullDecodePlan& plan = d.plan;
  for (std::uint16_t p : table.primary_key) plan.base.key_slots.push_back(p);
  // `k` indexes `non_key_columns` and `physical_position_of` in parallel; the first gives the
  // table column, the second its place in the record.
  for (std::size_t k = 0; k < table.non_key_columns.size(); ++k) {
    const sql::ColumnDef& c = table.columns[table.non_key_columns[k]];
    if (!want[c.position] || c.generated_kind == sql::GeneratedColumnKind::Virtual) continue;
    plan.base.record_positions.push_back(table.physical_position_of[k]);
    plan.base.record_slots.push_back(c.position);
    if (c.default_expr)
      plan.defaults.push_back(eval::AbsentColumnDefault{table.physical_position_of[k], c.position, *c.default_expr,
                                                        c.name, c.data_type, c.nullable});
  }
  // Record positions must ascend for the one forward pass.
  std::vector<std::size_t> order(plan.base.record_positions.size());
  // Sorts indices rather than the positions themselves so that both arrays get the same
  // permutation: positions {3, 1} with slots {5, 2} give order {1, 0}, then {1, 3} and {2, 5}.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return plan.base.record_positions[a] < plan.base.record_positions[b]; });
  std::vector<std::uint32_t> pos, slots;
  for (std::size_t i : order) {
    pos.push_back(plan.base.record_positions[i]);
    slots.push_back(plan.base.record_slots[i]);
  }
  plan.base.record_positions = std::move(pos);
  plan.base.record_slots = std::move(slots);
  for (std::uint16_t p : needed) {
    const sql::ColumnDef& c = table.columns[p];
    if (c.generated_kind != sql::GeneratedColumnKind::Virtual || !c.generated_expr) continue;
    plan.generated.push_back(eval::VirtualColumn{c.position, *c.generated_expr,
                                                 compile_generated_fast(*c.generated_expr, table), c.data_type,
                                                 c.nullable});
  }
  plan.base.strict = table.strict;
  plan.width = static_cast<std::uint32_t>(n);
  // The plan holds only a raw pointer to the scope, while the decoder's shared_ptr keeps it alive.
  // Copying or moving the whole decoder is fine, but a plan copied out of it must not outlive the
  // scope.
  d.scope = scope ? std::move(scope) : std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  plan.scope = d.scope.get();
  d.needed = std::move(needed);
  return d;
}

RowDecoder build_full_decoder(const sql::TableSchema& table, std::shared_ptr<const eval::ColumnScope> scope) {
  std::vector<std::uint16_t> all(table.columns.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  return build_decode_plan(table, std::move(all), std::move(scope));
}

// Filtering keeps the relative order, so record positions stay ascending. Key slots are left
// alone, even for a listed key column. Dependencies are not closed again: a VIRTUAL column that
// stays may read a removed one, so the row passed in must already hold the removed columns'
// values.
RowDecoder decode_plan_remove_columns(RowDecoder d, const std::vector<std::uint16_t>& removed) {
  auto listed = [&](std::uint32_t p) { return std::binary_search(removed.begin(), removed.end(), p); };
  eval::FullDecodePlan& plan = d.plan;
  std::vector<std::uint32_t> pos, slots;
  for (std::size_t i = 0; i < plan.base.record_slots.size(); ++i) {
    if (listed(plan.base.record_slots[i])) continue;
    pos.push_back(plan.base.record_positions[i]);
    slots.push_back(plan.base.record_slots[i]);
  }
  plan.base.record_positions = std::move(pos);
  plan.base.record_slots = std::move(slots);
  std::erase_if(plan.defaults, [&](const eval::AbsentColumnDefault& x) { return listed(x.slot); });
  std::erase_if(plan.generated, [&](const eval::VirtualColumn& x) { return listed(x.slot); });
  std::erase_if(d.needed, [&](std::uint16_t p) { return listed(p); });
  return d;
}

// All or nothing: a single needed key column keeps every key slot.
void drop_unneeded_key_slots(RowDecoder& d, const sql::TableSchema& table) {
  for (std::uint16_t p : table.primary_key)
    if (std::binary_search(d.needed.begin(), d.needed.end(), p)) return;
  d.plan.base.key_slots.clear();
}

Result<void, sql::SqlError> decode_into(const RowDecoder& d, ByteView key, ByteView record, Row& row,
                                        const CancelToken* cancel) {
  return eval::decode_row_columns(d.plan, key, record, row, cancel);
}

Result<Row, sql::SqlError> decode_row_with_plan(const RowDecoder& d, ByteView key, ByteView record,
                                                const CancelToken* cancel) {
  Row row(d.plan.width);
  VIDU_TRY(eval::decode_row_columns(d.plan, key, record, row, cancel));
  return row;
}

StoredCells stored_cells(const sql::TableSchema& table) {
  StoredCells out;
  // `i` is the physical position and `col` the table column, so physical columns {1, hole, 3} give
  // positions {0, 2} and slots {1, 3}.
  for (std::uint32_t i = 0; i < table.physical_columns.size(); ++i) {
    const std::uint32_t col = table.physical_columns[i];
    if (col == sql::TableSchema::kPhysicalHole) continue;
    out.positions.push_back(i);
    out.slots.push_back(col);
  }
  return out;
}

// Lists the stored cells anew on each call; a loop over many rows should make them once and use
// the overload below.
Result<void, sql::SqlError> decode_row_into(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                            ByteView key, ByteView record, Row& row, const CancelToken* cancel) {
  return decode_row_into(table, scope, stored_cells(table), key, record, row, cancel);
}

// An error returns at once and leaves the row partly filled, so its contents are usable only after
// success. `cells` must come from this same table definition.
Result<void, sql::SqlError> decode_row_into(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                            const StoredCells& cells, ByteView key, ByteView record, Row& row,
                                            const CancelToken* cancel) {
  const std::size_t n = table.columns.size();
  // Resetting matters for a reused row: a column that the record predates and that has no DEFAULT
  // is not written below and would otherwise keep the previous row's value.
  if (row.size() == n)
    std::fill(row.begin(), row.end(), sql::Value::null());
  else
    row.assign(n, sql::Value::null());
  std::size_t used = 0;
  for (std::uint16_t p : table.primary_key) {
    // Key values lie back to back in primary-key order, so each one starts where the bytes used so
    // far end.
    auto d = VIDU_TRY(sql::decode_key_value(key.subspan(used)));
    used += d.used;
    row[p] = std::move(d.value);
  }
  const sql::RecordHeader h = VIDU_TRY(sql::read_record_header(record));
  // Counts the listed cells whose position is below the record's stored count. With positions {0,
  // 2, 3} and a count of 3, two cells are read, at positions 0 and 2.
  const std::size_t stored = static_cast<std::size_t>(
      std::lower_bound(cells.positions.begin(), cells.positions.end(), h.count) - cells.positions.begin());
  VIDU_TRY(sql::decode_record_cells(record, std::span(cells.positions).first(stored),
                                    std::span(cells.slots).first(stored), row));
  // Starts at the stored count, so a DEFAULT applies only to cells the record does not have; a
  // NULL that was stored stays NULL.
  for (std::size_t i = h.count; i < table.physical_columns.size(); ++i) {
    const std::uint32_t col = table.physical_columns[i];
    if (col == sql::TableSchema::kPhysicalHole) continue;
    const sql::ColumnDef& c = table.columns[col];
    if (!c.default_expr) continue;
    row[col] = VIDU_TRY(eval::eval_absent_column_default(*c.default_expr, c.data_type, c.nullable, c.name,
                                                         table.strict, cancel));
  }
  if (!table.has_virtual_columns()) return {};
  for (const sql::ColumnDef& c : table.columns) {
    if (c.generated_kind != sql::GeneratedColumnKind::Virtual || !c.generated_expr) continue;
    sql::Value v = VIDU_TRY(eval::eval_in_row(*c.generated_expr, scope, row, eval::kNoParameters, cancel));
    if (!v.is_null()) v = VIDU_TRY(sql::coerce_checked(std::move(v), c.data_type, table.strict));
    // Written back before the next column is evaluated, so a later VIRTUAL expression can read
    // this result.
    row[c.position] = std::move(v);
  }
  return {};
}

Result<Row, sql::SqlError> decode_row_values(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                             ByteView key, ByteView record, const CancelToken* cancel) {
  Row row;
  row.reserve(table.columns.size());
  VIDU_TRY(decode_row_into(table, scope, key, record, row, cancel));
  return row;
}

}  // namespace viduvurar::plan
