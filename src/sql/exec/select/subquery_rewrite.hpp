// Blocks with subqueries evaluated up front, and the JOIN block.
//
// query_has_subquery: a subquery (EXISTS, scalar, IN, quantified, looked for
// through nested queries) in WHERE, HAVING, an expression select item, an
// ORDER BY item, a GROUP BY expression or a JOIN's ON clause. LIMIT, OFFSET,
// table-function arguments and FROM or JOIN subqueries are not examined.
//
// rewrite_select_subqueries: a copy of the block with WHERE, HAVING, the
// select list, ORDER BY, the JOIN conditions and GROUP BY, in this order,
// rewritten by rewrite_expression with the runner, the WHERE's constant
// conjuncts checked (check_constant_conjuncts) and those holding a failed
// subquery decided last (decide_held_conjuncts_last); everything else copied.
// A rewritten select item keeps the output name of the item as written (its
// alias, else the SQL text before the rewrite). The first error is the
// result.
//
// evaluate_count_subqueries: LIMIT and OFFSET are counts evaluated without
// any row, so a subquery in either runs once, before the query it limits,
// OFFSET's first: the count expression becomes the one item of a block
// without FROM, run by `run` in the statement's transaction (no row gives
// NULL, several rows raise "more than one row", exactly as a select-list
// subquery does), and its value replaces the expression. A count without a
// subquery is left as written. A subquery reading an enclosing query's row
// is evaluated after that row's values were bound into it.
#pragma once

#include <functional>
#include <optional>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

bool query_has_subquery(const sql::SelectStmt& stmt);

using CountBlockRunner = std::function<Result<QueryResult, sql::SqlError>(const sql::SelectStmt&)>;
bool counts_hold_subquery(const std::optional<sql::Box<sql::Expr>>& limit,
                          const std::optional<sql::Box<sql::Expr>>& offset);
Result<void, sql::SqlError> evaluate_count_subqueries(std::optional<sql::Box<sql::Expr>>& limit,
                                                      std::optional<sql::Box<sql::Expr>>& offset,
                                                      const CountBlockRunner& run);

Result<sql::SelectStmt, sql::SqlError> rewrite_select_subqueries(const sql::SelectStmt& stmt,
                                                                 SubqueryRunner& runner);

// Per-item steps of the rewrite, also used by the write path's rewriting.
Result<sql::SelectItem, sql::SqlError> rewrite_select_item(const sql::SelectItem& item, SubqueryRunner& runner);
Result<sql::OrderByItem, sql::SqlError> rewrite_order_by_item(const sql::OrderByItem& item,
                                                              SubqueryRunner& runner);
Result<sql::JoinClause, sql::SqlError> rewrite_join_item(const sql::JoinClause& join, SubqueryRunner& runner);

// The FROM table and the JOIN tables joined (left-deep, each side decoding
// only the columns the block reads), then the pipeline over the joined rows
// with WHERE still to apply. A name that is not a table is "table '{}' not
// found" as written.
Result<QueryResult, sql::SqlError> execute_join_select(RunView view, const catalog::Catalog& catalog,
                                                       const sql::SelectStmt& select);

}  // namespace viduvurar::exec
