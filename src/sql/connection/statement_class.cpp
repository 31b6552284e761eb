/*
 * Sorts parsed statements into classes by the position of their alternative in the Statement::Node
 * variant, and walks their expressions for the highest placeholder. Several tests compare that
 * position with literal bounds, so adding or moving a kind means rechecking each bound against the
 * order of kKindNames. A SELECT's position does not tell whether it writes, so its body and WITH
 * queries are examined.
 */
#include "sql/connection/statement_class.hpp"

#include <algorithm>

#include "sql/catalog/validation.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::connection {

namespace {

bool select_writes(const sql::SelectQuery& q) {
  for (const auto& cte : q.ctes)
    if (catalog::body_modifies_data(cte.body)) return true;
  return catalog::body_modifies_data(q.body);
}

// Indexed by variant position, from 0 for CREATE TABLE to 25 for EXPLAIN. The assertion below
// compares only the counts, so the order has to be kept in step by hand.
constexpr std::string_view kKindNames[] = {
    "CREATE TABLE",  "DROP TABLE",      "CREATE INDEX",       "DROP INDEX",
    "CREATE VIEW",   "DROP VIEW",       "CREATE MATERIALIZED VIEW", "REFRESH MATERIALIZED VIEW",
    "DROP MATERIALIZED VIEW", "REINDEX", "CREATE TRIGGER",    "DROP TRIGGER",
    "ALTER TABLE",   "INSERT",          "SELECT",             "UPDATE",
    "DELETE",        "TRUNCATE",        "BEGIN",              "COMMIT",
    "ROLLBACK",      "SAVEPOINT",       "RELEASE SAVEPOINT",  "ROLLBACK TO SAVEPOINT",
    "SET TIME ZONE", "EXPLAIN"};
static_assert(std::size(kKindNames) == std::variant_size_v<sql::Statement::Node>);

// Every node of the expression, nested queries included.
void count_params(const sql::Expr& e, std::uint64_t& max) {
  sql::walk_expr(e, [&](const sql::Expr& node) {
    if (const auto* p = node.as<sql::ex::Parameter>()) max = std::max(max, p->index);
  });
}

}  // namespace

const sql::Statement& effective_statement(const sql::Statement& s) {
  const sql::Statement* cur = &s;
  // Nested EXPLAIN ANALYZE is peeled layer by layer. A plain EXPLAIN ends the loop and is itself
  // the result.
  while (const auto* e = cur->as<sql::stmt::Explain>()) {
    if (!e->analyze) break;
    cur = e->inner.get();
  }
  return *cur;
}

bool is_catalog_kind(const sql::Statement& s) { return s.node.index() <= 12; }

bool statement_is_mutating(const sql::Statement& s) {
  const sql::Statement& eff = effective_statement(s);
  const std::size_t k = eff.node.index();
  // 0 to 12 are the catalog kinds, 13 is INSERT, and 15 to 17 are UPDATE, DELETE and TRUNCATE. 14,
  // SELECT, is left out because its content decides.
  if (k <= 13 || (k >= 15 && k <= 17)) return true;
  if (const auto* q = eff.as<sql::SelectQuery>()) return select_writes(*q);
  return false;
}

bool is_transaction_control(const sql::Statement& s) {
  const std::size_t k = s.node.index();
  return k >= 19 && k <= 23;
}

bool is_session_statement(const sql::Statement& s) {
  const std::size_t k = s.node.index();
  return k >= 18 && k <= 24;
}

bool passes_recovery_gate(const sql::Statement& s) {
  if (s.is<sql::DropTableStmt>() || s.is<sql::DropIndexStmt>() || s.is<sql::stmt::Commit>() ||
      s.is<sql::stmt::Rollback>() || s.is<sql::stmt::SetTimezone>())
    return true;
  if (const auto* a = s.as<sql::AlterTableStmt>()) return a->op.kind == sql::AlterTableOp::Kind::DropColumn;
  return false;
}

std::string_view statement_kind_name(const sql::Statement& s) { return kKindNames[s.node.index()]; }

std::uint64_t statement_param_count(const sql::Statement& s) {
  std::uint64_t max = 0;
  const auto visit = [&](const sql::Expr& e) { count_params(e, max); };
  // With or without ANALYZE, the inner statement's count is reported. The result is a maximum, not
  // a tally: placeholders 1 and 3 alone give 3.
  if (const auto* e = s.as<sql::stmt::Explain>()) return statement_param_count(*e->inner);
  if (const auto* q = s.as<sql::SelectQuery>()) {
    sql::walk_query_exprs(*q, visit);
  } else if (const auto* i = s.as<sql::InsertStmt>()) {
    sql::walk_body_exprs(sql::SelectBody{sql::Box<sql::InsertStmt>(*i)}, visit);
  } else if (const auto* u = s.as<sql::UpdateStmt>()) {
    sql::walk_body_exprs(sql::SelectBody{sql::Box<sql::UpdateStmt>(*u)}, visit);
  } else if (const auto* d = s.as<sql::DeleteStmt>()) {
    sql::walk_body_exprs(sql::SelectBody{sql::Box<sql::DeleteStmt>(*d)}, visit);
  }
  return max;
}

}  // namespace viduvurar::connection
