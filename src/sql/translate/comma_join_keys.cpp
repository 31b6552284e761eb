#include "sql/translate/comma_join_keys.hpp"

#include <optional>
#include <string>
#include <vector>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace {

// The FROM item a canonical qualifier names: its position (0 the FROM item,
// i + 1 the item of joins[i]), none when no item or more than one has it.
std::optional<std::size_t> item_of(const std::vector<std::string>& keys, const std::string& qualifier) {
  std::optional<std::size_t> hit;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != qualifier) continue;
    if (hit) return std::nullopt;
    hit = i;
  }
  return hit;
}

void conjuncts_of(const Expr& e, std::vector<const Expr*>& out) {
  if (const auto* b = e.as<ex::BinaryOp>(); b && b->op == BinOp::And) {
    conjuncts_of(*b->left, out);
    conjuncts_of(*b->right, out);
    return;
  }
  out.push_back(&e);
}

// Whether join `j` may take key pairs: written without a condition, not
// LATERAL, and followed by no RIGHT or FULL join.
bool takes_pairs(const SelectStmt& s, std::size_t j) {
  const JoinClause& join = s.joins[j];
  if (join.join_type != JoinType::Cross || join.on_clause) return false;
  if (join.subquery && (*join.subquery)->lateral) return false;
  for (std::size_t k = j + 1; k < s.joins.size(); ++k)
    if (s.joins[k].join_type == JoinType::Right || s.joins[k].join_type == JoinType::FullOuter) return false;
  return true;
}

// Whether `e` computes a value from the columns of one FROM item alone:
// its qualified columns (at least one), literals and parameters under the
// arithmetic and concatenation operators, unary minus and casts, which are
// deterministic and read nothing else. `item` receives that item.
bool computes_from_one_item(const Expr& e, const std::vector<std::string>& keys, std::optional<std::size_t>& item) {
  if (const auto* q = e.as<ex::QualifiedColumn>()) {
    const std::optional<std::size_t> at = item_of(keys, q->table);
    if (!at || (item && *item != *at)) return false;
    item = at;
    return true;
  }
  if (e.as<ex::Literal>() || e.as<ex::Parameter>()) return true;
  if (const auto* b = e.as<ex::BinaryOp>()) {
    switch (b->op) {
      case BinOp::Add:
      case BinOp::Sub:
      case BinOp::Mul:
      case BinOp::Div:
      case BinOp::Mod:
      case BinOp::Concat:
        return computes_from_one_item(*b->left, keys, item) && computes_from_one_item(*b->right, keys, item);
      default: return false;
    }
  }
  if (const auto* u = e.as<ex::UnaryOp>()) return u->op == UnaryOpKind::Neg && computes_from_one_item(*u->expr, keys, item);
  if (const auto* c = e.as<ex::Cast>()) return computes_from_one_item(*c->expr, keys, item);
  return false;
}

}  // namespace

void adopt_comma_join_keys(SelectStmt& s) {
  if (!s.where_clause || s.joins.empty() || s.from.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(s.joins.size() + 1);
  keys.push_back(ascii_lower(s.from_alias ? *s.from_alias : s.from));
  for (const JoinClause& j : s.joins) keys.push_back(ascii_lower(j.table.alias ? *j.table.alias : j.table.name));

  std::vector<const Expr*> conjuncts;
  conjuncts_of(**s.where_clause, conjuncts);
  // Per conjunct: the join it moves into, and whether it is computed.
  struct Placement {
    std::optional<std::size_t> join;
    bool computed = false;
  };
  std::vector<Placement> placed(conjuncts.size());
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    const auto* eq = conjuncts[i]->as<ex::BinaryOp>();
    if (!eq || eq->op != BinOp::Eq) continue;
    std::optional<std::size_t> li, ri;
    if (!computes_from_one_item(*eq->left, keys, li) || !computes_from_one_item(*eq->right, keys, ri) || *li == *ri)
      continue;
    const std::size_t join = std::max(*li, *ri) - 1;
    if (!takes_pairs(s, join)) continue;
    placed[i].join = join;
    placed[i].computed = !eq->left->as<ex::QualifiedColumn>() || !eq->right->as<ex::QualifiedColumn>();
  }
  // A computed equality may fail where two columns cannot, so it moves only
  // when that keeps the first error the WHERE clause would raise: every
  // conjunct moves, and the computed ones all into one join, whose pairs
  // then evaluate them in the order the rows of the product would.
  std::optional<std::size_t> computed_join;
  bool computed_move = true;
  for (const Placement& p : placed) {
    if (!p.join) {
      computed_move = false;
    } else if (p.computed) {
      if (computed_join && *computed_join != *p.join) computed_move = false;
      computed_join = p.join;
    }
  }
  std::vector<std::vector<const Expr*>> adopted(s.joins.size());
  std::vector<const Expr*> kept;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    if (placed[i].join && (!placed[i].computed || computed_move))
      adopted[*placed[i].join].push_back(conjuncts[i]);
    else
      kept.push_back(conjuncts[i]);
  }
  if (kept.size() == conjuncts.size()) return;
  auto and_of = [](const std::vector<const Expr*>& terms) {
    Expr out = *terms[0];
    for (std::size_t k = 1; k < terms.size(); ++k)
      out = Expr{ex::BinaryOp{Box<Expr>(std::move(out)), BinOp::And, Box<Expr>(*terms[k])}};
    return out;
  };
  for (std::size_t j = 0; j < adopted.size(); ++j) {
    if (adopted[j].empty()) continue;
    s.joins[j].on_clause = Box<Expr>(and_of(adopted[j]));
    s.joins[j].join_type = JoinType::Inner;
  }
  if (kept.empty())
    s.where_clause.reset();
  else
    s.where_clause = Box<Expr>(and_of(kept));
}

}  // namespace viduvurar::sql
