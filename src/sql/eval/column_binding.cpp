#include "sql/eval/column_binding.hpp"

#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::eval {

bool is_statement_qualifier(std::string_view table) {
  return sql::ascii_iequals(table, "excluded") || sql::ascii_iequals(table, "new") ||
         sql::ascii_iequals(table, "old");
}

sql::Expr bind_column_positions(const sql::Expr& e, const ColumnScope& scope) {
  sql::Expr bound = e;
  // The copy is ours: the pre-order walk hands out const references into it,
  // and a replaced node (a leaf) has no operands left to visit.
  sql::walk_expr(
      bound,
      [&](const sql::Expr& x) {
        std::optional<std::uint32_t> position;
        if (const auto* c = x.as<sql::ex::Column>()) {
          auto p = resolve_column(scope, c->name);
          if (p.ok()) position = *p;
        } else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) {
          if (is_statement_qualifier(q->table)) return;
          auto p = resolve_qualified_column(scope, q->table, q->column);
          if (p.ok()) position = *p;
        }
        if (!position) return;
        const_cast<sql::Expr&>(x).node = sql::ex::InputRef{*position, scope.collation_at(*position)};
      },
      /*enter_queries=*/false);
  return bound;
}

}  // namespace viduvurar::eval
