// A SELECT block whose sources are materialised and joined in memory: every
// source is loaded (the FROM item first, then each JOIN item), each answers
// to its reference names (source_names.hpp), JOIN conditions with
// subqueries are evaluated up front, the sources are joined left to right,
// and the rest of the block runs over the joined rows laid out as
// "qualifier.column".
//
// A lowercased source name bound among the named results reads a copy of
// that result's rows (a WITH result hides a table of the same name);
// anything else goes to the caller's loader. A JOIN condition whose subquery
// reads the joined row is refused ("a subquery in a JOIN condition that
// reads a joined row") by the correlated binder; everything partial is
// released on an error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

struct LoadedSource {
  sql::TableSchema table;
  std::vector<Row> rows;
};

struct JoinSources {
  std::vector<std::string> qualifiers;  // alias, else the name as written
  std::vector<std::string> names;       // as written
  std::vector<sql::TableSchema> tables;
  std::vector<std::vector<Row>> rows;
};

// Opens a source by its lowercased name.
using SourceLoader = std::function<Result<LoadedSource, sql::SqlError>(std::string_view lowered)>;

Result<JoinSources, sql::SqlError> materialize_join_sources(const sql::SelectStmt& block, const SharedNameMap& named,
                                                            const SourceLoader& loader, const CancelToken* cancel);

Result<QueryResult, sql::SqlError> execute_query_step(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                      const sql::SelectStmt& block, JoinSources sources,
                                                      const CancelToken* cancel, SubqueryRunner& runner);

// Whether the expression holds a CASE or COALESCE with a subquery inside
// (such a JOIN condition is evaluated per row pair, not up front).
bool has_subquery_under_case(const sql::Expr& e);

// The definition of a named result's columns (untyped, its collations).
Result<sql::TableSchema, sql::SqlError> schema_of_result(std::string_view name, const IntermediateResult& r);

}  // namespace viduvurar::exec
