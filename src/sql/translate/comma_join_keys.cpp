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

}  // namespace

void adopt_comma_join_keys(SelectStmt& s) {
  if (!s.where_clause || s.joins.empty() || s.from.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(s.joins.size() + 1);
  keys.push_back(ascii_lower(s.from_alias ? *s.from_alias : s.from));
  for (const JoinClause& j : s.joins) keys.push_back(ascii_lower(j.table.alias ? *j.table.alias : j.table.name));

  std::vector<const Expr*> conjuncts;
  conjuncts_of(**s.where_clause, conjuncts);
  std::vector<std::vector<const Expr*>> adopted(s.joins.size());
  std::vector<const Expr*> kept;
  for (const Expr* c : conjuncts) {
    kept.push_back(c);
    const auto* eq = c->as<ex::BinaryOp>();
    if (!eq || eq->op != BinOp::Eq) continue;
    const auto* l = eq->left->as<ex::QualifiedColumn>();
    const auto* r = eq->right->as<ex::QualifiedColumn>();
    if (!l || !r) continue;
    const auto li = item_of(keys, l->table);
    const auto ri = item_of(keys, r->table);
    if (!li || !ri || *li == *ri) continue;
    const std::size_t join = std::max(*li, *ri) - 1;
    if (!takes_pairs(s, join)) continue;
    adopted[join].push_back(c);
    kept.pop_back();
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
