// What EXPLAIN ANALYZE reports of the index-probe joins (index_probe_join.hpp)
// its statement ran: each planned probe is a node of the join's plan, but
// whether a run takes it depends on the rows the run meets (few left rows
// against the right table's entries, keys of the column's kind), which
// EXPLAIN does not read. So the executors note, per run of a clause with a
// planned probe, whether the run probed or declined (and read the table
// whole), in the statement's run log (exec/analyze_log.hpp), and EXPLAIN
// ANALYZE prints one line per node after the plan's lines: probe_node_text
// then " (probed=P declined=D)", in the order the nodes first ran.
#pragma once

#include <string>
#include <string_view>

#include "sql/exec/analyze_log.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

// The node's text: "INDEX PROBE {table}[ AS {qualifier}] USING PRIMARY KEY
// ({column})", "... USING PRIMARY KEY PREFIX ({column})" or "... USING INDEX
// {index} ({column})"; the qualifier is shown when it differs from the
// table's name.
std::string probe_node_text(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned);

// Whether the thread has a run log (an EXPLAIN ANALYZE is running).
inline bool probe_log_active() noexcept { return analyze_log_active(); }

// Notes one run of a planned probe in the thread's log, when there is one.
void note_probe_run(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned,
                    bool probed);

}  // namespace viduvurar::exec
