/*
 * Asks five stages in turn whether they can answer a SELECT over one table, and returns the first
 * answer given. An empty optional passes the block on to the next stage, while VIDU_TRY returns a
 * stage's error at once. The two aggregate stages are split into a plan step, which may decline,
 * and an execute step, whose result is final.
 */
#include "sql/exec/select/fused_paths.hpp"

#include "sql/exec/select/aggregate_scan.hpp"
#include "sql/exec/select/distinct_columns.hpp"
#include "sql/exec/select/group_aggregate_scan.hpp"
#include "sql/exec/select/projection_scan.hpp"
#include "sql/exec/select/stage_log.hpp"

namespace viduvurar::exec {

using Out = std::optional<QueryResult>;

namespace {

// A stage's answer, noted for EXPLAIN ANALYZE (stage_log.hpp).
Out noted(const char* stage, const sql::SelectStmt& s, const sql::TableSchema& table, QueryResult answered) {
  // The row count is read here because the next statement moves the result away.
  note_stage_run(stage, s, table, {}, answered.rows.size());
  return Out(std::move(answered));
}

}  // namespace

Result<Out, sql::SqlError> run_fused_paths(RunView view, const sql::SelectStmt& s,
                                           const sql::TableSchema& table) {
  if (auto r = VIDU_TRY(scan_select_projection(s, table, view)))
    return noted("PROJECTION STAGE", s, table, std::move(*r));
  const CancelTokenRef token = view.cancel();
  if (auto plan = VIDU_TRY(plan_aggregate_scan(s, table, view.params, token.get())))
    return Out(VIDU_TRY(execute_aggregate_scan(view, s, table, *plan)));
  // The WHERE's access path is worked out only once the plan has accepted the block.
  if (auto plan = VIDU_TRY(plan_group_aggregate(s, table, view.params)))
    return Out(VIDU_TRY(scan_group_aggregate(*plan, view, table, where_access_path(s, table, view.params))));
  if (auto r = VIDU_TRY(select_distinct_columns(view, s, table)))
    return noted("DISTINCT COLUMNS STAGE", s, table, std::move(*r));
  if (auto r = VIDU_TRY(select_distinct_expressions(view, s, table)))
    return noted("DISTINCT EXPRESSIONS STAGE", s, table, std::move(*r));
  return Out();
}

}  // namespace viduvurar::exec
