// SELECT COUNT(*) FROM t answered from the table tree's recorded entry
// count: no page of the tree is read.
//
// Qualifies: exactly one select item, an expression item that is COUNT(*)
// (alias allowed); no WHERE, GROUP BY, HAVING or JOIN. DISTINCT, LIMIT and
// OFFSET apply to the one row as usual. An ORDER BY is taken only when every
// item names the first output column by ordinal or name, so an ORDER BY the
// general path would reject is still rejected there. Anything else declines
// (none) and the general pipeline answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

bool count_star_qualifies(const sql::SelectStmt& select);

// Whether the select list is COUNT(*) alone (alias allowed), with no GROUP
// BY or HAVING and an ORDER BY only of the count: its answer is one row of
// the count of its input rows (count_star_answer), whatever its sources.
bool counts_rows_only(const sql::SelectStmt& select);
// That row for `count` input rows, OFFSET and LIMIT applied.
Result<QueryResult, sql::SqlError> count_star_answer(const sql::SelectStmt& select, std::uint64_t count,
                                                     std::span<const sql::Value> params);

StageResult count_star_shortcut(const sql::SelectStmt& select, RunView view,
                                std::string_view table_name);

}  // namespace viduvurar::exec
