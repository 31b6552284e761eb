#include "sql/plan/rebindable_path.hpp"

#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/index_range_cover.hpp"
#include "sql/plan/planner.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::plan {

namespace {

using sql::ValueTag;

bool is_column(const sql::Expr& e) { return e.is<sql::ex::Column>() || e.is<sql::ex::QualifiedColumn>(); }

bool holds_leaf(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) { found = found || x.is<sql::ex::BoundColumn>(); });
  return found;
}

bool holds_query(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    found = found || x.is<sql::ex::ScalarSubquery>() || x.is<sql::ex::Exists>() || x.is<sql::ex::InSubquery>();
  }, false);
  return found;
}

bool holds_column(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) { found = found || is_column(x); });
  return found;
}

// A side of a comparison with a column that holds a leaf without being
// one, and that the planner computes as a whole (constant_value): it is
// computed once per run and bounds the key as a leaf does.
bool computed_side(const sql::Expr& side) {
  return !side.is<sql::ex::BoundColumn>() && holds_leaf(side) && !holds_column(side) && computed_constant(side);
}

// Whether a comparison with a column has a side other than a column that
// holds a leaf without being one or a computed side.
bool leaf_inside_bound(const sql::Expr& e) {
  if (const auto* bt = e.as<sql::ex::Between>()) return holds_leaf(*bt->low) || holds_leaf(*bt->high);
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (!b || !eval::is_comparison(b->op) || (!is_column(*b->left) && !is_column(*b->right))) return false;
  auto inside = [](const sql::Expr& side) {
    return !side.is<sql::ex::BoundColumn>() && holds_leaf(side) && !computed_side(side);
  };
  return inside(*b->left) || inside(*b->right);
}

// A leaf's part of the signature: its type, whether an INTEGER is zero,
// and the collation it carries into a comparison (which decides whether a
// TEXT value bounds a key); none for a value whose bounds depend on more.
std::optional<std::uint16_t> leaf_signature(const sql::Value& v, sql::Collation collation) {
  const ValueTag t = v.tag();
  if (t == ValueTag::Real || t == ValueTag::Array || t == ValueTag::Vector) return std::nullopt;
  const bool zero = t == ValueTag::Integer && v.i64_unchecked() == 0;
  return static_cast<std::uint16_t>((static_cast<unsigned>(collation) << 10) | (static_cast<unsigned>(t) * 2) |
                                    (zero ? 1 : 0));
}

}  // namespace

// The leaf a candidate's value was read from, or the value of a computed
// side this run computed, when it is one (the side classify_conjunct reads:
// the right one when the left names a column).
const sql::Value* RebindablePath::candidate_leaf(const sql::Expr& conjunct) const {
  const auto* b = conjunct.as<sql::ex::BinaryOp>();
  if (!b) return nullptr;
  const sql::Expr& side = is_column(*b->left) ? *b->right : *b->left;
  if (const auto* leaf = side.as<sql::ex::BoundColumn>()) return &leaf->value;
  for (std::size_t i = 0; i < computed_.size(); ++i)
    if (computed_[i].side == &side) return &computed_values_[i];
  return nullptr;
}

namespace {

bool same_bounds(const std::vector<KeyBound>& a, const std::vector<KeyBound>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const KeyBound& x, const KeyBound& y) {
    return x.op == y.op && x.value.tag() == y.value.tag() && sql::values_equal(x.value, y.value);
  });
}

}  // namespace

std::optional<RebindablePath> RebindablePath::prepare(const sql::TableSchema& table, const sql::Expr& where) {
  if (holds_query(where)) return std::nullopt;
  RebindablePath out;
  bool refused = false;
  sql::walk_expr(where, [&](const sql::Expr& x) {
    if (const auto* leaf = x.as<sql::ex::BoundColumn>()) out.leaves_.push_back(leaf);
    refused = refused || leaf_inside_bound(x);
    const auto* b = x.as<sql::ex::BinaryOp>();
    if (!b || !eval::is_comparison(b->op)) return;
    // A computed side is valued as classify_conjunct values it: under the
    // collation of the column it is compared with.
    auto computed = [&](const sql::Expr& column, const sql::Expr& side, bool side_left) {
      const std::optional<std::uint16_t> col = column_reference(column, table);
      out.computed_.push_back(Computed{&side, side_left, col ? table.columns[*col].collation : sql::Collation::Binary});
    };
    if (is_column(*b->left) && computed_side(*b->right)) computed(*b->left, *b->right, false);
    else if (is_column(*b->right) && computed_side(*b->left)) computed(*b->right, *b->left, true);
  });
  if (refused || out.leaves_.empty()) return std::nullopt;
  out.computed_values_.resize(out.computed_.size());
  out.table_ = &table;
  out.where_ = &where;
  return out;
}

bool RebindablePath::signature(std::vector<std::uint16_t>& out, std::span<const Value> params) {
  out.clear();
  for (const sql::ex::BoundColumn* leaf : leaves_) {
    const std::optional<std::uint16_t> s = leaf_signature(leaf->value, leaf->collation);
    if (!s) return false;
    out.push_back(*s);
  }
  // A computed side the planner would not take as a value (an error, a
  // TEXT keeping a leaf's collation where the key's is another) plans the
  // run in full. Its own part is its value's type (the leaves' parts hold
  // the collations it may carry). Each side is computed here once per run;
  // the slots and the candidates read that value.
  for (std::size_t i = 0; i < computed_.size(); ++i) {
    const Computed& c = computed_[i];
    std::optional<Value> v = compared_computed_value(*c.side, c.side_left, c.column_collation, params);
    if (!v) return false;
    const std::optional<std::uint16_t> s = leaf_signature(*v, sql::Collation::Binary);
    if (!s) return false;
    computed_values_[i] = std::move(*v);
    out.push_back(*s);
  }
  return !out.empty();
}

RebindablePath::Kept RebindablePath::plan_kept(std::vector<std::uint16_t> signature,
                                               std::span<const Value> params) const {
  Kept kept;
  kept.signature = std::move(signature);
  kept.path = plan_access_path(*table_, where_, false, params);
  if (std::holds_alternative<FullScan>(kept.path)) return kept;
  kept.planned_each_run = true;
  auto* scan = std::get_if<IndexScan>(&kept.path);
  if (!scan || scan->key_columns.empty()) return kept;
  const sql::IndexSchema* index = catalog::find_index(*table_, scan->index_name);
  if (!index) return kept;
  // The index path again, from the planner's candidates, to learn which
  // conjunct made each of its equalities and bounds.
  const std::vector<const sql::Expr*> conjuncts = split_conjuncts(*where_);
  std::vector<std::optional<KeyCandidate>> cands = classify_conjuncts(conjuncts, *table_, params);
  append_index_between_bounds(*where_, *table_, params, cands);
  std::vector<std::size_t> sources;
  const std::optional<IndexScan> again = build_index_path(*table_, *index, cands, &sources);
  if (!again || again->prefix != scan->prefix || !same_bounds(again->bounds, scan->bounds) ||
      again->equality_columns != scan->equality_columns ||
      sources.size() != again->equality_columns + again->bounds.size())
    return kept;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const bool equality = i < scan->equality_columns;
    const std::size_t at = equality ? i : i - scan->equality_columns;
    const KeyCandidate& cand = *cands[sources[i]];
    const std::size_t part = equality ? i : scan->equality_columns;
    const sql::ColumnDef& column = table_->columns[cand.column];
    const sql::Collation collation = index->key_parts[part].collation;
    if (equality)
      kept.equalities.push_back(index_key_bound(column, collation, cand.op, cand.value).value_or(KeyBound{}).value);
    // A BETWEEN's bounds (after the conjuncts' candidates) hold no leaf.
    const sql::Value* leaf = sources[i] < conjuncts.size() ? candidate_leaf(*conjuncts[sources[i]]) : nullptr;
    if (!leaf) continue;
    kept.slots.push_back(
        Slot{leaf, &column, collation, cand.op, equality ? BinOp::Eq : scan->bounds[at].op, equality, at});
    // The signature fixes the leaf's type for every run of this path.
    const ValueTag type = column.data_type.tag;
    if (equality && cand.op == BinOp::Eq && collation == sql::Collation::Binary &&
        (type == ValueTag::Integer || type == ValueTag::Boolean) && leaf->tag() == type)
      kept.slots.back().conjunct = conjuncts[sources[i]];
  }
  kept.covers_range = candidates_cover_index_range(
      std::span<const std::optional<KeyCandidate>>(cands.data(), conjuncts.size()), *table_, *scan);
  kept.planned_each_run = false;
  return kept;
}

const AccessPath* RebindablePath::rebind(std::span<const Value> params) {
  expressed_.clear();
  covers_ = false;
  if (!signature(signature_, params)) return nullptr;
  auto kept =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.signature == signature_; });
  if (kept == kept_.end()) {
    // First met: planned in full from the current values.
    if (kept_.size() >= kMostKept) return nullptr;
    kept_.push_back(plan_kept(signature_, params));
    return give(kept_.back());
  }
  if (kept->planned_each_run) return nullptr;
  auto* scan = std::get_if<IndexScan>(&kept->path);
  if (!scan || kept->slots.empty()) return &kept->path;
  bool prefix_changed = false;
  for (const Slot& s : kept->slots) {
    std::optional<KeyBound> b = index_key_bound(*s.column, s.collation, s.op, *s.leaf);
    if (!b || b->op != s.converted) return nullptr;
    if (s.equality) {
      kept->equalities[s.at] = std::move(b->value);
      prefix_changed = true;
    } else {
      scan->bounds[s.at] = std::move(*b);
    }
  }
  if (prefix_changed) {
    scan->prefix.clear();
    for (const Value& v : kept->equalities) sql::encode_key_value(v, scan->prefix);
  }
  return give(*kept);
}

const AccessPath* RebindablePath::give(const Kept& kept) {
  expressed_.clear();
  covers_ = kept.covers_range;
  for (const Slot& s : kept.slots) {
    if (!s.conjunct) continue;
    const Value& v = kept.equalities[s.at];
    if (v.tag() == s.leaf->tag() && sql::values_equal(v, *s.leaf)) expressed_.push_back(s.conjunct);
  }
  return &kept.path;
}

}  // namespace viduvurar::plan
