// Read-only questions about expressions: subqueries, aggregates, volatile or
// session-time-zone-dependent calls, result types, and the walk over every
// expression of a query.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sql/translate/translate_expr.hpp"

namespace viduvurar::sql {

// Visits every expression slot of a query or data-modifying statement.
using ExprVisitor = std::function<void(const Expr&)>;
void walk_query_exprs(const SelectQuery& q, const ExprVisitor& visit);
void walk_body_exprs(const SelectBody& b, const ExprVisitor& visit);
void walk_select_exprs(const SelectStmt& s, const ExprVisitor& visit);
// Pre-order traversal of one expression; nested queries through
// walk_query_exprs, or not entered at all when `enter_queries` is false.
void walk_expr(const Expr& e, const ExprVisitor& visit, bool enter_queries = true);

void contains_subquery(const Expr& e, bool& found);
bool contains_subquery(const Expr& e);

// The first non-deterministic construct met: a volatile function's name as
// stored, or the session-time-zone mark.
struct Nondeterminism {
  bool tz_dependent = false;
  std::string function;
};
void find_nondeterminism(const Expr& e, std::optional<Nondeterminism>& slot);
Result<void, SqlError> check_deterministic(const Expr& e, std::string_view context);
Result<void, SqlError> reject_window_or_aggregate(const parser::Expr& e, std::string_view clause);

// The data type an expression is known to yield, or none.
std::optional<DataType> expr_result_type(const Expr& e);
std::optional<std::string> text_literal_of(const Expr& e);
bool is_tz_dependent_path_literal(const Expr* e);
bool is_tz_dependent_json_call(std::string_view upper_name, const std::vector<Expr>& args);
bool is_aggregate_call(std::string_view name, size_t nargs);
bool expr_contains_aggregate(const Expr& e, bool count_window_calls);

// Whether evaluating an SQL/JSON path text would use the session time zone.
// The path language installs the real test; until then every path that
// mentions a datetime item counts as dependent, and so does one that names
// nothing but whitespace.
using PathTzTest = bool (*)(std::string_view path_text);
void set_path_tz_test(PathTzTest test);

}  // namespace viduvurar::sql
