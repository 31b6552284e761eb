/*
 * Finds stored expressions whose result can change with the session time zone by testing the nodes
 * of each expression tree one at a time. Function calls and four JSON path operators can qualify;
 * other nodes do not. The catalog scan applies this test to generated columns, index key
 * expressions and partial-index predicates, and names the first match.
 */
#include "sql/connection/session_zone_guard.hpp"

#include "fmt/format.h"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::connection {

namespace {

// An undetermined type counts as JSON, so doubt leans towards reporting a dependency.
bool json_or_unknown(const sql::Expr& e) {
  const auto t = sql::expr_result_type(e);
  return !t || t->tag == sql::ValueTag::Json || t->tag == sql::ValueTag::Jsonb;
}

bool text_or_unknown(const sql::Expr& e) {
  const auto t = sql::expr_result_type(e);
  return !t || t->tag == sql::ValueTag::Text;
}

bool node_depends_on_zone(const sql::Expr& e) {
  if (const auto* f = e.as<sql::ex::Function>()) return sql::is_tz_dependent_json_call(f->name, f->args);
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (b == nullptr) return false;
  switch (b->op) {
    // The Tz forms count whatever their operands are.
    case sql::BinOp::JsonPathExistsTz:
    case sql::BinOp::JsonPathMatchTz: return true;
    case sql::BinOp::JsonPathExists: return sql::is_tz_dependent_path_literal(b->right.get());
    // Needs all three tests to hold: a left operand known to be text, for example, rules the node
    // out whatever the path literal says.
    case sql::BinOp::JsonPathMatch:
      return json_or_unknown(*b->left) && text_or_unknown(*b->right) &&
             sql::is_tz_dependent_path_literal(b->right.get());
    default: return false;
  }
}

}  // namespace

bool statement_depends_on_session_zone(const sql::Expr& e) {
  bool found = false;
  // The walk still visits the remaining nodes after a match; `found` only spares them the test.
  sql::walk_expr(e, [&](const sql::Expr& node) {
    if (!found && node_depends_on_zone(node)) found = true;
  });
  return found;
}

// Within a table, columns come before indexes, and an index's key parts before its predicate, so a
// table with both a dependent column and a dependent index reports the column.
std::optional<std::string> first_zone_dependent_definition(const catalog::Catalog& catalog) {
  for (const auto& [name, table] : catalog.tables) {
    for (const auto& column : table.columns)
      if (column.generated_expr && statement_depends_on_session_zone(*column.generated_expr))
        return fmt::format("generated column \"{}.{}\"", table.name, column.name);
    for (const auto& index : table.indexes) {
      for (const auto& part : index.key_parts)
        if (part.expr && statement_depends_on_session_zone(*part.expr))
          return fmt::format("expression key of index \"{}\" on table \"{}\"", index.name, table.name);
      if (index.predicate && statement_depends_on_session_zone(*index.predicate))
        return fmt::format("predicate of partial index \"{}\" on table \"{}\"", index.name, table.name);
    }
  }
  return std::nullopt;
}

}  // namespace viduvurar::connection
