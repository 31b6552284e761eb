// Finding the rows an UPDATE or DELETE may change: every candidate row of a
// table as (stored key, decoded row), gathered inside the write transaction
// over the access path the WHERE allows, and returned whole before the
// caller changes anything. Because the list is complete first, a statement
// never meets a row it moved or changed itself and never visits a row twice.
//
// The scan narrows candidates only as far as the path's key bounds go; it
// never evaluates the WHERE (the caller does, on every candidate). Rows carry
// every column: VIRTUAL generated columns computed, DEFAULTs of columns a
// record predates filled in. Order: key order for the full scan and the
// primary-key paths, index order for a secondary-index path.
//
// Cancellation: the write transaction's token is tested before every page of
// the full scan's page collection and before every entry of a walk; a tripped
// token fails with Interrupted and nothing is returned.
#pragma once

#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

struct WriteCandidate {
  sql::ByteBuffer key;
  plan::Row row;
};

// `filter` only chooses the access path (never an inverted one).
Result<std::vector<WriteCandidate>, sql::SqlError> scan_for_write(storage::WriteTxn& txn,
                                                                  const sql::TableSchema& table,
                                                                  const sql::Expr* filter);

// The same over a path the caller has already planned with
// plan_access_path(table, filter, false), for callers that also ask the path
// whether it decides the WHERE alone (path_expresses_where).
Result<std::vector<WriteCandidate>, sql::SqlError> scan_for_write(storage::WriteTxn& txn,
                                                                  const sql::TableSchema& table,
                                                                  const plan::AccessPath& path);

}  // namespace viduvurar::exec
