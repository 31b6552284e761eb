/*
 * Pairs two node tests with four kinds of root (an expression, a SELECT, a query body, a
 * statement) to give eight flag-setting walks. deep turns a test into a visitor that descends from
 * the expression slot it receives; for the larger roots the sql walk functions supply the slots.
 * and_fold stands apart and joins conjuncts into one expression.
 */
#include "sql/exec/join/walkers.hpp"

#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

using sql::Expr;

namespace {

void volatile_test(const Expr& e, bool& flag) {
  const auto* f = e.as<sql::ex::Function>();
  if (!f) return;
  std::string upper(f->name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (sql::is_volatile_call(upper, f->args)) flag = true;
}

void subquery_branch_test(const Expr& e, bool& flag) {
  // The node kind is tested first, so the subtree search runs only at CASE and COALESCE nodes.
  if ((e.is<sql::ex::Case>() || e.is<sql::ex::Coalesce>()) && sql::contains_subquery(e)) flag = true;
}

template <void (*Test)(const Expr&, bool&)>
sql::ExprVisitor deep(bool& flag) {
  // Both lambdas hold the caller's flag by reference, so the visitor must not outlive it.
  return [&flag](const Expr& slot) { sql::walk_expr(slot, [&flag](const Expr& x) { Test(x, flag); }); };
}

}  // namespace

void expr_has_volatile_call(const Expr& e, bool& flag) { deep<volatile_test>(flag)(e); }
void select_has_volatile_call(const sql::SelectStmt& s, bool& flag) {
  sql::walk_select_exprs(s, deep<volatile_test>(flag));
}
void body_has_volatile_call(const sql::SelectBody& b, bool& flag) { sql::walk_body_exprs(b, deep<volatile_test>(flag)); }
void statement_has_volatile_call(const sql::Statement& s, bool& flag) {
  sql::walk_statement_exprs(s, deep<volatile_test>(flag));
}

void walk_expr_flag(const Expr& e, bool& flag) { deep<subquery_branch_test>(flag)(e); }
void walk_select_flag(const sql::SelectStmt& s, bool& flag) {
  sql::walk_select_exprs(s, deep<subquery_branch_test>(flag));
}
void walk_body_flag(const sql::SelectBody& b, bool& flag) {
  sql::walk_body_exprs(b, deep<subquery_branch_test>(flag));
}
void walk_statement_flag(const sql::Statement& s, bool& flag) {
  sql::walk_statement_exprs(s, deep<subquery_branch_test>(flag));
}

std::optional<Expr> and_fold(std::vector<Expr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  Expr acc = std::move(conjuncts[0]);
  // Element 0 already seeds acc, so a single conjunct comes back unchanged, without an AND.
  for (std::size_t i = 1; i < conjuncts.size(); ++i)
    acc = sql::make_binary(std::move(acc), sql::BinOp::And, std::move(conjuncts[i]));
  return acc;
}

}  // namespace viduvurar::exec
