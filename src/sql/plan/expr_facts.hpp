// Small facts about expressions that choose between execution strategies:
// whether a window function occurs, how many subqueries occur (EXPLAIN), and
// the integer value of a constant count such as LIMIT or OFFSET.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::plan {

// A window function outside any subquery and outside the nodes that are not
// looked into (IN lists, BETWEEN, LIKE, COLLATE, ...).
bool expr_contains_window_function(const sql::Expr& e);

// The expression evaluated once over no row; anything but an INTEGER fails
// with a type mismatch naming the type found ("REAL" for LIMIT 2.5), under
// the run's parameters.
Result<std::int64_t, sql::SqlError> eval_integer_constant(const sql::Expr& e, std::span<const sql::Value> params);

// IN-subquery, EXISTS and scalar subqueries count one each (an IN's left
// operand is looked into too); nested queries are not looked into.
std::size_t count_subqueries(const sql::Expr& e);

// One "SUBQUERY" line per subquery of the WHERE, HAVING and select-list expressions.
void explain_subquery_lines(const sql::SelectStmt& select, std::vector<std::string>& lines);

}  // namespace viduvurar::plan
