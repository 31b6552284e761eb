#include "sql/plan/conjuncts.hpp"

#include "sql/catalog/table_definition.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/plan/pushdown.hpp"

namespace viduvurar::plan {

namespace {

void split_into(const sql::Expr& e, std::vector<const sql::Expr*>& out) {
  if (const auto* b = e.as<sql::ex::BinaryOp>(); b && b->op == BinOp::And) {
    split_into(*b->left, out);
    split_into(*b->right, out);
    return;
  }
  out.push_back(&e);
}

bool is_candidate_op(BinOp op) noexcept {
  return op == BinOp::Eq || op == BinOp::Lt || op == BinOp::Gt || op == BinOp::LtEq || op == BinOp::GtEq;
}

bool is_column_reference(const sql::Expr& e) {
  return e.is<sql::ex::Column>() || e.is<sql::ex::QualifiedColumn>();
}

}  // namespace

std::vector<const sql::Expr*> split_conjuncts(const sql::Expr& e) {
  std::vector<const sql::Expr*> out;
  split_into(e, out);
  return out;
}

std::optional<std::uint16_t> column_reference(const sql::Expr& e, const sql::TableSchema& table) {
  const std::string* name = nullptr;
  if (const auto* c = e.as<sql::ex::Column>())
    name = &c->name;
  else if (const auto* q = e.as<sql::ex::QualifiedColumn>())
    name = &q->column;
  else
    return std::nullopt;
  const sql::ColumnDef* col = catalog::find_column(table.columns, *name);
  if (!col) return std::nullopt;
  return col->position;
}

std::optional<KeyCandidate> classify_conjunct(const sql::Expr& conjunct, const sql::TableSchema& table,
                                              std::span<const Value> params) {
  const auto* b = conjunct.as<sql::ex::BinaryOp>();
  if (!b || !is_candidate_op(b->op)) return std::nullopt;
  if (is_column_reference(*b->left)) {
    if (const auto col = column_reference(*b->left, table))
      if (auto v = compared_value(*b->right, false, table.columns[*col].collation, params))
        return KeyCandidate{std::move(*v), *col, b->op};
  }
  if (is_column_reference(*b->right)) {
    if (const auto col = column_reference(*b->right, table))
      if (auto v = compared_value(*b->left, true, table.columns[*col].collation, params))
        return KeyCandidate{std::move(*v), *col, mirror_comparison(b->op)};
  }
  return std::nullopt;
}

std::vector<std::optional<KeyCandidate>> classify_conjuncts(const std::vector<const sql::Expr*>& conjuncts,
                                                            const sql::TableSchema& table,
                                                            std::span<const Value> params) {
  std::vector<std::optional<KeyCandidate>> out;
  out.reserve(conjuncts.size());
  for (const sql::Expr* c : conjuncts) out.push_back(classify_conjunct(*c, table, params));
  return out;
}

bool computed_constant(const sql::Expr& e) {
  if (!e.is<sql::ex::Function>() && !e.is<sql::ex::Cast>() && !e.is<sql::ex::BinaryOp>() && !e.is<sql::ex::UnaryOp>() &&
      !e.is<sql::ex::Case>() && !e.is<sql::ex::Coalesce>())
    return false;
  // A COLLATE inside decides the comparison's collation, which the bare
  // value would lose: a key under another collation cannot answer it.
  return is_pushdown_safe(e) && !eval::expr_collation(e);
}

namespace {

// The value of a computed_constant side (see constant_value_of).
std::optional<Value> computed_value_of(const sql::Expr& e, bool position_text,
                                       std::span<const Value> params) {
  // Bound outer values at any depth are constants here, so a correlated
  // subquery's key computed from its outer row (CASE over outer columns,
  // COALESCE, arithmetic) is read per outer row by key. An error computing
  // it gives nothing: the general scan then evaluates the comparison on
  // each row it meets, and raises the error only when a row exists.
  auto v = eval::eval_with_fresh_context(e, params, nullptr);
  if (!v) return std::nullopt;
  // A TEXT cast from a bound value keeps that value's collation in the
  // comparison, as the bare value does: left out like it.
  if (!position_text && sql::is_byte_tag(v->tag()) && eval::carries_position_collation(e)) return std::nullopt;
  return std::move(*v);
}

// constant_value, or with `position_text` also the TEXT and BLOB values
// that carry a bound value's collation (the caller has checked that
// collation).
std::optional<Value> constant_value_of(const sql::Expr& e, bool position_text,
                                       std::span<const Value> params) {
  if (const auto* lit = e.as<sql::ex::Literal>()) return lit->value;
  // An outer row's value bound into a correlated subquery; TEXT stays out
  // unless the caller knows the comparison's collation is the key's.
  if (const auto* b = e.as<sql::ex::BoundColumn>(); b && (position_text || !sql::is_byte_tag(b->value.tag())))
    return b->value;
  if (const auto* p = e.as<sql::ex::Parameter>()) {
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  if (computed_constant(e)) return computed_value_of(e, position_text, params);
  return std::nullopt;
}

// Whether a TEXT or BLOB value of `side` may bound a key under `column`:
// it carries a bound value's collation and that collation is the key's.
bool position_text_is_key(const sql::Expr& side, bool side_left, sql::Collation column) {
  return eval::carries_position_collation(side) && position_collation_is_key(side, side_left, column);
}

}  // namespace

std::optional<Value> constant_value(const sql::Expr& e, std::span<const Value> params) {
  return constant_value_of(e, false, params);
}

bool position_collation_is_key(const sql::Expr& side, bool side_left, sql::Collation column) {
  // Neither operand holds a COLLATE (computed_constant refuses one; the
  // other is a bare column), so comparison_collation resolves the left
  // operand's own collation first: the column's when it is the left one.
  if (!side_left) return true;
  eval::OptCollation c = eval::resolve_expr_collation(side, eval::empty_column_scope());
  if (!c) c = column;
  return eval::effective_collation(c) == eval::effective_collation(column);
}

std::optional<Value> compared_value(const sql::Expr& side, bool side_left, sql::Collation column,
                                    std::span<const Value> params) {
  return constant_value_of(side, position_text_is_key(side, side_left, column), params);
}

std::optional<Value> compared_computed_value(const sql::Expr& side, bool side_left, sql::Collation column,
                                             std::span<const Value> params) {
  return computed_value_of(side, position_text_is_key(side, side_left, column), params);
}

void collect_between_bounds(const sql::Expr& e, const sql::TableSchema& table, std::span<const Value> params,
                            std::vector<KeyCandidate>& out) {
  const sql::Expr* cur = &e;
  for (;;) {
    if (const auto* b = cur->as<sql::ex::BinaryOp>()) {
      if (b->op != BinOp::And) return;
      collect_between_bounds(*b->left, table, params, out);
      cur = &*b->right;
      continue;
    }
    break;
  }
  const auto* bt = cur->as<sql::ex::Between>();
  if (!bt || bt->negated) return;
  const auto col = column_reference(*bt->expr, table);
  if (!col) return;
  auto low = constant_value(*bt->low, params);
  if (!low) return;
  auto high = constant_value(*bt->high, params);
  if (!high) return;
  out.push_back(KeyCandidate{std::move(*low), *col, BinOp::GtEq});
  out.push_back(KeyCandidate{std::move(*high), *col, BinOp::LtEq});
}

void append_index_between_bounds(const sql::Expr& where, const sql::TableSchema& table,
                                 std::span<const Value> params,
                                 std::vector<std::optional<KeyCandidate>>& candidates) {
  // A BETWEEN along the AND chain bounds an index column as its two
  // comparisons would.
  std::vector<KeyCandidate> between;
  if (!table.indexes.empty()) collect_between_bounds(where, table, params, between);
  for (KeyCandidate& c : between) candidates.push_back(std::move(c));
}

}  // namespace viduvurar::plan
