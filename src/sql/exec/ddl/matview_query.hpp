// Running the query of a materialized view: inside the write transaction
// (CREATE, plain REFRESH) or on a read snapshot (the first phase of the
// connection's concurrent refresh).
// Both read a query over one table that its key answers straight from the
// table (matview_direct.hpp); any other runs with its WITH clause through the
// SELECT pipeline, from
// an empty set of named results; a body without a result set is refused.
// Both run under the parameters of the statement that asked for the query.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/ddl/matview_rows.hpp"
#include "sql/tree/query.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

struct MatviewQueryResult {
  std::vector<std::string> names;
  MatviewRows rows;
};

// Values: the rows as values (CREATE derives the view's columns from them);
// Bytes: the direct read may give the storage table's bytes instead.
enum class MatviewRowForm : std::uint8_t { Values, Bytes };

Result<MatviewQueryResult, sql::SqlError> run_matview_query_write(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                                   const sql::SelectQuery& query,
                                                                   std::span<const sql::Value> params,
                                                                   MatviewRowForm form);
Result<MatviewQueryResult, sql::SqlError> run_matview_query_read(storage::ReadTxn& snapshot,
                                                                  catalog::Catalog& catalog,
                                                                  const sql::SelectQuery& query,
                                                                  std::span<const sql::Value> params,
                                                                  MatviewRowForm form = MatviewRowForm::Bytes);

// One collation byte per output column (all Binary when the layout cannot
// be derived or its width differs from `expected`).
std::vector<std::uint8_t> matview_output_collations(const catalog::Catalog& catalog, const sql::SelectQuery& query,
                                                    std::size_t expected);

}  // namespace viduvurar::exec
