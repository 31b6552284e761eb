// UPDATE: changes the rows of one table whose WHERE is true, inside the
// caller's write transaction; returns the count or the RETURNING rows.
//
// A table that nothing watches takes the in-place rewrite (rewrite_rows.hpp).
// Otherwise the general path first collects every candidate row, then
// computes every new row from the table as it stood before the statement,
// and only then writes them through the row-mutation engine, which keeps
// indexes, constraints, triggers and foreign-key actions in step; NO ACTION
// references are tested once after all rows.
#pragma once

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/mutate/write_common.hpp"
#include "sql/exec/mutate/write_shape.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// `params`: the run's parameters; `named`: the results of the WITH clause
// the statement is the body of; `shape`: the statement's compiled
// preparation (write_shape.hpp), made under the catalog generation the
// statement runs under.
Result<WriteOutcome, sql::SqlError> execute_update(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                   const sql::UpdateStmt& stmt, std::span<const sql::Value> params,
                                                   const SharedNameMap* named = nullptr,
                                                   const WriteShape* shape = nullptr);

}  // namespace viduvurar::exec
