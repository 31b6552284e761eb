#include "sql/exec/scan_limit.hpp"

#include <algorithm>
#include <limits>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/key_bound.hpp"
#include "sql/plan/planner.hpp"
#include "sql/sort/row_compare.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

const sql::ColumnDef* column_named(const sql::TableSchema& table, const sql::Expr& e) {
  const auto* c = e.as<sql::ex::Column>();
  if (!c) return nullptr;
  for (const sql::ColumnDef& d : table.columns)
    if (sql::ascii_iequals(d.name, c->name)) return &d;
  return nullptr;
}

bool numeric(sql::ValueTag t) { return t == sql::ValueTag::Integer || t == sql::ValueTag::Real; }

// A constant (a literal, a parameter, or an expression computed once now
// without error, plan::constant_value) that compares with the column's
// values without error. Computed again per row it gives the same value.
bool comparable_constant(const sql::ColumnDef& col, const sql::Expr& e, std::span<const sql::Value> params) {
  const std::optional<sql::Value> v = plan::constant_value(e, params);
  if (!v) return false;
  const sql::ValueTag t = v->tag();
  const sql::ValueTag c = col.data_type.tag;
  if (t == sql::ValueTag::Null || t == c) return true;
  return numeric(t) && numeric(c);
}

// Whether an index path hands its rows over in the order of `column`: the
// key column after the equality prefix, or one the prefix fixes, or, when
// the prefix fixes every index column, the first primary-key column unless
// `real` (the entries then follow the primary key they carry, in key order;
// a unique index holds one row per value). A `real` column after the prefix
// only under bounds of its own: their walk puts the NaN keys after the
// numbers or leaves them out, while a walk of the whole prefix meets the
// NaNs below -infinity first.
bool index_orders(const sql::TableSchema& table, const plan::IndexScan& path, std::uint16_t column, bool real) {
  if (plan::index_path_orders_column(table, path, column)) return !real || !path.bounds.empty();
  if (!real && !path.key_columns.empty() && path.equality_columns >= path.key_columns.size() &&
      !table.primary_key.empty() && table.primary_key.front() == column)
    return true;
  for (std::size_t i = 0; i < path.equality_columns && i < path.key_columns.size(); ++i)
    if (path.key_columns[i] == column) return true;
  return false;
}

// The walk of the whole of a plain one-column index without predicate on
// `column` (BINARY), if the table has one.
std::optional<plan::IndexScan> whole_index_on(const sql::TableSchema& table, const sql::ColumnDef& c) {
  for (const sql::IndexSchema& ix : table.indexes) {
    if (ix.kind.inverted || ix.predicate || ix.key_parts.size() != 1 || !ix.key_parts[0].column) continue;
    const sql::IndexKeyPart& part = ix.key_parts[0];
    if (*part.column != c.position || part.collation != sql::Collation::Binary) continue;
    plan::IndexScan whole;
    whole.index_name = ix.name;
    whole.tree_name = catalog::index_tree_name(table.name, ix.name);
    whole.key_columns = {c.position};
    whole.unique = ix.unique;
    return whole;
  }
  return std::nullopt;
}

bool is_first_key_column(const sql::TableSchema& table, const sql::ColumnDef& c) {
  return !table.primary_key.empty() && c.position == table.primary_key.front();
}

// Whether a key walk meets NULLs where the sort puts them: first for an
// ascending walk, last for a backward one (NULL keys sort below every value).
// A column that never holds NULL places none.
bool nulls_placed_as_walk(const sql::OrderByItem& o, const sql::ColumnDef& c, const sql::TableSchema& table) {
  if (sort::effective_nulls_first(o) == !o.descending) return true;
  return !c.nullable || c.primary_key || is_first_key_column(table, c);
}

// An index path on a REAL key column after its equality prefix, with no
// bounds of its own, made to walk the prefix in the value order of `o`:
// bounds of >= -infinity and <= +infinity (the numbers, and the NaN keys in
// spans of their own) and the NULL keys in a span placed as `o` puts them.
void walk_in_value_order(plan::IndexScan& index, const sql::OrderByItem& o) {
  index.bounds = plan::every_real_bounds();
  index.null_keys = sort::effective_nulls_first(o) ? plan::NullKeys::First : plan::NullKeys::Last;
}

}  // namespace

bool where_cannot_fail(const sql::Expr& e, const sql::TableSchema& table, std::span<const sql::Value> params) {
  if (const auto* n = e.as<sql::ex::IsNull>()) return column_named(table, *n->expr) != nullptr;
  if (const auto* n = e.as<sql::ex::IsNotNull>()) return column_named(table, *n->expr) != nullptr;
  if (const auto* n = e.as<sql::ex::Between>()) {
    const sql::ColumnDef* c = column_named(table, *n->expr);
    return c && comparable_constant(*c, *n->low, params) && comparable_constant(*c, *n->high, params);
  }
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (!b) return false;
  // Neither connective fails on its own: AND and OR over operands that
  // cannot fail only combine their TRUE, FALSE and NULL.
  if (b->op == sql::BinOp::And || b->op == sql::BinOp::Or)
    return where_cannot_fail(*b->left, table, params) && where_cannot_fail(*b->right, table, params);
  switch (b->op) {
    case sql::BinOp::Eq:
    case sql::BinOp::NotEq:
    case sql::BinOp::Lt:
    case sql::BinOp::LtEq:
    case sql::BinOp::Gt:
    case sql::BinOp::GtEq: break;
    default: return false;
  }
  if (const sql::ColumnDef* c = column_named(table, *b->left)) return comparable_constant(*c, *b->right, params);
  if (const sql::ColumnDef* c = column_named(table, *b->right)) return comparable_constant(*c, *b->left, params);
  return false;
}

bool widen_real_order_walk(const sql::SelectStmt& s, const sql::TableSchema& table, std::span<const sql::Value> params,
                           plan::AccessPath& path) {
  auto* index = std::get_if<plan::IndexScan>(&path);
  if (!index || !index->bounds.empty() || index->null_keys != plan::NullKeys::InKeyOrder) return false;
  if (s.order_by.size() != 1 || s.order_by.front().descending) return false;
  const sql::OrderByItem& o = s.order_by.front();
  const sql::ColumnDef* c = column_named(table, *o.expr);
  if (!c || c->collation != sql::Collation::Binary || c->data_type.tag != sql::ValueTag::Real ||
      !plan::index_path_orders_column(table, *index, c->position))
    return false;
  plan::IndexScan widened = *index;
  walk_in_value_order(widened, o);
  plan::AccessPath candidate{std::move(widened)};
  if (!scan_limit_for_block(s, table, params, &candidate)) return false;
  path = std::move(candidate);
  return true;
}

std::optional<std::uint64_t> plan_scan_limit(const sql::SelectStmt& s, const sql::TableSchema& table,
                                             std::span<const sql::Value> params, const plan::AccessPath* where_path) {
  if (!s.group_by.empty() || s.distinct || s.having) return std::nullopt;
  if (!s.order_by.empty()) {
    if (s.order_by.size() != 1) return std::nullopt;
    const sql::OrderByItem& o = s.order_by.front();
    if (o.descending) return std::nullopt;
    const sql::ColumnDef* c = column_named(table, *o.expr);
    if (!c || c->collation != sql::Collation::Binary) return std::nullopt;
    // A REAL walk in value order visits the NULL keys where the ORDER BY
    // puts them; every other walk meets them first.
    const auto* walked = where_path ? std::get_if<plan::IndexScan>(where_path) : nullptr;
    const bool nulls_walked = walked && walked->null_keys != plan::NullKeys::InKeyOrder &&
                              walked->null_keys == (sort::effective_nulls_first(o) ? plan::NullKeys::First
                                                                                   : plan::NullKeys::Last);
    if (!nulls_walked && !nulls_placed_as_walk(o, *c, table)) return std::nullopt;
    const bool real = c->data_type.tag == sql::ValueTag::Real;
    if (!real && !sql::keys_sort_as_values(c->data_type.tag)) return std::nullopt;
    const bool first_key = is_first_key_column(table, *c);
    // A walk of the whole table (or of the rows an inverted path finds) is in
    // key order: the order of the first key column unless it is REAL (its
    // NaN keys below -infinity come first). The primary-key paths walk the
    // first key column in value order (a REAL one: the range, then its NaN
    // keys). An index path walks in the value order of the key column after
    // its equality prefix (or, all its columns fixed, of the primary key),
    // and a column the prefix fixes sorts all its rows equal.
    const plan::AccessPath path =
        where_path       ? *where_path
        : s.where_clause ? plan::plan_access_path(table, s.where_clause->get(), true, params,
                                                  select_path_options(s, table))
                         : plan::AccessPath{};
    if (const auto* index = std::get_if<plan::IndexScan>(&path)) {
      if (!index_orders(table, *index, c->position, real)) return std::nullopt;
    } else if (!first_key) {
      return std::nullopt;
    } else if (real && (std::holds_alternative<plan::FullScan>(path) ||
                        std::holds_alternative<plan::InvertedScan>(path))) {
      return std::nullopt;
    }
  }
  return rows_needed(s, params);
}

plan::PathOptions select_path_options(const sql::SelectStmt& s, const sql::TableSchema& table) {
  plan::PathOptions options;
  options.key_probes = true;
  if (s.order_by.size() == 1 && !s.order_by.front().output_ordinal && !s.order_by.front().output_name)
    if (const sql::ColumnDef* c = column_named(table, *s.order_by.front().expr)) options.order_column = c->position;
  return options;
}

std::optional<std::uint64_t> rows_needed(const sql::SelectStmt& s, std::span<const sql::Value> params) {
  if (!s.group_by.empty() || s.distinct || s.having) return std::nullopt;
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && item.expr &&
        (plan::expr_contains_window_function(**item.expr) || sql::expr_contains_aggregate(**item.expr, false)))
      return std::nullopt;
  if (!s.limit) return std::nullopt;
  auto limit = plan::eval_integer_constant(**s.limit, params);
  if (!limit.ok()) return std::nullopt;
  std::uint64_t count = *limit > 0 ? static_cast<std::uint64_t>(*limit) : 0;
  if (s.offset) {
    auto offset = plan::eval_integer_constant(**s.offset, params);
    if (offset.ok() && *offset > 0) {
      const auto add = static_cast<std::uint64_t>(*offset);
      count = add > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                       : count + add;
    }
  }
  return count;
}

std::uint64_t offset_rows_to_skip(const sql::SelectStmt& s, const sql::TableSchema& table,
                                  std::span<const sql::Value> params) {
  if (!s.offset || table.has_virtual_columns() || !rows_needed(s, params)) return 0;
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind == sql::SelectItem::Kind::AllColumns) continue;
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr || !select_table_column(**item.expr, s, table))
      return 0;
  }
  for (const sql::OrderByItem& o : s.order_by)
    if (!o.output_ordinal && !o.output_name && !select_table_column(*o.expr, s, table)) return 0;
  auto offset = plan::eval_integer_constant(**s.offset, params);
  return offset.ok() && *offset > 0 ? static_cast<std::uint64_t>(*offset) : 0;
}

std::optional<plan::IndexScan> ordered_index_walk(const sql::SelectStmt& s, const sql::TableSchema& table) {
  if (s.where_clause || s.order_by.size() != 1 || !s.joins.empty()) return std::nullopt;
  const sql::OrderByItem& o = s.order_by.front();
  if (o.descending || (o.nulls_first && !*o.nulls_first)) return std::nullopt;
  const sql::ColumnDef* c = column_named(table, *o.expr);
  if (!c || c->collation != sql::Collation::Binary || !sql::keys_sort_as_values(c->data_type.tag))
    return std::nullopt;
  if (is_first_key_column(table, *c)) return std::nullopt;
  return whole_index_on(table, *c);
}

std::optional<BackwardWalk> plan_backward_walk(const sql::SelectStmt& s, const sql::TableSchema& table,
                                               std::span<const sql::Value> params) {
  if (!s.joins.empty() || s.order_by.size() != 1) return std::nullopt;
  const sql::OrderByItem& o = s.order_by.front();
  const sql::ColumnDef* c = column_named(table, *o.expr);
  if (!c || c->collation != sql::Collation::Binary) return std::nullopt;
  // A REAL walk goes over the value order's spans, which place the NaN and
  // NULL keys themselves (a REAL key or range holds no NULL).
  const bool real = c->data_type.tag == sql::ValueTag::Real;
  if (!real && (!o.descending || !sql::keys_sort_as_values(c->data_type.tag) || !nulls_placed_as_walk(o, *c, table)))
    return std::nullopt;
  // Ascending, only the whole index of a REAL column (the other ascending
  // walks stop under the scan limit or the key-order top-k).
  if (!o.descending && s.where_clause) return std::nullopt;
  if (s.where_clause && !where_cannot_fail(**s.where_clause, table, params)) return std::nullopt;
  const std::optional<std::uint64_t> needed = rows_needed(s, params);
  if (!needed) return std::nullopt;
  BackwardWalk walk;
  walk.column = c->position;
  walk.needed = *needed;
  walk.forward = !o.descending;
  const bool first_key = is_first_key_column(table, *c);
  // -0.0 and 0.0, and NaNs, are equal values with different keys.
  walk.distinct_values = first_key && table.primary_key.size() == 1 && !real;
  walk.twins_only = first_key && table.primary_key.size() == 1 && real;
  // A REAL primary key walked over its value order's spans: the whole of it
  // is the range of every number and the NaN keys.
  const auto real_key_range = [&] {
    return plan::PrimaryKeyRange{plan::every_real_bounds(), table.primary_key.size(), false};
  };
  if (!s.where_clause) {
    if (first_key) {
      if (walk.forward) return std::nullopt;
      if (real) walk.path = real_key_range();
      else walk.path = plan::FullScan{};
      return walk;
    }
    std::optional<plan::IndexScan> whole = whole_index_on(table, *c);
    if (!whole) return std::nullopt;
    if (real) {
      walk_in_value_order(*whole, o);
      walk.ties_by_primary_key = true;
    }
    walk.path = std::move(*whole);
    walk.whole_index = true;
    return walk;
  }
  plan::AccessPath path =
      plan::plan_access_path(table, s.where_clause->get(), true, params, select_path_options(s, table));
  if (auto* index = std::get_if<plan::IndexScan>(&path)) {
    // Every key column fixed, the entries follow the primary key they carry.
    const bool fixed_prefix = walk.distinct_values && !index->key_columns.empty() &&
                              index->equality_columns >= index->key_columns.size();
    if (!fixed_prefix && !plan::index_path_orders_column(table, *index, c->position)) return std::nullopt;
    if (real && index->bounds.empty()) walk_in_value_order(*index, o);
  } else if (!first_key || !(std::holds_alternative<plan::FullScan>(path) ||
                             std::holds_alternative<plan::PrimaryKeyRange>(path))) {
    return std::nullopt;
  } else if (real && std::holds_alternative<plan::FullScan>(path)) {
    path = real_key_range();
  }
  walk.path = std::move(path);
  return walk;
}

namespace {

// A SELECT block or compound whose LIMIT is a constant 0.
bool body_has_no_rows(const sql::SelectBody& body, std::span<const sql::Value> params) {
  if (const auto* s = body.as<sql::SelectStmt>()) return limit_is_zero(*s, params);
  if (const auto* c = body.as<sql::CompoundSelect>()) return limit_is_zero(c->limit, params);
  return false;
}

// A derived table whose rows a block with LIMIT 0 does not need and that
// still computes some.
bool derived_to_zero(const std::optional<sql::Box<sql::DerivedTable>>& d, std::span<const sql::Value> params) {
  if (!d || (*d)->lateral) return false;
  const sql::SelectBody& body = (*d)->query->body;
  return (body.as<sql::SelectStmt>() || body.as<sql::CompoundSelect>()) && !body_has_no_rows(body, params);
}

}  // namespace

std::optional<sql::SelectStmt> derived_without_rows(const sql::SelectStmt& s, std::span<const sql::Value> params) {
  if (!limit_is_zero(s, params)) return std::nullopt;
  const bool any = derived_to_zero(s.from_subquery, params) ||
                   std::any_of(s.joins.begin(), s.joins.end(),
                               [&](const sql::JoinClause& j) { return derived_to_zero(j.subquery, params); });
  if (!any) return std::nullopt;
  sql::SelectStmt out = s;
  auto zero = [&](std::optional<sql::Box<sql::DerivedTable>>& d) {
    if (derived_to_zero(d, params)) (*d)->query->body = without_rows((*d)->query->body);
  };
  zero(out.from_subquery);
  for (sql::JoinClause& j : out.joins) zero(j.subquery);
  return out;
}

bool ctes_need_no_rows(const sql::SelectQuery& query, std::span<const sql::Value> params) {
  if (!body_has_no_rows(query.body, params)) return false;
  return std::all_of(query.ctes.begin(), query.ctes.end(), [](const sql::CteDefinition& cte) {
    return cte.body.as<sql::SelectStmt>() || cte.body.as<sql::CompoundSelect>();
  });
}

bool ordered_walk_pays(std::uint64_t needed, std::uint64_t entries) noexcept {
  return needed <= std::max<std::uint64_t>(entries / 20, 256);
}

std::optional<std::uint64_t> scan_limit_for_block(const sql::SelectStmt& s, const sql::TableSchema& table,
                                                  std::span<const sql::Value> params,
                                                  const plan::AccessPath* where_path) {
  if (!s.joins.empty()) return std::nullopt;
  if (s.where_clause && !where_cannot_fail(**s.where_clause, table, params)) return std::nullopt;
  return plan_scan_limit(s, table, params, where_path);
}

bool limit_is_zero(const std::optional<sql::Box<sql::Expr>>& limit, std::span<const sql::Value> params) {
  if (!limit) return false;
  auto value = plan::eval_integer_constant(**limit, params);
  return value.ok() && *value <= 0;
}

bool limit_is_zero(const sql::SelectStmt& s, std::span<const sql::Value> params) {
  return limit_is_zero(s.limit, params);
}

sql::SelectBody without_rows(const sql::SelectBody& body) {
  sql::SelectBody out = body;
  sql::Box<sql::Expr> zero(sql::Expr{sql::ex::Literal{sql::Value::integer(0)}});
  if (auto* s = out.as<sql::SelectStmt>()) s->limit = std::move(zero);
  else if (auto* c = out.as<sql::CompoundSelect>()) c->limit = std::move(zero);
  return out;
}

Result<void, sql::SqlError> apply_offset_limit(std::vector<plan::Row>& rows, const sql::SelectStmt& stmt,
                                               std::span<const sql::Value> params, bool offset_applied) {
  if (stmt.offset) {
    const std::int64_t n = VIDU_TRY(plan::eval_integer_constant(**stmt.offset, params));
    if (n > 0 && !offset_applied) {
      const std::uint64_t skip = static_cast<std::uint64_t>(n);
      if (skip >= rows.size())
        rows.clear();
      else
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
    }
  }
  if (stmt.limit) {
    const std::int64_t m = VIDU_TRY(plan::eval_integer_constant(**stmt.limit, params));
    const std::uint64_t keep = m > 0 ? static_cast<std::uint64_t>(m) : 0;
    if (keep < rows.size()) rows.resize(static_cast<std::size_t>(keep));
  }
  return {};
}

}  // namespace viduvurar::exec
