/*
 * Recognises how a subquery's block depends on the row around it, so that it can be run once for
 * many outer rows. It checks that the block has a simple shape, sorts its WHERE conjuncts into key
 * pairs, other correlated conditions and local ones, and can replace outer references with one
 * row's values. All of this rests on the same name rule: a reference goes to the outer table only
 * if the subquery's own table does not claim it.
 */
#include "sql/exec/select/correlation_analysis.hpp"

#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/walkers.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::ascii_iequals;

bool has_volatile(const sql::Expr& e) {
  std::optional<std::string> found;
  sql::find_volatile_call(e, found);
  return found.has_value();
}

bool plain_expr(const sql::Expr& e) { return !sql::contains_subquery(e) && !has_volatile(e); }

// The outer position a reference names, when it is an outer reference.
std::optional<std::uint32_t> outer_ref(const sql::Expr& e, const NamedColumns& outer, const NamedColumns& inner) {
  if (const auto* c = e.as<sql::ex::Column>()) {
    // The inner table hides the outer one: with id in both, a bare id is not an outer reference.
    if (inner.find(c->name)) return std::nullopt;
    return outer.find(c->name);
  }
  if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
    if (ascii_iequals(q->table, inner.qualifier) || !ascii_iequals(q->table, outer.qualifier)) return std::nullopt;
    return outer.find(q->column);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> inner_ref(const sql::Expr& e, const NamedColumns& inner) {
  if (const auto* c = e.as<sql::ex::Column>()) return inner.find(c->name);
  if (const auto* q = e.as<sql::ex::QualifiedColumn>())
    if (ascii_iequals(q->table, inner.qualifier)) return inner.find(q->column);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> NamedColumns::find(std::string_view name) const noexcept {
  // Case is ignored for ASCII letters, and the first of several equal names wins.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (ascii_iequals(columns[i].name, name)) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

SubquerySplit split_subquery_conjuncts(const sql::Expr& where) {
  std::vector<sql::Expr> plain, with;
  // a = 1 AND EXISTS (...) AND b < 2 splits into a = 1 AND b < 2 and the EXISTS; a = 1 OR EXISTS
  // (...) is a single conjunct and goes whole to the second half.
  for (const sql::Expr* c : plan::split_conjuncts(where)) (sql::contains_subquery(*c) ? with : plain).push_back(*c);
  return SubquerySplit{and_fold(std::move(plain)), and_fold(std::move(with))};
}

bool is_simple_subquery(const sql::SelectStmt& s) {
  if (!s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table || s.from.empty()) return false;
  if (!s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset) return false;
  // A volatile call may answer differently each time, so running the block once for all outer rows
  // could change the result.
  if (s.where_clause && !plain_expr(**s.where_clause)) return false;
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && !plain_expr(**item.expr)) return false;
  return true;
}

std::string inner_qualifier(const sql::SelectStmt& s) {
  return eval::to_ascii_lowercase(s.from_alias ? *s.from_alias : s.from);
}

bool reads_outer(const sql::Expr& e, const NamedColumns& outer, const NamedColumns& inner) {
  bool found = false;
  sql::walk_expr(
      e, [&](const sql::Expr& x) { found = found || outer_ref(x, outer, inner).has_value(); }, false);
  return found;
}

bool references_outer_columns(const sql::SelectStmt& s, const NamedColumns& outer, const NamedColumns& inner) {
  if (s.where_clause && reads_outer(**s.where_clause, outer, inner)) return true;
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && reads_outer(**item.expr, outer, inner)) return true;
  return false;
}

std::optional<CorrelationPair> match_correlation_pair(const sql::Expr& e, const NamedColumns& outer,
                                                      const NamedColumns& inner) {
  // Both operands must be bare or qualified columns; i.k + 0 = o.k is no pair and stays a
  // correlated condition.
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (!b || b->op != sql::BinOp::Eq) return std::nullopt;
  // outer = inner: the outer column's collation; inner = outer: the inner's.
  if (auto o = outer_ref(*b->left, outer, inner))
    if (auto i = inner_ref(*b->right, inner)) return CorrelationPair{*i, *o, outer.columns[*o].collation};
  if (auto i = inner_ref(*b->left, inner))
    if (auto o = outer_ref(*b->right, outer, inner)) return CorrelationPair{*i, *o, inner.columns[*i].collation};
  return std::nullopt;
}

CorrelationSplit split_correlation(const sql::SelectStmt& s, const NamedColumns& outer, const NamedColumns& inner) {
  CorrelationSplit out;
  if (!s.where_clause) return out;
  for (const sql::Expr* c : plan::split_conjuncts(**s.where_clause)) {
    // Pairs are tested first because they read the outer row too and would otherwise land among
    // the correlated conditions. i.k = o.k AND i.x < o.y AND i.z = 3 fills pairs, correlated and
    // local with one entry each.
    if (auto pair = match_correlation_pair(*c, outer, inner)) {
      out.pairs.push_back(*pair);
    } else if (reads_outer(*c, outer, inner)) {
      out.correlated.push_back(*c);
    } else {
      out.local.push_back(*c);
    }
  }
  return out;
}

std::optional<InColumn> resolve_in_column(const sql::SelectItem& item, const NamedColumns& inner) {
  if (item.kind != sql::SelectItem::Kind::Expr) return std::nullopt;
  const sql::Expr* e = &**item.expr;
  std::optional<sql::Collation> explicit_collation;
  while (const auto* c = e->as<sql::ex::Collate>()) {
    // The outermost COLLATE is met first and kept, so (x COLLATE NOCASE) COLLATE BINARY resolves
    // to BINARY.
    if (!explicit_collation) explicit_collation = c->collation;
    e = &*c->expr;
  }
  std::optional<std::uint32_t> at;
  if (const auto* c = e->as<sql::ex::Column>()) at = inner.find(c->name);
  if (const auto* q = e->as<sql::ex::QualifiedColumn>())
    if (ascii_iequals(q->table, inner.qualifier)) at = inner.find(q->column);
  if (!at) return std::nullopt;
  return InColumn{*at, explicit_collation ? *explicit_collation : inner.columns[*at].collation};
}

sql::Expr bind_outer_values(const sql::Expr& e, std::span<const sql::Value> outer_row, const NamedColumns& outer,
                            const NamedColumns& inner) {
  sql::Expr copy = e;
  // The walk replaces a leaf before reading its (now absent) operands.
  sql::walk_expr(
      copy,
      [&](const sql::Expr& x) {
        // `outer_row` must be laid out as outer.columns, since one position picks both the value
        // and its collation. With 7 in the row's o.id, i.k = o.id becomes i.k = 7, where the 7
        // keeps the collation of o.id.
        if (auto p = outer_ref(x, outer, inner))
          const_cast<sql::Expr&>(x) = sql::Expr{sql::ex::BoundColumn{outer_row[*p], outer.columns[*p].collation}};
      },
      false);
  return copy;
}

}  // namespace viduvurar::exec
