// A join source read from one B-tree index of its table instead of the
// table, when the index's entries hold every column the join reads of it:
// the columns the join decodes and those of the source's pushed filter
// (source_filters.hpp). The entries are smaller than the rows, so the walk
// reads fewer pages; for a count per key (a join that reads only the key
// of its side) only the key column and the primary key are read.
//
// Taken when (covering_join_source):
//   - the index is a B-tree index without a predicate (every row has an
//     entry) whose entries give back each read column's stored value
//     (IndexEntryRow: plain column key parts under BINARY of the types
//     whose keys decode to the stored value, and the primary key);
//   - the table has a column that is neither a key part of the index nor a
//     primary-key column (otherwise the rows are no wider than the entries);
//   - the pushed filter gives no primary-key path (such a read is narrow
//     already). Among several indexes, the one with the fewest key parts.
//
// The rows (covering_source_rows) are exactly those the table read gives:
// the same values in the read columns, NULL in the others, filtered as the
// filtered table read filters them (keep_filter_candidates: a row the
// filter fails on is kept for the joined rows' WHERE to report), and in
// primary-key order: the entries are sorted back by the primary key they
// carry. A filter of comparisons between integer-form key parts and
// constants is decided on each entry's key bytes first (KeyPartFilter):
// the entries it turns away are never decoded. Cancellation is tested
// every 256 entries; storage and key-decoding errors end the read and no
// rows are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/exec/scan/index_entry_row.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct CoveringSource {
  const sql::IndexSchema* index = nullptr;
  std::string tree;
  IndexEntryRow entry_row;
};

// The index a join source with these decoded columns and this pushed
// filter is read from, or none (the table is read).
std::optional<CoveringSource> covering_join_source(const sql::TableSchema& table,
                                                   const std::vector<std::uint16_t>& columns,
                                                   const sql::Expr* filter, std::span<const sql::Value> params);

// `params`: the run's parameters, for the filter's `$N` references.
Result<std::vector<Row>, sql::SqlError> covering_source_rows(storage::ReadView view, const sql::TableSchema& table,
                                                             const CoveringSource& source, const sql::Expr* filter,
                                                             std::span<const sql::Value> params);

// The index whose entries count a table's rows per value of one INTEGER
// column: a B-tree index that leads with the column, every key part a
// column, no predicate (every row has an entry); the fewest key parts among
// several. Null when the column is not INTEGER or no index leads with it.
const sql::IndexSchema* key_count_index(const sql::TableSchema& table, std::uint32_t column);

// The rows of a table counted per value of the first key part of `index`
// (one key_count_index chose): only each entry's first key part is decoded.
// None when an entry's first key part is neither NULL nor INTEGER, or the
// keys do not ascend (a damaged index; the caller then reads the rows).
// Cancellation is tested every 256 entries; storage and key-decoding errors
// end the read.
Result<std::optional<RightKeyCounts>, sql::SqlError> covering_key_counts(storage::ReadView view,
                                                                         const sql::TableSchema& table,
                                                                         const sql::IndexSchema& index);

}  // namespace viduvurar::exec
