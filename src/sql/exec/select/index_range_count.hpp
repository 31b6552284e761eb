// COUNT(*) of the rows whose WHERE one B-tree index range answers, counted
// from the index tree alone: no table row is read or decoded.
//
// Taken only when one non-partial B-tree index over plain BINARY columns
// answers the whole WHERE (plan/index_range_cover.hpp: an equality on each
// of its first p key parts, comparisons on key part p+1 only, constants of
// the columns' exact types and not NULL; a NULL constant matches no row,
// which the filtered walk answers). The planner's access path for the WHERE
// (`path`, planned without inverted paths) must be that index. Entries are
// counted from the first key not below the prefix and the greatest lower
// bound, while they carry the prefix and stay within the upper bounds; an
// entry whose ranged key part is NULL never counts, nor one equal to an
// exclusive lower bound; an equality prefix with no bound is walked from
// the prefix itself while entries carry it. None when the WHERE has any
// other shape.
//
// `where_covered`: the caller knows the WHERE has that shape for `path`
// (plan::candidates_cover_index_range over its current candidates), so it is
// not classified again here.
//
// Cancellation is tested before the index tree is opened and before every
// leaf; index values are charged to the read budget and every entry passed
// to the read counters.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

Result<std::optional<std::uint64_t>, sql::SqlError> count_index_range(RunView view,
                                                                      const sql::SelectStmt& select,
                                                                      const sql::TableSchema& table,
                                                                      const plan::AccessPath& path,
                                                                      bool where_covered = false);

}  // namespace viduvurar::exec
