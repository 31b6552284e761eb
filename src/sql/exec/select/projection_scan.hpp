// The projection scan: SELECT of plain columns or `*` from one stored table
// with no other clause (no WHERE, ORDER BY, LIMIT, OFFSET, GROUP BY, HAVING,
// DISTINCT or JOIN), answered by one walk of the table tree in key order
// that decodes only the listed columns of each stored row. Column names
// match ASCII case-insensitively; a qualifier must be the FROM item's
// visible name. Any other shape is not applicable (none).
//
// The output names are the general path's (alias, else the item's SQL text;
// `*` the table's column names); rows leave in primary-key order. The token
// is tested before the walk, before every leaf page, every 256th row and
// after the walk; a tripped token or any storage or decoding error is the
// result, and no partial rows are returned.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

Result<std::optional<QueryResult>, sql::SqlError> scan_select_projection(const sql::SelectStmt& select,
                                                                         const sql::TableSchema& table,
                                                                         storage::ReadTxn& snapshot);

}  // namespace viduvurar::exec
