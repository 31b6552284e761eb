// Blocks whose FROM clause is more than stored tables.
//
// materialize_derived_tables runs every derived table of a block once (the
// FROM subquery, then each JOIN subquery in order), each against the
// caller's map of named results (so it sees the statement's CTEs, never a
// result entered here), enters the rows under "__reduvez_from_{}" (0 for the
// FROM subquery, the 1-based JOIN position for a JOIN item; positions count
// every JOIN item) in a copy of the map, and rewrites a copy of the block to
// read them under the subquery's alias. A FROM subquery of a block without
// JOINs first takes the block's safe WHERE conjuncts (push_outer_conjuncts),
// so its scan narrows as the same filter over its table would. The caller's block and map are
// unchanged whatever happens. The LATERAL flag is not consulted: a LATERAL
// first FROM item is run like any other derived table (blocks with a LATERAL
// JOIN item go to correlated apply before this stage).
//
// execute_with_derived_tables materialises, then runs the whole dispatch
// again on the rewritten block and extended map.
//
// select_with_joined_sources: a block with JOINs some of whose sources are
// named results, views or system tables: every source is
// opened (named results by copy, tables through a full scan, system tables
// through their producer), then the query step joins them and runs the rest.
//
// Table sources of a joined block decode only the columns the block names:
// query_step_table_columns gives the positions of the table's columns whose
// name appears in any column reference of the block (bare or under any
// qualifier, so a name read through another source still counts), or none
// (every column) when the block has a star item or a subquery, or names
// every column. The others hold NULL, and nothing can read them.
//
// open_from_source: a relation by name on the statement's view: a catalog table
// (every row, primary-key order), a view, or a system table no table or view
// hides; otherwise "table '{}' not found" with the name as written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

// The name of a materialised derived table: 0 for FROM, k for JOIN item k.
std::string derived_table_name(std::size_t number);

struct DerivedRewrite {
  sql::SelectStmt block;
  SharedNameMap named;
};

// Runs one derived table's query against the caller's map.
using DerivedQueryRunner = std::function<Result<QueryResult, sql::SqlError>(const sql::SelectQuery&)>;

Result<DerivedRewrite, sql::SqlError> materialize_derived_tables(const catalog::Catalog& catalog,
                                                                 const sql::SelectStmt& block,
                                                                 const SharedNameMap& named,
                                                                 const DerivedQueryRunner& run_query,
                                                                 std::span<const sql::Value> params);

Result<QueryResult, sql::SqlError> execute_with_derived_tables(RunView view,
                                                               const catalog::Catalog& catalog,
                                                               const sql::SelectStmt& block,
                                                               const SharedNameMap& named);

Result<LoadedSource, sql::SqlError> open_from_source(RunView view, const catalog::Catalog& catalog,
                                                     std::string_view name);
std::optional<std::vector<std::uint16_t>> query_step_table_columns(const sql::SelectStmt& block,
                                                                   const sql::TableSchema& table);

Result<QueryResult, sql::SqlError> select_with_joined_sources(RunView view,
                                                              const catalog::Catalog& catalog,
                                                              const sql::SelectStmt& block,
                                                              const SharedNameMap& named);

// A JOIN block over catalog tables whose subqueries read its joined row:
// joined first, without a column plan (a plan would leave NULL in columns
// that only a subquery reads), then filtered per joined row by the
// correlated filter; a subquery under CASE or COALESCE in an ON condition
// sends the block to the query step instead. None (declined) when no
// subquery reads the joined sources: the dispatch then takes its ordinary
// join path.
StageResult select_joined_with_correlation(RunView view,
                                           const catalog::Catalog& catalog,
                                           const sql::SelectStmt& block,
                                           const SharedNameMap& named);

}  // namespace viduvurar::exec
