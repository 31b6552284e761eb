// Facts about a SELECT list that the grouped and window stages share: the
// names of its output columns, the expression items that hold no window
// call, and the DISTINCT removal over result rows.
//
// Names: an expression item's alias, else the SQL text of its expression;
// the wildcard items "*", "old.*" and "new.*".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sql/eval/column_scope.hpp"
#include "sql/exec/aggregate/grouping.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

std::string select_item_name(const sql::SelectItem& item);
std::vector<std::string> select_item_names(std::span<const sql::SelectItem> items);

// Copies of the expression items without a window call, aliases kept.
std::vector<sql::SelectItem> plain_select_items(std::span<const sql::SelectItem> items);

// Drops every row equal to an earlier one (values normalised under the
// collations and compared as group keys), keeping order; `parallel`, when
// not empty, loses the same positions. Tests the token before rows 0, 256,
// ... and after the walk.
Result<void, SqlError> distinct_rows_in_place(std::vector<InputRow>& rows, std::span<const Collation> collations,
                                              std::vector<InputRow>* parallel, const CancelToken* token);

}  // namespace viduvurar::exec
