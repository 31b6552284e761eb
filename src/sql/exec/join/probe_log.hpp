// What EXPLAIN ANALYZE reports of the index-probe joins (index_probe_join.hpp)
// its statement ran: each planned probe is a node of the join's plan, but
// whether a run takes it depends on the rows the run meets (few left rows
// against the right table's entries, keys of the column's kind), which
// EXPLAIN does not read. So the executors note, per run of a clause with a
// planned probe, whether the run probed or declined (and read the table
// whole), and EXPLAIN ANALYZE prints one line per node after the plan's
// lines: probe_node_text then " (probed=P declined=D)", in the order the
// nodes first ran.
//
// The log is installed for the thread running the explained statement by a
// ProbeLogScope (as the scan counter of the same EXPLAIN ANALYZE is), which
// puts back the log it replaced; without one, noting costs one pointer test
// and records nothing. A node is told apart by its text (table, alias and
// key), so the runs of one clause inside a subquery or a view add up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/join/index_probe_join.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

struct ProbeNodeRuns {
  std::string node;
  std::uint64_t probed = 0;
  std::uint64_t declined = 0;
};

class ProbeLog {
 public:
  void note(std::string node, bool probed);
  const std::vector<ProbeNodeRuns>& nodes() const noexcept { return nodes_; }
  // The lines EXPLAIN ANALYZE appends, one per node.
  std::vector<std::string> lines() const;

 private:
  std::vector<ProbeNodeRuns> nodes_;
};

class ProbeLogScope {
 public:
  explicit ProbeLogScope(ProbeLog& log) noexcept;
  ~ProbeLogScope();
  ProbeLogScope(const ProbeLogScope&) = delete;
  ProbeLogScope& operator=(const ProbeLogScope&) = delete;

 private:
  ProbeLog* replaced_;
};

// The node's text: "INDEX PROBE {table}[ AS {qualifier}] USING PRIMARY KEY
// ({column})", "... USING PRIMARY KEY PREFIX ({column})" or "... USING INDEX
// {index} ({column})"; the qualifier is shown when it differs from the
// table's name.
std::string probe_node_text(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned);

// Whether the thread has a log (an EXPLAIN ANALYZE is running).
bool probe_log_active() noexcept;

// Notes one run of a planned probe in the thread's log, when there is one.
void note_probe_run(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned,
                    bool probed);

}  // namespace viduvurar::exec
