// The connection's two ANN operations on a table's VECTOR column.
//
// ann_cache_status reports how the column's ANN queries are served now: the
// first cached state under the column's keys for metrics l2, inner, cosine
// (its origin and generation), or nothing. No freshness test is made.
//
// persist_ann_index stores the column's ANN index as the table's persisted
// record: outside an explicit transaction only, on a table with a single
// INTEGER primary key and an ANN index on the plain column. The rows are
// read in a read snapshot; the index is built with no transaction open; the
// write transaction then checks that the table's definition and tree root
// are those the snapshot saw and writes the record. The database is left
// unchanged by every failure before the commit (the connection's catalog
// copy is put back), and the built index is cached after it.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/error.hpp"
#include "sql/exec/ann/ann_cache.hpp"
#include "sql/exec/ann/ann_persist.hpp"

namespace viduvurar::connection {

Result<std::optional<exec::AnnCacheStatus>, sql::SqlError> ann_cache_status(Connection& c, std::string_view table,
                                                                            std::string_view column);

Result<exec::AnnSegmentManifest, sql::SqlError> persist_ann_index(Connection& c, std::string_view table,
                                                                  std::string_view column);

}  // namespace viduvurar::connection
