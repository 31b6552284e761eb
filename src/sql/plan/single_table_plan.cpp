/*
 * Decides whether a SELECT is a plain filter over one stored table and, if so, gathers what
 * running it needs into a plan holding its own copy of the filter and table definition.
 * plan_single_table_select checks the shape, resolves the name, obtains the projection and decode
 * plans, then tries plan_pk_point_lookup. If the key is not fully pinned, it builds a filtered
 * plan with the columns read. plan_covering_index_scan stands apart: given an access path and such
 * a column list, it tells whether the index can supply them. No state is kept between calls.
 */
#include "sql/plan/single_table_plan.hpp"

#include <algorithm>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::plan {

namespace {

bool only_where_shape(const sql::SelectStmt& s) {
  return s.joins.empty() && s.group_by.empty() && !s.having && s.order_by.empty() && !s.limit && !s.offset &&
         !s.distinct && !s.from_subquery && !s.from_args && !s.from_json_table;
}

// Whether the key column's encoding is the value's own (no collation folding).
bool plain_key_encoding(const sql::ColumnDef& c) {
  // Collation is consulted only for Text and Interval columns. A point lookup depends on this test
  // because, where a collation folds values, equal key bytes do not imply identical values.
  if (c.data_type.tag == sql::ValueTag::Text) return c.collation == sql::Collation::Binary;
  if (c.data_type.tag == sql::ValueTag::Interval) return c.collation != sql::Collation::IntervalLength;
  return true;
}

// The primary-key slot of a bare column name, or none.
std::optional<std::size_t> key_slot(const sql::Expr& e, const sql::TableSchema& table) {
  const auto* col = e.as<sql::ex::Column>();
  if (!col) return std::nullopt;
  // Both names are lowered, so `ID` finds a column declared `id`. The slot is an index into the
  // primary key, not the table position: with key columns at positions 3 and 1, the column at
  // position 3 gives slot 0.
  const std::string name = sql::ascii_lower(col->name);
  for (const sql::ColumnDef& c : table.columns) {
    if (sql::ascii_lower(c.name) != name) continue;
    for (std::size_t i = 0; i < table.primary_key.size(); ++i)
      if (table.primary_key[i] == c.position) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

// A literal's value goes into the plan, while a parameter leaves only its index, so its value has
// to be supplied when the plan is run.
std::optional<KeyItem> key_value(const sql::Expr& e) {
  if (const auto* lit = e.as<sql::ex::Literal>()) return KeyItem{lit->value};
  if (const auto* p = e.as<sql::ex::Parameter>()) return KeyItem{ParameterRef{p->index}};
  return std::nullopt;
}

void append_columns(std::vector<std::uint16_t>& out, const std::vector<std::uint16_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

bool uses_inverted_operator(const sql::Expr& e) {
  if (const auto* b = e.as<sql::ex::BinaryOp>()) {
    if (b->op == sql::BinOp::JsonContains || b->op == sql::BinOp::JsonPathMatch) return true;
    return uses_inverted_operator(*b->left) || uses_inverted_operator(*b->right);
  }
  if (const auto* u = e.as<sql::ex::UnaryOp>()) return uses_inverted_operator(*u->expr);
  if (const auto* n = e.as<sql::ex::IsNull>()) return uses_inverted_operator(*n->expr);
  if (const auto* n = e.as<sql::ex::IsNotNull>()) return uses_inverted_operator(*n->expr);
  if (const auto* b = e.as<sql::ex::Between>())
    return uses_inverted_operator(*b->expr) || uses_inverted_operator(*b->low) || uses_inverted_operator(*b->high);
  if (const auto* d = e.as<sql::ex::IsDistinctFrom>())
    return uses_inverted_operator(*d->left) || uses_inverted_operator(*d->right);
  return false;
}

bool collect_pk_equalities(const sql::Expr& expr, const sql::TableSchema& table,
                           std::vector<std::optional<KeyItem>>& slots) {
  // The left operand is handled by recursion and the right by the loop, so ANDs nested on either
  // side are reached. With primary key (a, b), `b = 2 AND 1 = a` fills slot 1 with 2, then slot 0
  // with 1. On false, `slots` may be partly filled and must be discarded.
  const sql::Expr* cur = &expr;
  while (const auto* b = cur->as<sql::ex::BinaryOp>()) {
    if (b->op != sql::BinOp::And) break;
    if (!collect_pk_equalities(*b->left, table, slots)) return false;
    cur = b->right.get();
  }
  const auto* eq = cur->as<sql::ex::BinaryOp>();
  if (!eq || eq->op != sql::BinOp::Eq) return false;
  std::optional<std::size_t> slot = key_slot(*eq->left, table);
  std::optional<KeyItem> value = slot ? key_value(*eq->right) : std::nullopt;
  // The first attempt expects the key column on the left; this one swaps the sides to accept `1 =
  // a`.
  if (!slot || !value) {
    slot = key_slot(*eq->right, table);
    value = slot ? key_value(*eq->left) : std::nullopt;
  }
  if (!slot || !value) return false;
  // A repeated column is refused even when the values agree, since `a = 1 AND a = 2` has no single
  // key value.
  if (slots[*slot]) return false;
  slots[*slot] = std::move(value);
  return true;
}

std::optional<std::vector<KeyItem>> plan_pk_point_lookup(const sql::SelectStmt& select,
                                                         const sql::TableSchema& table) {
  if (table.primary_key.empty() || !select.where_clause) return std::nullopt;
  for (std::uint16_t k : table.primary_key)
    if (!plain_key_encoding(table.columns[k])) return std::nullopt;
  std::vector<std::optional<KeyItem>> slots(table.primary_key.size());
  if (!collect_pk_equalities(**select.where_clause, table, slots)) return std::nullopt;
  std::vector<KeyItem> key;
  key.reserve(slots.size());
  for (auto& s : slots) {
    // A chain may bind too few columns: for key (a, b), `a = 1` leaves slot 1 empty, and a partial
    // key cannot address one row.
    if (!s) return std::nullopt;
    key.push_back(std::move(*s));
  }
  return key;
}

std::optional<SingleTablePlan> plan_single_table_select(const catalog::Catalog& catalog,
                                                        const sql::SelectStmt& select) {
  if (!only_where_shape(select)) return std::nullopt;
  if (select.where_clause && uses_inverted_operator(**select.where_clause)) return std::nullopt;
  const std::string name = sql::ascii_lower(select.from);
  if (catalog::find_view(catalog, name) || catalog::find_matview(catalog, name) ||
      catalog::find_system_table(catalog, name))
    return std::nullopt;
  const sql::TableSchema* table = catalog::find_table(catalog, name);
  if (!table || table->has_virtual_columns()) return std::nullopt;
  if (!select.where_clause) return std::nullopt;
  std::optional<ScanProjection> projection = plan_scan_projection(select.columns, *table);
  if (!projection) return std::nullopt;

  std::vector<std::string> output_names = select_output_names(select.columns, table->columns);
  auto decoding = plan_query_decoding(*table, select, nullptr);
  if (!decoding.ok()) return std::nullopt;
  std::optional<QueryDecodePlans> decode_plans = std::move(*decoding);

  // The moves happen only inside this branch, so the projection, names and decode plans are still
  // intact for the filtered plan below.
  if (auto key = plan_pk_point_lookup(select, *table))
    return SingleTablePlan{PointLookupPlan{std::move(*projection), **select.where_clause, table->name, *table,
                                           std::move(output_names), std::move(*key), std::move(decode_plans)}};

  std::vector<std::uint16_t> needed;
  if (std::holds_alternative<IdentityProjection>(*projection)) {
    needed = identity_permutation(table->columns.size());
  } else if (const auto* cols = std::get_if<ColumnsProjection>(&*projection)) {
    needed = cols->positions;
  } else {
    for (const sql::Expr& e : std::get<ComputedProjection>(*projection).exprs)
      append_columns(needed, referenced_columns(e, *table));
  }
  append_columns(needed, referenced_columns(**select.where_clause, *table));
  // std::unique drops only adjacent repeats, hence the sort. Over columns a, b, c, `SELECT c, a,
  // c` with `WHERE b > 1` collects 2, 0, 2, 1 and ends as 0, 1, 2.
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  return SingleTablePlan{FilteredPlan{std::move(*projection), **select.where_clause, *table,
                                      std::move(output_names), std::move(needed), std::move(decode_plans)}};
}

std::optional<CoveringMap> plan_covering_index_scan(const sql::TableSchema& table, const AccessPath& path,
                                                    const std::vector<std::uint16_t>& needed_columns) {
  const auto* scan = std::get_if<IndexScan>(&path);
  if (!scan) return std::nullopt;
  const sql::IndexSchema* index = nullptr;
  for (const sql::IndexSchema& i : table.indexes)
    if (i.name == scan->index_name) index = &i;
  if (!index || index->predicate || index->kind.inverted) return std::nullopt;
  CoveringMap map;
  for (std::size_t ordinal = 0; ordinal < index->key_parts.size(); ++ordinal) {
    const sql::IndexKeyPart& part = index->key_parts[ordinal];
    // Only a plain column part under Binary collation counts as yielding the column's value; other
    // parts are skipped but still use up their ordinal.
    if (part.column && !part.expr && part.collation == sql::Collation::Binary) map[*part.column] = ordinal;
  }
  for (std::uint16_t c : needed_columns) {
    if (map.count(c)) continue;
    // Primary-key columns pass without a map entry, so a caller must be ready to find them missing
    // from the map. With key column 0 and an index on column 1, needing {0, 1} gives the map {1:
    // 0}, while needing {1, 2} gives none.
    if (std::find(table.primary_key.begin(), table.primary_key.end(), c) == table.primary_key.end())
      return std::nullopt;
  }
  return map;
}

}  // namespace viduvurar::plan
