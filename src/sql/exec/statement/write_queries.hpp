// The queries of a statement inside the write transaction whose bodies may
// change data: a query with its WITH clause (run_with_ctes) and one body by
// its kind (run_query_body), through run_query (select/with_query.hpp) with a
// runner that writes: SELECT blocks on the write transaction's read view
// (its own changes seen), INSERT, UPDATE and DELETE bodies through their
// executors (a count of changed rows, or RETURNING rows).
//
// Without WITH the body runs with the caller's named results; otherwise the
// WITH items are materialised into a copy of the map first (the caller's map
// never changes) and the body runs with the copy. run_with_ctes_fresh starts
// from an empty map, so nothing outlives the statement.
//
// Queries that only read (a view's rows, an INSERT's source, a materialized
// view's body) go through run_read_query (select/select_runners.hpp) instead.
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// `params`: the run's parameters, which the INSERT, UPDATE and DELETE
// bodies read.
Result<BodyResult, sql::SqlError> run_with_ctes(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                const sql::SelectQuery& query, std::span<const sql::Value> params,
                                                const SharedNameMap& named);
Result<BodyResult, sql::SqlError> run_with_ctes_fresh(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const sql::SelectQuery& query,
                                                      std::span<const sql::Value> params);
Result<BodyResult, sql::SqlError> run_query_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::SelectBody& body, std::span<const sql::Value> params,
                                                 const SharedNameMap& named);

}  // namespace viduvurar::exec
