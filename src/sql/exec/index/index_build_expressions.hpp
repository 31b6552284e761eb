// The bulk index builds of the execution layer (CREATE INDEX, REINDEX,
// materialized-view indexes, concurrent builds) prepared with the index's
// key expressions and partial predicate compiled once for the build
// (IndexExpressions over the table's column scope), instead of the stored
// expressions evaluated by name for every row.
//
// Invariants: the compiled form holds its own copy of the index and shares
// the build input's scope, so the input may be moved or copied; it gives
// the value or error the stored expressions give on the same row, so a row
// that fails fails the build with the same message. A build input with no
// expression and no predicate gets none.
#pragma once

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

// catalog::build_index, then the compiled expressions attached.
Result<catalog::IndexBuildInput, sql::SqlError> prepare_index_build(const sql::TableSchema& table,
                                                                    const sql::IndexSchema& index,
                                                                    CancelTokenRef cancel);

}  // namespace viduvurar::exec
