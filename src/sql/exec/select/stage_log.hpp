// What EXPLAIN ANALYZE reports of the fused stages that print as the route
// they feed: the projection stage, the two DISTINCT stages (fused_paths.hpp)
// and the two full-text stages (index_only.hpp). Each may decline at run
// time, and EXPLAIN, which reads no row, shows the block as the route that
// follows them; so each run a stage answers is noted in the statement's run
// log (exec/analyze_log.hpp), and EXPLAIN ANALYZE prints one line per stage
// node after the plan's lines:
//
//   PROJECTION STAGE {relation} (runs=R rows=N)
//   DISTINCT COLUMNS STAGE {relation} (runs=R rows=N)
//   DISTINCT EXPRESSIONS STAGE {relation} (runs=R rows=N)
//   FULL-TEXT RANKED TOP-K STAGE {relation} USING INDEX {index} (runs=R rows=N)
//   FULL-TEXT INDEX-ONLY STAGE {relation} USING INDEX {index} (runs=R rows=N)
//
// {relation} is the table's lowercased name, with " AS {alias}" when the
// block reads it under another name (an alias, or the view a filtering view
// was inlined from); R counts the runs the stage answered (a block in a
// correlated subquery runs once per outer row), N the rows those runs gave.
// A stage that declined adds nothing: the route after it answered.
#pragma once

#include <cstddef>
#include <string_view>

#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// Notes one run of `stage` ("PROJECTION STAGE", ...) that answered `block`
// with `rows` rows; `reads` is appended after the relation (" USING INDEX
// i", or empty). Nothing when no EXPLAIN ANALYZE is running.
void note_stage_run(std::string_view stage, const sql::SelectStmt& block, const sql::TableSchema& table,
                    std::string_view reads, std::size_t rows);

}  // namespace viduvurar::exec
