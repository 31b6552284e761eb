// Per-row evaluation of the subqueries that read the current row of a block's
// FROM source (the correlated filter step).
//
// Slots: every maximal subquery expression of WHERE, HAVING, the select list,
// ORDER BY and GROUP BY (EXISTS, IN (subquery), a scalar subquery, op ANY/ALL
// (subquery)) whose subquery names a column through a qualifier of the outer
// layout is cut out of a copy of the block and replaced by a read of slot k,
// the value at position base + k of the row (base = the layout's width). The
// row identity, when a row carries one, moves after the slots.
//
// Binding: per outer row, a copy of the slot expression gets each outer
// column reference replaced by a BoundColumn holding the row's value and the
// column's collation (never SQL text); the now self-contained subquery is run
// by the runner, its answer folded in by rewrite_expression, and the slot
// expression evaluated against the outer row. A qualifier that some FROM or
// JOIN item inside the subquery carries is inner; an outer qualifier with a
// column the outer layout lacks is "column 'q.c' not found". A bare name is
// outer when no source or output name inside the subquery has it and the
// outer layout does (two outer sources having it: "column 'c' is
// ambiguous"); this needs the catalog, without it bare names stay inner. A
// view answers to its column list, else to its query's output names. A
// source whose columns are not known statically (a table function called
// with unknown arguments, a view whose stored text does not parse, a
// data-modifying body) keeps bare names inner.
//
// Guards: a slot under a searched CASE's branch or a COALESCE's later
// argument, in the WHERE or in the select list of a block without grouping
// or aggregates, carries the terms that decide whether a row reaches it
// (earlier WHENs not holding, its WHEN holding, earlier arguments NULL), as
// far as those terms read only the row (no subquery, aggregate, window,
// volatile call or unresolved name). A row that fails a term gets NULL in the
// slot without the subquery running; the pipeline never reads it. A term
// that errs lets the slot run.
//
// Memo: rows whose captured values (the outer values a slot's subqueries
// read, and the row columns it reads itself, such as the left side of IN)
// are equal by type and value (REAL by bit pattern, so INTEGER 3 and REAL
// 3.0 differ; NULL matches NULL) share one evaluation of the slot, unless it
// calls a volatile function.
//
// Cancellation: the token is tested before every 256th outer row.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/named_results.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// The names an outer row answers to: its layout, and the qualifier of a
// single-table layout (whose column names carry none); a joined layout names
// its columns "qualifier.column".
struct OuterLayout {
  std::span<const sql::ColumnDef> columns;
  std::vector<std::string> qualifiers;  // lowercased; for a single-table layout
  // For bare outer names: the sources a subquery may read.
  const catalog::Catalog* catalog = nullptr;
  const SharedNameMap* named = nullptr;
};

// Whether a subquery inside `e` names a column through an outer qualifier.
Result<bool, sql::SqlError> subqueries_read_outer(const sql::Expr& e, const OuterLayout& outer);

// Appends the memo key of a captured value: its tag and exact content, so
// INTEGER 3 and REAL 3.0 differ, REAL compares by bit pattern and NULL
// matches NULL. False for kinds without a key (evaluated afresh then).
bool append_value_key(std::string& out, const sql::Value& v);

// Whether a subquery in the block's expressions reads the outer row.
Result<bool, sql::SqlError> block_reads_outer(const sql::SelectStmt& block, const OuterLayout& outer);

// A copy of `e` with every outer column reference inside its subqueries bound
// to the row's value.
Result<sql::Expr, sql::SqlError> bind_outer_references(const sql::Expr& e, const OuterLayout& outer,
                                                       std::span<const sql::Value> row);

// The block over `rows` with its correlated subqueries evaluated per row.
Result<QueryResult, sql::SqlError> run_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                         const OuterLayout& outer, SubqueryRunner& runner,
                                                         const CancelToken* cancel);

}  // namespace viduvurar::exec
