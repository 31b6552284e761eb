// Translation of queries: WITH, set operations, ORDER BY, LIMIT and OFFSET,
// SELECT blocks with their FROM items and joins.
#pragma once

#include <vector>

#include "sql/translate/translate_expr.hpp"

namespace viduvurar::sql {

Result<SelectQuery, SqlError> translate_select_query(const parser::Query& q);
// The WITH items and the RECURSIVE flag.
Result<std::pair<std::vector<CteDefinition>, bool>, SqlError> translate_with(const parser::With& w);
// The body with ORDER BY, LIMIT and OFFSET attached; the WITH clause is not looked at.
Result<SelectBody, SqlError> translate_query(const parser::Query& q);
Result<void, SqlError> check_query_unsupported(const parser::Query& q);
Result<SelectBody, SqlError> translate_set_expr(const parser::SetExpr& s);
Result<std::vector<OrderByItem>, SqlError> resolve_order_by_aliases(std::vector<OrderByItem> items,
                                                                    const std::vector<SelectItem>& columns);
// A subquery inside an expression: one SELECT block.
Result<SelectStmt, SqlError> translate_subquery(const parser::Query& q);

// One FROM relation.
struct FromItem {
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::vector<Expr>> args;
  std::optional<DerivedTable> subquery;
  std::optional<JsonTableSpec> json_table;
};

// One SELECT block, built into `out` (a default SelectStmt): the caller boxes
// the block first, so the block is never moved.
Result<void, SqlError> translate_select_into(const parser::Select& s, SelectStmt& out);
Result<SelectItem, SqlError> translate_select_item(const parser::SelectItem& item);
Result<void, SqlError> check_wildcard_options(const std::vector<parser::WildcardOption>& options);
Result<FromItem, SqlError> translate_from_item(const parser::TableFactor& f);
Result<JoinClause, SqlError> translate_join(const parser::Join& j);

}  // namespace viduvurar::sql
