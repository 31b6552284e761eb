// Read-only questions about expressions: subqueries, aggregates, volatile or
// session-time-zone-dependent calls and result types (the walk over every
// expression of a query is sql/tree/walk.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/translate/translate_expr.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::sql {

void contains_subquery(const Expr& e, bool& found);
bool contains_subquery(const Expr& e);

// Whether evaluating an SQL/JSON path text would use the session time zone.
// The questions below take the test as an argument. The default,
// path_may_depend_on_tz, is the conservative stand-in until the path language
// answers exactly: a path that mentions a datetime item counts as dependent,
// and so does one that holds nothing but whitespace.
using PathTzTest = bool (*)(std::string_view path_text);
bool path_may_depend_on_tz(std::string_view path_text);

// The first non-deterministic construct met: a volatile function's name as
// stored, or the session-time-zone mark.
struct Nondeterminism {
  bool tz_dependent = false;
  std::string function;
};
void find_nondeterminism(const Expr& e, std::optional<Nondeterminism>& slot,
                         PathTzTest path_tz = &path_may_depend_on_tz);
Result<void, SqlError> check_deterministic(const Expr& e, std::string_view context,
                                           PathTzTest path_tz = &path_may_depend_on_tz);
Result<void, SqlError> reject_window_or_aggregate(const parser::Expr& e, std::string_view clause);

// The data type an expression is known to yield, or none.
std::optional<DataType> expr_result_type(const Expr& e);
std::optional<std::string> text_literal_of(const Expr& e);
// A path argument that is missing or not a text literal counts as dependent.
bool is_tz_dependent_path_literal(const Expr* e, PathTzTest path_tz = &path_may_depend_on_tz);
bool is_tz_dependent_json_call(std::string_view upper_name, const std::vector<Expr>& args,
                               PathTzTest path_tz = &path_may_depend_on_tz);
bool is_aggregate_call(std::string_view name, size_t nargs);
bool expr_contains_aggregate(const Expr& e, bool count_window_calls);

}  // namespace viduvurar::sql
