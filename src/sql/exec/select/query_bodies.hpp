// Query bodies run inside the write transaction: a query with its WITH
// clause (run_with_ctes), one body by its kind (run_query_body), the source
// of INSERT ... SELECT turned into target rows, and the rewriting of an
// INSERT's source whose expressions hold subqueries.
//
// run_with_ctes: the query through run_query (with_query.hpp) with a runner
// that writes: SELECT blocks on the write transaction's read view (its own
// changes seen), INSERT, UPDATE and DELETE bodies through their executors (a
// count of changed rows, or RETURNING rows). Without WITH the body runs with
// the caller's named results; otherwise the WITH items are materialised into
// a copy of the map first (the caller's map never changes) and the body runs
// with the copy. run_with_ctes_fresh starts from an empty map, so nothing
// outlives the statement. run_query_body runs one body the same way.
//
// The INSERT source runs to completion before the first row is written, so
// it never reads rows the same INSERT adds. Column-count mismatches fail
// with "INSERT ... SELECT column count mismatch: expected {}, got {}".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/named_results.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<BodyResult, sql::SqlError> run_with_ctes(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                const sql::SelectQuery& query, const SharedNameMap& named);
Result<BodyResult, sql::SqlError> run_with_ctes_fresh(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const sql::SelectQuery& query);
Result<BodyResult, sql::SqlError> run_query_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::SelectBody& body, const SharedNameMap& named);

// The source's column names and rows (none and no rows without result set).
Result<QueryResult, sql::SqlError> run_insert_source(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     const sql::SelectBody& source, const SharedNameMap& named);
Result<std::vector<Row>, sql::SqlError> take_source_rows(QueryResult source, std::size_t expected_columns);
// Converts each value to its target column's type (under the table's
// strictness) and stores it at its position of the target row.
Result<void, sql::SqlError> place_source_row(Row source, Row& target, std::span<const std::uint16_t> positions,
                                             const sql::TableSchema& table);

Result<std::vector<std::vector<sql::Expr>>, sql::SqlError> rewrite_values_rows(
    const std::vector<std::vector<sql::Expr>>& rows, SubqueryRunner& runner);
Result<std::vector<sql::CteDefinition>, sql::SqlError> rewrite_cte_definitions(
    const std::vector<sql::CteDefinition>& definitions, SubqueryRunner& runner);
Result<sql::SelectBody, sql::SqlError> rewrite_query_body(const sql::SelectBody& body, SubqueryRunner& runner);

}  // namespace viduvurar::exec
