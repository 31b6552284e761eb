// Window evaluation of a SELECT block: every window call of the SELECT list
// computed for every input row, appended to the rows as extra columns, and
// the block finished by the select pipeline over the extended rows.
//
// Order of work: the SELECT items are rewritten (each window call found by
// extract_window_calls becomes InputRef width + its number; an item without
// alias keeps the name it had); every call is validated before anything is
// evaluated; no input rows give the column names and no rows; then the
// argument matrix of every call, the result matrix, the sort groups (calls
// with the same plain-column keys share one sort), each call partition by
// partition, and the results appended in call order. The pipeline then runs
// with the rewritten items and no WHERE, GROUP BY or HAVING, so DISTINCT,
// ORDER BY, projection and LIMIT/OFFSET see the window results.
//
// extract_window_calls descends into BinaryOp, UnaryOp, IsNull, IsNotNull,
// Function arguments (not FILTER), IsDistinctFrom, Case, Coalesce, Cast,
// ArrayLiteral and Quantified (the array side only): the set the pipeline's
// window test walks. A call's InputRef carries the explicit collation of its
// first argument that has one, else the first argument collation the scope
// resolves, else BINARY.
//
// The rows reaching here are filtered already: the pipeline always runs
// with WHERE marked applied, also when no window call is found.
// The token is tested at entry, before each validation, every 256 calls,
// rows and partitions, and inside the kernels; the first error ends the
// call and nothing partial is returned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/exec/aggregate/block_input.hpp"
#include "sql/exec/aggregate/grouping.hpp"

namespace viduvurar::exec {

// Runs the pipeline over filtered rows of `width` values for `stmt`, with
// the caller's columns, token and evaluation context.
using PipelineRerun =
    std::function<Result<Projection, SqlError>(std::vector<InputRow> rows, const sql::SelectStmt& stmt,
                                               std::size_t width)>;

// The expression with its window calls replaced; the calls appended.
sql::Expr extract_window_calls(const sql::Expr& e, std::size_t width, std::vector<sql::ex::WindowFunction>& calls,
                               const eval::ColumnScope& scope);

// The alias of a rewritten item: its own, else the SQL text as written when
// the rewrite changed it, else none.
std::optional<std::string> output_column_name(const std::optional<std::string>& alias, const sql::Expr& written,
                                              const sql::Expr& rewritten);

Result<Projection, SqlError> eval_window_functions(std::vector<InputRow> rows, const BlockInput& input,
                                                   const PipelineRerun& rerun);

// The window path of the pipeline: aggregate calls hoisted, and with any of
// them, GROUP BY or HAVING the grouping stage first (the rows become one
// per group, width grows by the hoisted calls); then window evaluation.
Result<Projection, SqlError> run_window_path(std::vector<InputRow> rows, const BlockInput& input,
                                             const PipelineRerun& rerun);

}  // namespace viduvurar::exec
