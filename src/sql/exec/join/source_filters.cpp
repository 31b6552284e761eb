#include "sql/exec/join/source_filters.hpp"

#include <algorithm>

#include "sql/encoding/decode.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

std::vector<bool> nullable_sources(std::span<const sql::JoinClause> joins) {
  std::vector<bool> nullable(joins.size() + 1, false);
  for (std::size_t j = 0; j < joins.size(); ++j) {
    const sql::JoinType kind = joins[j].join_type;
    if (kind == sql::JoinType::Left || kind == sql::JoinType::FullOuter) nullable[j + 1] = true;
    if (kind == sql::JoinType::Right || kind == sql::JoinType::FullOuter)
      for (std::size_t s = 0; s <= j; ++s) nullable[s] = true;
  }
  return nullable;
}

// The source that owns layout position `p`.
std::size_t owner_of(std::span<const std::size_t> starts, std::size_t p) {
  std::size_t s = 0;
  while (s + 1 < starts.size() && starts[s + 1] <= p) ++s;
  return s;
}

// The one source a conjunct reads, with its qualifiers dropped and checked
// to be safe to evaluate inside a scan; none otherwise.
std::optional<std::size_t> conjunct_owner(const sql::Expr& conjunct, const OutputColumns& layout,
                                          std::span<const std::size_t> starts) {
  if (expr_has_ambiguous_column(conjunct, layout)) return std::nullopt;
  std::optional<std::size_t> owner;
  bool ok = true;
  sql::Expr columnless = conjunct;
  sql::walk_expr(
      columnless,
      [&](const sql::Expr& x) {
        if (!ok || !(x.is<sql::ex::Column>() || x.is<sql::ex::QualifiedColumn>())) return;
        std::vector<bool> marked(layout.size(), false);
        sql::collect_column_refs(x, layout, marked);
        std::optional<std::size_t> position;
        for (std::size_t p = 0; p < marked.size(); ++p) {
          if (!marked[p]) continue;
          if (position) ok = false;
          position = p;
        }
        if (!position) ok = false;
        if (!ok) return;
        const std::size_t s = owner_of(starts, *position);
        if (owner && *owner != s) ok = false;
        owner = s;
        // A leaf: replacing it leaves nothing below to visit.
        const_cast<sql::Expr&>(x).node = sql::ex::Literal{sql::Value::null()};
      },
      /*enter_queries=*/false);
  if (!ok || !owner || !plan::is_pushdown_safe(columnless)) return std::nullopt;
  return owner;
}

// Whether a column reference names exactly one layout entry.
bool resolves_once(const sql::Expr& column, const OutputColumns& layout) {
  std::vector<bool> marked(layout.size(), false);
  sql::collect_column_refs(column, layout, marked);
  return std::count(marked.begin(), marked.end(), true) == 1;
}

// A value read without any computation: a column the layout resolves, a
// literal or a parameter.
bool is_plain_operand(const sql::Expr& e, const OutputColumns& layout) {
  if (e.is<sql::ex::Column>() || e.is<sql::ex::QualifiedColumn>()) return resolves_once(e, layout);
  return e.is<sql::ex::Literal>() || e.is<sql::ex::Parameter>();
}

// Whether evaluating `e` on any joined row gives TRUE, FALSE or NULL and
// never an error: comparisons, IS [NOT] NULL and IS [NOT] DISTINCT FROM of
// plain operands, combined by AND, OR and NOT, and BOOLEAN or NULL
// literals. Anything else (arithmetic, casts, calls ...) may fail on some
// row's values.
bool never_fails(const sql::Expr& e, const OutputColumns& layout) {
  if (const auto* lit = e.as<sql::ex::Literal>())
    return lit->value.is_null() || lit->value.is(sql::ValueTag::Boolean);
  if (const auto* n = e.as<sql::ex::IsNull>()) return is_plain_operand(*n->expr, layout);
  if (const auto* n = e.as<sql::ex::IsNotNull>()) return is_plain_operand(*n->expr, layout);
  if (const auto* d = e.as<sql::ex::IsDistinctFrom>())
    return is_plain_operand(*d->left, layout) && is_plain_operand(*d->right, layout);
  if (const auto* u = e.as<sql::ex::UnaryOp>())
    return u->op == sql::UnaryOpKind::Not && never_fails(*u->expr, layout);
  if (const auto* b = e.as<sql::ex::BinaryOp>()) {
    if (b->op == sql::BinOp::And || b->op == sql::BinOp::Or)
      return never_fails(*b->left, layout) && never_fails(*b->right, layout);
    return eval::is_comparison(b->op) && is_plain_operand(*b->left, layout) && is_plain_operand(*b->right, layout);
  }
  return false;
}

// Whether neither an ON condition nor the WHERE clause can fail on a row:
// only then may rows of a joined table be left out early, since any row
// left out could otherwise have been the one whose error the statement
// reports (the evaluator computes every conjunct, FALSE ones included).
bool block_never_fails(const sql::SelectStmt& block, const OutputColumns& layout) {
  for (const sql::JoinClause& j : block.joins)
    if (j.on_clause && !never_fails(**j.on_clause, layout)) return false;
  return !block.where_clause || never_fails(**block.where_clause, layout);
}

}  // namespace

sql::Expr without_qualifiers(const sql::Expr& conjunct) {
  sql::Expr out = conjunct;
  sql::walk_expr(
      out,
      [](const sql::Expr& x) {
        if (const auto* q = x.as<sql::ex::QualifiedColumn>())
          const_cast<sql::Expr&>(x).node = sql::ex::Column{q->column};
      },
      /*enter_queries=*/false);
  return out;
}

std::vector<std::optional<sql::Expr>> source_filters(const sql::SelectStmt& block,
                                                     std::span<const JoinSource> sources) {
  std::vector<std::optional<sql::Expr>> out(sources.size());
  if (!block.where_clause || sources.size() != block.joins.size() + 1) return out;
  const std::vector<bool> nullable = nullable_sources(block.joins);
  const OutputColumns layout = concat_source_columns(sources);
  std::vector<std::size_t> starts;
  std::size_t start = 0;
  for (const JoinSource& s : sources) {
    starts.push_back(start);
    start += s.table->columns.size();
  }
  const bool joined_tables_filtered = block_never_fails(block, layout);
  for (const sql::Expr* conjunct : plan::split_conjuncts(**block.where_clause)) {
    const std::optional<std::size_t> owner = conjunct_owner(*conjunct, layout, starts);
    if (!owner || nullable[*owner] || (*owner > 0 && !joined_tables_filtered)) continue;
    sql::Expr pushed = without_qualifiers(*conjunct);
    std::optional<sql::Expr>& slot = out[*owner];
    slot = slot ? sql::make_binary(std::move(*slot), sql::BinOp::And, std::move(pushed)) : std::move(pushed);
  }
  return out;
}

}  // namespace viduvurar::exec
