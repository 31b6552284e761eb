/*
 * Chooses how a statement reaches a table's rows from its WHERE clause. plan_access_path splits
 * the condition into conjuncts, classifies them into optional column-operator-value candidates,
 * and tries the paths in a fixed order: full primary key, key probes, primary key range, inverted
 * index, a key prefix that uses up the condition, then the best index path or index probes, a
 * partial prefix, and a full scan. Helpers index conjuncts and candidates with one counter, so the
 * two must stay aligned by position. The exact flags record whether a key path expresses the whole
 * WHERE by itself.
 */
#include "sql/plan/planner.hpp"

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/inverted_path.hpp"
#include "sql/plan/key_bound.hpp"
#include "sql/plan/key_probes.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::plan {

namespace {

bool is_pk_column(const sql::TableSchema& t, std::uint16_t col) {
  for (std::uint16_t p : t.primary_key)
    if (p == col) return true;
  return false;
}

// Guards the lookup, probe and range paths. A table without a primary key also answers false,
// which is what lets primary_key_range read primary_key[0].
bool all_plain_keyed(const sql::TableSchema& t) {
  for (std::uint16_t p : t.primary_key)
    if (catalog::is_collated_column(t.columns[p])) return false;
  return !t.primary_key.empty();
}

// Slots follow key order, whatever the order of the conjuncts: for key (a, b), b = 2 AND a = 1
// gives the values 1, 2. A later equality on the same column replaces the earlier one, and one
// that does not convert clears the slot, which gives up the lookup.
std::optional<PrimaryKeyLookup> primary_key_lookup(const sql::TableSchema& t, const Conjuncts& conjuncts,
                                                   const Candidates& cands) {
  std::vector<std::optional<Value>> slots(t.primary_key.size());
  bool all_eq_on_key = true;
  for (const auto& c : cands) {
    if (!c || c->op != BinOp::Eq || !is_pk_column(t, c->column)) {
      all_eq_on_key = false;
      continue;
    }
    for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
      if (t.primary_key[i] != c->column) continue;
      auto b = coerce_key_bound(t.columns[c->column].data_type, BinOp::Eq, c->value);
      if (b)
        slots[i] = std::move(b->value);
      else
        slots[i].reset();
      break;
    }
  }
  PrimaryKeyLookup path;
  for (auto& s : slots) {
    if (!s) return std::nullopt;
    path.key_values.push_back(std::move(*s));
  }
  // The count catches repeated columns: for key (a), a = 1 AND a = 2 keeps only 2, and two
  // conjuncts against one key column make the path inexact.
  path.exact = conjuncts.size() == t.primary_key.size() && all_eq_on_key;
  return path;
}

// Compares position by position, so the same bounds in another order count as different.
bool bounds_equal(const std::vector<KeyBound>& a, const std::vector<KeyBound>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].op != b[i].op || !sql::values_equal(a[i].value, b[i].value)) return false;
  return true;
}

// A conjunct that the primary-key range expresses on its own.
bool range_expresses(const sql::Expr& conjunct, const std::optional<KeyCandidate>& cand, std::uint16_t key,
                     const sql::TableSchema& t) {
  if (cand && cand->column == key && is_range_op(cand->op)) return true;
  const auto* bt = conjunct.as<sql::ex::Between>();
  if (!bt || bt->negated) return false;
  const auto col = column_reference(*bt->expr, t);
  // Both ends must be constant, since a range lacking one end would not express the BETWEEN.
  return col && *col == key && constant_value(*bt->low) && constant_value(*bt->high);
}

// Expects a primary key of one column. For id > 5 AND id < 10 AND name = 'x' it collects two
// bounds on id, and the third conjunct makes the range inexact.
std::optional<AccessPath> primary_key_range(const sql::TableSchema& t, const sql::Expr& where,
                                            const Conjuncts& conjuncts, const Candidates& cands) {
  const std::uint16_t key = t.primary_key[0];
  std::vector<KeyCandidate> ranges;
  for (const auto& c : cands)
    if (c && is_range_op(c->op)) ranges.push_back(*c);
  collect_between_bounds(where, t, ranges);
  PrimaryKeyRange path;
  for (const KeyCandidate& c : ranges) {
    if (c.column != key) continue;
    auto b = coerce_key_bound(t.columns[key].data_type, c.op, c.value);
    // One bound that does not convert abandons the range. Skipping it would be wrong, because
    // range_expresses looks only at the conjunct's shape and would still let the path be called
    // exact.
    if (!b) return std::nullopt;
    path.bounds.push_back(std::move(*b));
  }
  if (path.bounds.empty()) return std::nullopt;
  path.exact = true;
  for (std::size_t i = 0; i < conjuncts.size(); ++i)
    if (!range_expresses(*conjuncts[i], cands[i], key, t)) path.exact = false;
  if (path.exact) return AccessPath{std::move(path)};
  std::optional<IndexScan> best;
  for (const sql::IndexSchema& ix : t.indexes) {
    if (ix.kind.inverted || !partial_index_applies(ix, where, conjuncts)) continue;
    auto p = build_index_path(t, ix, cands);
    // An index replaces the inexact range only when it fixes at least one column by equality and
    // carries the same bounds, so it narrows the rows within the same key range.
    if (!p || p->equality_columns == 0 || !index_path_on_pk_column(t, *p) || !bounds_equal(p->bounds, path.bounds))
      continue;
    if (!best || index_path_beats(*p, *best)) best = std::move(p);
  }
  if (best) return AccessPath{std::move(*best)};
  return AccessPath{std::move(path)};
}

// Prefix values are encoded as they stand, without coerce_key_bound, so the value must already
// have the column's type: REAL 1.0 is refused for an INTEGER column. REAL columns fall to the
// default, as equal zeros of different sign have different keys. Text needs the Binary collation.
bool prefix_value_type_ok(const sql::ColumnDef& col, const Value& v) {
  if (!(sql::type_of(v) == col.data_type)) return false;
  switch (v.tag()) {
    case sql::ValueTag::Text: return col.collation == sql::Collation::Binary;
    case sql::ValueTag::Integer:
    case sql::ValueTag::Blob:
    case sql::ValueTag::Boolean:
    case sql::ValueTag::Time:
    case sql::ValueTag::Date:
    case sql::ValueTag::Timestamp: return true;
    default: return false;
  }
}

bool literal_or_parameter(const sql::Expr& e) { return e.is<sql::ex::Literal>() || e.is<sql::ex::Parameter>(); }
bool column_ref(const sql::Expr& e) { return e.is<sql::ex::Column>() || e.is<sql::ex::QualifiedColumn>(); }

// Literally a column compared with a literal or a parameter.
bool simple_comparison(const sql::Expr& conjunct) {
  const auto* b = conjunct.as<sql::ex::BinaryOp>();
  if (!b) return false;
  return (column_ref(*b->left) && literal_or_parameter(*b->right)) ||
         (literal_or_parameter(*b->left) && column_ref(*b->right));
}

std::optional<PrimaryKeyPrefix> primary_key_prefix(const sql::TableSchema& t, const Conjuncts& conjuncts,
                                                   const Candidates& cands) {
  PrimaryKeyPrefix path;
  for (std::uint16_t key : t.primary_key) {
    const Value* found = nullptr;
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
      if (cands[i] && cands[i]->op == BinOp::Eq && cands[i]->column == key && simple_comparison(*conjuncts[i])) {
        found = &cands[i]->value;
        break;
      }
    }
    // The prefix stops at the first gap: for key (a, b, c), a = 1 AND c = 3 yields only a, since
    // keys sharing a and c are not adjacent.
    if (!found || !prefix_value_type_ok(t.columns[key], *found)) break;
    path.prefix_values.push_back(*found);
  }
  // A prefix that is empty or covers the whole key is not offered as a prefix path.
  if (path.prefix_values.empty() || path.prefix_values.size() == t.primary_key.size()) return std::nullopt;
  for (const Value& v : path.prefix_values) sql::encode_key_value(v, path.prefix);
  return path;
}

}  // namespace

PathOptions write_path_options() {
  PathOptions options;
  options.key_probes = true;
  return options;
}

// More equality columns win first, then having range bounds, then being unique: two equalities
// without bounds beat one equality with bounds. Paths alike in all three beat each other in
// neither direction, which the planner uses to detect a tie.
bool index_path_beats(const IndexScan& a, const IndexScan& b) {
  if (a.equality_columns != b.equality_columns) return a.equality_columns > b.equality_columns;
  if (a.bounds.empty() != b.bounds.empty()) return !a.bounds.empty();
  return a.unique && !b.unique;
}

AccessPath plan_access_path(const sql::TableSchema& t, const sql::Expr* where, bool allow_inverted,
                            const PathOptions& options) {
  if (!where) return FullScan{};
  const Conjuncts conjuncts = split_conjuncts(*where);
  Candidates cands = classify_conjuncts(conjuncts, t);

  const bool plain = all_plain_keyed(t);
  if (plain) {
    if (auto p = primary_key_lookup(t, conjuncts, cands)) return std::move(*p);
    if (options.key_probes)
      if (auto p = primary_key_probes(t, conjuncts, cands)) return std::move(*p);
    if (t.primary_key.size() == 1)
      if (auto p = primary_key_range(t, *where, conjuncts, cands)) return std::move(*p);
  }
  if (allow_inverted)
    if (auto p = plan_select_inverted(t, *where)) return std::move(*p);
  std::optional<PrimaryKeyPrefix> prefix;
  if (!t.primary_key.empty()) {
    prefix = primary_key_prefix(t, conjuncts, cands);
    // Each prefix value came from its own conjunct, so equal counts mean the prefix uses up the
    // WHERE. For key (a, b, c), a = 1 AND b = 2 returns here; adding d = 4 keeps the prefix only
    // as a fallback behind the indexes.
    if (prefix && conjuncts.size() == prefix->prefix_values.size()) return std::move(*prefix);
  }
  std::optional<IndexScan> best;
  // Of two paths that rank equal, the one walking the ORDER BY's column
  // after its prefix hands the rows over in the statement's order.
  const auto orders = [&](const IndexScan& p) {
    return options.order_column && index_path_orders_column(t, p, *options.order_column);
  };
  auto consider = [&](std::optional<IndexScan> p) {
    if (!p) return;
    // On a tie the earlier index stays, unless only the new path walks the ORDER BY column.
    if (!best || index_path_beats(*p, *best) ||
        (!index_path_beats(*best, *p) && orders(*p) && !orders(*best)))
      best = std::move(p);
  };
  std::optional<KeyProbes> probes;
  // Must follow the primary key paths: primary_key_range gathers BETWEEN bounds itself and would
  // otherwise meet them twice.
  append_index_between_bounds(*where, t, cands);
  for (const sql::IndexSchema& ix : t.indexes) {
    if (ix.kind.inverted || !partial_index_applies(ix, *where, conjuncts)) continue;
    consider(build_index_path(t, ix, cands));
    if (!ix.key_parts.empty() && ix.key_parts[0].expr) consider(expression_index_path(t, ix, conjuncts));
    if (options.key_probes)
      if (auto p = index_key_probes(t, ix, conjuncts, cands);
          p && (!probes || p->index->equality_columns > probes->index->equality_columns))
        probes = std::move(p);
  }
  // The list's column counts as one more equality; a tie stays with the
  // plain path, whose single prefix is one walk.
  if (probes && (!best || probes->index->equality_columns > best->equality_columns)) return std::move(*probes);
  // An index path goes before a partial primary key prefix, which in turn goes before reading the
  // whole table.
  if (best) return std::move(*best);
  if (prefix) return std::move(*prefix);
  return FullScan{};
}

}  // namespace viduvurar::plan
