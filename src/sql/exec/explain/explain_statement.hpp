// EXPLAIN of a statement: the lines of the statement kinds EXPLAIN accepts,
// as a result with the one column "plan" and one TEXT row per line.
//
//   SELECT               each CTE as "WITH c AS" with its body's lines
//                        indented by two spaces, then the body's lines
//   set operation        the operator line, then each operand's lines
//                        indented by two spaces (nesting indents further)
//   INSERT ... VALUES    "INSERT INTO t (n rows)"
//   INSERT ... SELECT    "INSERT INTO t ... SELECT", the source's CTEs, its body
//   UPDATE / DELETE      the keyword and the table's access line
//   CREATE/DROP VIEW, ALTER TABLE   one line naming the change
// EXPLAIN of EXPLAIN and of every other kind is refused before anything is
// read. EXPLAIN ANALYZE: the caller runs the statement between
// analyze_begin and analyze_end; the measurement is appended to the first
// line as " (actual time=T.TTTms scanned=S emitted=N)", scanned= only when
// the statement's scans visited entries (the caller counts them), and one
// line per node of the run log (exec/analyze_log.hpp) after the plan's
// lines: each index-probe join the run met, with how many of its runs probed
// and how many declined (probe_log.hpp), and each stage that prints as the
// route it feeds, with the runs it answered and their rows (stage_log.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/explain/explain_context.hpp"
#include "sql/exec/explain/explain_plan.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/tree/statement.hpp"

namespace viduvurar::exec {

Result<QueryResult, sql::SqlError> explain_statement(ExplainContext& context, const sql::Statement& statement);

Result<ExplainLines, sql::SqlError> explain_query_body(ExplainContext& context, const sql::SelectBody& body,
                                                       const std::vector<std::string>& cte_names);

Result<ExplainLines, sql::SqlError> explain_update_delete(ExplainContext& context, const std::string& table,
                                                          const sql::Expr* where, const char* keyword);

struct AnalyzeStats {
  std::chrono::nanoseconds elapsed{0};
  std::optional<std::uint64_t> scanned;  // present only when non-zero
  std::uint64_t emitted = 0;
};

struct AnalyzeScope {
  std::chrono::steady_clock::time_point start;
};

AnalyzeScope analyze_begin();
AnalyzeStats analyze_end(const AnalyzeScope& scope, std::uint64_t emitted);
void append_analyze_stats(QueryResult& result, const AnalyzeStats& stats);
// The lines of what the run chose at a plan's adaptive nodes (the index-probe
// joins and the stages that print as the route they feed,
// exec/analyze_log.hpp), appended after the plan's lines.
void append_analyze_lines(QueryResult& result, std::vector<std::string> lines);

}  // namespace viduvurar::exec
