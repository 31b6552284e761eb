// TRUNCATE: empties one or more tables and their index trees at once,
// without visiting a row, firing a trigger or running a foreign-key action.
//
// Every name is checked before anything is emptied: each must be a table
// (not a view, not a materialized view), and every foreign key that
// references one of them must belong to a table of the same statement (or be
// a self-reference). The result is the number of rows the data trees held;
// index entries do not count, and a name given twice adds 0 the second time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<std::uint64_t, sql::SqlError> execute_truncate(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const std::vector<std::string>& tables);

}  // namespace viduvurar::exec
