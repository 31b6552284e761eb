// Table functions and JSON_TABLE in FROM: the rows such a source yields,
// computed once before anything else of the block runs.
//
// `evaluate_table_function_source` decides from the FROM item:
// - a call whose upper-cased name is one of the ten set-returning JSON
//   functions or JSONB_POPULATE_RECORD[SET]: evaluated here;
// - any other name called with arguments: Unsupported "table function: {}"
//   (the name as written); with no arguments it is not a table function;
// - a JSON_TABLE: evaluated here;
// - anything else: none (the block reads an ordinary source).
//
// Arguments are evaluated against no row (no column is visible: there is no
// LATERAL) under the statement context. Populate functions take exactly two
// arguments, the first written NULL::table; the table is looked up by its
// ASCII-lowercased name ("row type '{}' (used in {})" when missing); a NULL
// document yields the table's columns and no rows. A NULL JSON_TABLE source
// yields its columns and no rows. The result carries the column names, the
// rows and the name the block refers to the source by: the alias, else the
// function name in ASCII lower case (JSON_TABLE: the alias, else the block's
// FROM name, "json_table" when none was written). Nothing is shared with the
// caller; a failure leaves nothing behind.
//
// The SELECT pipeline registers the rows as a named result and rewrites the
// block to read it (so WHERE, joins, grouping, ordering and LIMIT apply).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/tree/query.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

struct TableFunctionRows {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::Value>> rows;
  std::string source_name;
};

// The arguments and the JSON_TABLE source evaluate under the run's `params`.
Result<std::optional<TableFunctionRows>, sql::SqlError> evaluate_table_function_source(
    const catalog::Catalog& catalog, const sql::SelectStmt& block, std::span<const sql::Value> params,
    const CancelToken* cancel);

// JSON_TABLE's rows as evaluate_table_function_source makes them (same
// order, polls and errors), handed to `sink` one row item at a time: the
// rows that item makes, which the sink may take; `columns` gets the column
// names before any row. A sink's error ends the walk.
using JsonTableRowSink = std::function<Result<void, sql::SqlError>(std::vector<std::vector<sql::Value>>& rows)>;
Result<void, sql::SqlError> json_table_rows_each(const sql::JsonTableSpec& spec, std::span<const sql::Value> params,
                                                 sql::InterruptContext& ctx, std::vector<std::string>& columns,
                                                 const JsonTableRowSink& sink);

// A call's argument values, evaluated as above (a poll before every 256th).
Result<std::vector<sql::Value>, sql::SqlError> evaluate_function_arguments(const std::vector<sql::Expr>& args,
                                                                          std::span<const sql::Value> params,
                                                                          sql::InterruptContext& ctx);

}  // namespace viduvurar::exec
