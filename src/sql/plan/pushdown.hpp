// Whether an expression can be evaluated without a table row and without the
// statement's name scopes: as a constant at planning time, inside a storage
// scan, or in a cached plan. Only literals, parameters and bound values are
// leaves; named columns, subqueries, COUNT(*), window functions, volatile
// calls and JSON path tests that depend on the session time zone refuse.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "sql/tree/tree.hpp"

namespace viduvurar::plan {

bool is_pushdown_safe(const sql::Expr& e);
// The same test with named columns allowed as leaves where `columns` accepts
// them (Column and QualifiedColumn nodes): an expression over the columns of
// one row, evaluated with that row only.
using ColumnLeafTest = std::function<bool(const sql::Expr&)>;
bool is_pushdown_safe_over(const sql::Expr& e, const ColumnLeafTest& columns);
// The call part of the test; `upper_name` is already ASCII upper case.
bool function_is_pushdown_safe(std::string_view upper_name, const std::vector<sql::Expr>& args);
// Whether a binary node is a JSON path test that depends on the session
// time zone (the _tz operators, or a path literal with zone-dependent
// datetime methods); its operands are not looked at.
bool path_test_reads_session_zone(const sql::ex::BinaryOp& b);

}  // namespace viduvurar::plan
