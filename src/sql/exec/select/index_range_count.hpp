// COUNT(*) of the rows whose WHERE one B-tree index range answers, counted
// from the index tree alone: no table row is read or decoded.
//
// Taken only when every conjunct of the WHERE is `column op constant` on a
// key part of one non-partial B-tree index over plain BINARY columns: one
// equality on each of the index's first p key parts (none twice), and
// comparisons (<, <=, >, >=) on key part p+1 only, each constant of its
// column's exact type and not NULL (a NULL constant matches no row; the
// filtered walk answers that). The planner's access path for the WHERE
// (`path`, planned without inverted paths) must be that index. Entries are
// counted from the first key not below the prefix and the greatest lower
// bound, while they carry the prefix and stay within the upper bounds; an
// entry whose ranged key part is NULL never counts, nor one equal to an
// exclusive lower bound. None when the WHERE has any other shape.
//
// Cancellation is tested before the index tree is opened and before every
// leaf; index values are charged to the read budget and every entry passed
// to the read counters.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

Result<std::optional<std::uint64_t>, sql::SqlError> count_index_range(storage::ReadTxn& snapshot,
                                                                      const sql::SelectStmt& select,
                                                                      const sql::TableSchema& table,
                                                                      const plan::AccessPath& path);

}  // namespace viduvurar::exec
