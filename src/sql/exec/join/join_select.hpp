// The SELECT dispatch's entries into the joins over catalog tables:
//   join_two_sources                  a block's FROM and JOIN tables joined on
//                                     a read snapshot, with the column plan
//   execute_join_select_in_write_txn  the same inside the write transaction
//                                     (it sees its own changes), then the
//                                     select pipeline
//   execute_join (query step form)    one more source joined to rows already
//                                     in memory (named results, views, system
//                                     tables), keys taken from the ON condition
// Every FROM and JOIN item here is a catalog table; a name that is not fails
// with "table '{}' not found" (views and derived tables take other paths).
#pragma once

#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<JoinedRows, sql::SqlError> join_two_sources(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                   const sql::SelectStmt& block, const CancelToken* cancel);

Result<QueryResult, sql::SqlError> execute_join_select_in_write_txn(storage::WriteTxn& txn,
                                                                    catalog::Catalog& catalog,
                                                                    const sql::SelectStmt& block);

// The joined rows of a left row set with one more source's rows (lent, not
// changed): full-width rows laid out by `combined`.
Result<std::vector<Row>, sql::SqlError> execute_join(std::vector<Row> left, const std::vector<Row>& right,
                                                     const sql::JoinClause& join,
                                                     std::span<const sql::ColumnDef> combined,
                                                     std::size_t left_width, std::size_t right_width,
                                                     const CancelToken* cancel);

}  // namespace viduvurar::exec
