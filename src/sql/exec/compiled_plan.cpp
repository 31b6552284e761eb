/*
 * Answers two yes-or-no questions by walking expression trees: whether one expression depends on
 * nothing but its inputs, and whether anything stored in a catalog rules out compiled plans. Both
 * test for subqueries before they walk an expression's nodes. Neither keeps state or changes the
 * tree or the catalog, so they can be called in any order.
 */
#include "sql/exec/compiled_plan.hpp"

#include "sql/plan/pushdown.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

bool holds_parameter_or_subquery(const sql::Expr& e) {
  if (sql::contains_subquery(e)) return true;
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& node) { found = found || node.is<sql::ex::Parameter>(); }, false);
  return found;
}

}  // namespace

bool expr_is_context_free(const sql::Expr& e) {
  if (sql::contains_subquery(e)) return false;
  bool free = true;
  sql::walk_expr(
      e,
      [&](const sql::Expr& node) {
        // The walk goes on after a disqualifying node, and the branches below assign the flag
        // outright. Without this test a harmless function visited later would set it back to true.
        if (!free) return;
        if (node.is<sql::ex::WindowFunction>() || node.is<sql::ex::Quantified>()) {
          free = false;
        } else if (const auto* f = node.as<sql::ex::Function>()) {
          std::string upper = f->name;
          // Works on a copy, so the tree keeps the name's spelling, and changes ASCII letters
          // only, whatever the locale.
          for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          free = plan::function_is_pushdown_safe(upper, f->args);
        } else if (const auto* b = node.as<sql::ex::BinaryOp>()) {
          free = !plan::path_test_reads_session_zone(*b);
        }
      },
      false);
  return free;
}

bool catalog_blocks_compiled_plans(const catalog::Catalog& catalog) {
  // One enabled trigger on any table answers for the whole catalog; disabled ones do not count.
  for (const auto& [table, list] : catalog.triggers)
    for (const catalog::TriggerDefinition& t : list)
      if (t.enabled) return true;
  for (const auto& [name, t] : catalog.tables) {
    for (const sql::ColumnDef& c : t.columns) {
      if (c.default_expr && holds_parameter_or_subquery(*c.default_expr)) return true;
      if (c.check_expr && holds_parameter_or_subquery(*c.check_expr)) return true;
      if (c.generated_expr && holds_parameter_or_subquery(*c.generated_expr)) return true;
    }
    for (const sql::CheckConstraint& ck : t.checks)
      if (holds_parameter_or_subquery(ck.expr)) return true;
    for (const sql::IndexSchema& ix : t.indexes) {
      if (ix.predicate && holds_parameter_or_subquery(*ix.predicate)) return true;
      for (const sql::IndexKeyPart& part : ix.key_parts)
        if (part.expr && holds_parameter_or_subquery(*part.expr)) return true;
    }
  }
  return false;
}

}  // namespace viduvurar::exec
