// What the two full-text select stages (index_only.hpp, rank_topk.hpp) ask
// of a block before they look at its index: one table, no joins, GROUP BY,
// HAVING, DISTINCT, FROM subquery or JSON_TABLE, no window function in the
// select list, a WHERE that is one @@ and a table with an inverted index
// (the cheap tests that keep every other block from planning); and how a select or ORDER BY item names a
// primary-key column.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

bool full_text_stage_shape(const sql::SelectStmt& s, const sql::TableSchema& table);

// The start of both stages: a tripped token fails at once; a block of the
// right shape whose WHERE the planner serves by an inverted index gets that
// path; every other block none, and so does a view whose inverted index
// trees lack queued entries (inverted_index_readable).
Result<std::optional<plan::InvertedScan>, sql::SqlError> full_text_stage_path(RunView txn,
                                                                             const sql::TableSchema& table,
                                                                             const sql::SelectStmt& s);

// The column name of a Column or QualifiedColumn (its column part); none
// for any other expression.
const std::string* column_ref_name(const sql::Expr& e) noexcept;

// The index in the primary-key column list of the column `e` names (ASCII
// case-insensitively, the first matching column); none when `e` is not a
// column reference or the column is not a primary-key column.
std::optional<std::size_t> primary_key_ordinal(const sql::Expr& e, const sql::TableSchema& table);

}  // namespace viduvurar::exec
