// The EXPLAIN lines of one SELECT block. Nothing is read but the catalog
// and the recorded row counts of tables; views are expanded textually.
//
// Shapes, by the FROM relation:
//   no FROM                  "CONSTANT ROW"
//   a CTE in scope           "SCAN CTE c", joined relations, "NESTED LOOP"
//                            when joined, then the short tail (WINDOW,
//                            GROUP BY, DISTINCT, SORT, bare LIMIT)
//   a view                   inlined when it is a plain filtering view over a
//                            stored table, else "SCAN VIEW v" [SORT] [LIMIT]
//   a stored table, joins    every relation as a full scan (a key search
//                            when its own WHERE conjuncts give it a
//                            primary-key path; its index when the join
//                            reads it from an index's entries, followed by
//                            "KEY COUNT JOIN" or "LEFT KEY COUNT JOIN"
//                            when the join counts its rows per key,
//                            join_chain.hpp's plan_key_counts), the join
//                            line of the last join, SUBQUERY for a WHERE holding
//                            one, then the full tail. A clause's planned
//                            index probe (join_chain.hpp's plan_probe_joins)
//                            adds no line: whether a run takes it depends on
//                            the rows, and EXPLAIN ANALYZE, which runs the
//                            statement, reports it (probe_log.hpp)
//   a stored table, alone    the lines of the first route of the block's
//                            route plan (table_route.hpp, planned as on a
//                            read snapshot) that would answer: COUNT(*),
//                            TOPK, ANN and VECTOR TOP-K "... over" its
//                            access line then LIMIT; an ordered walk's path
//                            " IN [REVERSE] ORDER", SUBQUERY, OFFSET and
//                            LIMIT; the general scan's access line
//                            (" COVERING" when an index answers it), FILTER
//                            when the WHERE must be tested row by row, then
//                            the full tail. The projection and DISTINCT
//                            stages and the full-text stages print as the
//                            route after them; EXPLAIN ANALYZE adds a line
//                            for each that answered (select/stage_log.hpp)
// The full tail: one SUBQUERY per subquery, WINDOW, GROUP BY, DISTINCT,
// SORT, "OFFSET n" and "LIMIT n" (bare keywords when not a constant integer).
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/explain/explain_context.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

using ExplainLines = std::vector<std::string>;

Result<ExplainLines, sql::SqlError> explain_plan(ExplainContext& context, const sql::SelectStmt& select,
                                                 const std::vector<std::string>& cte_names);

}  // namespace viduvurar::exec
