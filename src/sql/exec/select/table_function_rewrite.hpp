// The FROM stage for table functions and JSON_TABLE: the source is evaluated
// once (sql/exec/table_function_source.hpp), its rows registered as a named
// result under "__reduvez_from_0" in a copy of the statement's map, and the
// block rewritten to read that result under the name the user sees (the
// alias, else the function's lower-cased name, else "json_table"). The
// dispatch then runs the rewritten block, so WHERE, grouping, ordering and
// LIMIT apply to the function's rows as to a table's. Every column of the
// result compares BINARY. Subqueries among the function's arguments (or in
// JSON_TABLE's context item) are evaluated first through the runner, once.
// The caller's block and map are never changed. `result` is the registered
// result itself: a dispatch that runs the rewritten block straight over it
// (a block without joins reads it nowhere else) may take its rows instead
// of copying them. A one-row aggregate over a set-returning JSON function
// (function_rows_aggregate.hpp) is answered while the function's rows are
// made (unless it has both a WHERE and an aggregate over an expression), as
// is one over JSON_TABLE whose aggregates read plain columns: then
// `answered` holds the result and nothing is registered. Any other block
// with a WHERE over a set-returning JSON function has the function's rows
// filtered as they are made, only the kept rows registered and the block's
// WHERE dropped.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

struct RewrittenSource {
  sql::SelectStmt block;
  SharedNameMap named;
  std::shared_ptr<IntermediateResult> result;
  std::optional<QueryResult> answered;
};

// None when the block has no table function and no JSON_TABLE in FROM.
Result<std::optional<RewrittenSource>, sql::SqlError> rewrite_table_function_source(
    const catalog::Catalog& catalog, const sql::SelectStmt& block, const SharedNameMap& named,
    SubqueryRunner& runner, std::span<const sql::Value> params, const CancelToken* cancel);

}  // namespace viduvurar::exec
