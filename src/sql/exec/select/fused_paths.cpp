#include "sql/exec/select/fused_paths.hpp"

#include "sql/exec/select/aggregate_scan.hpp"
#include "sql/exec/select/distinct_columns.hpp"
#include "sql/exec/select/group_aggregate_scan.hpp"
#include "sql/exec/select/projection_scan.hpp"

namespace viduvurar::exec {

using Out = std::optional<QueryResult>;

Result<Out, sql::SqlError> run_fused_read_paths(storage::ReadTxn& snapshot, const sql::SelectStmt& s,
                                                const sql::TableSchema& table) {
  if (auto r = VIDU_TRY(scan_select_projection(s, table, snapshot))) return Out(std::move(*r));
  const CancelTokenRef token = snapshot.cancel();
  if (auto plan = VIDU_TRY(plan_aggregate_scan(s, table, token.get())))
    return Out(VIDU_TRY(execute_aggregate_scan(snapshot, s, table, *plan)));
  if (auto plan = VIDU_TRY(plan_group_aggregate(s, table)))
    return Out(VIDU_TRY(scan_group_aggregate(*plan, snapshot, table, where_access_path(s, table))));
  if (auto r = VIDU_TRY(select_distinct_columns(snapshot, s, table))) return Out(std::move(*r));
  return select_distinct_expressions(snapshot, s, table);
}

Result<Out, sql::SqlError> run_fused_write_paths(storage::WriteTxn& txn, const sql::SelectStmt& s,
                                                 const sql::TableSchema& table) {
  if (auto r = VIDU_TRY(scan_select_projection_in_write_txn(s, table, txn))) return Out(std::move(*r));
  if (auto plan = VIDU_TRY(plan_aggregate_scan(s, table, nullptr)))
    return Out(VIDU_TRY(aggregate_scan_in_write_txn(txn, s, table, *plan)));
  if (auto plan = VIDU_TRY(plan_group_aggregate(s, table)))
    return Out(VIDU_TRY(scan_group_aggregate_in_write_txn(*plan, txn, table, where_access_path(s, table))));
  return Out();
}

}  // namespace viduvurar::exec
