/*
 * Prepares joins for SELECT and leaves the joining itself to lower layers. The two entries over
 * catalog tables share their steps: resolve the sources, prepare an optional column plan, join.
 * One reads its rows from a snapshot through a callback, the other through the write transaction
 * and then runs the select pipeline. The third entry takes rows already in memory, derives the
 * keys from the join clause and describes the join in a spec.
 */
#include "sql/exec/join/join_select.hpp"

#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/select/pipeline.hpp"

namespace viduvurar::exec {

using sql::SqlError;

Result<JoinedRows, SqlError> join_two_sources(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                              const sql::SelectStmt& block, const CancelToken* cancel) {
  const std::vector<JoinSource> sources = VIDU_TRY(resolve_join_sources(catalog, block));
  const std::optional<JoinColumnPlan> plan = prepare_join(block, sources);
  return join_sources(
      block.joins, sources, plan ? &*plan : nullptr,
      [&snapshot](const sql::TableSchema& t, const std::vector<std::uint16_t>* c) {
        return snapshot_source_rows(snapshot, t, c);
      },
      cancel);
}

Result<QueryResult, SqlError> execute_join_select_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                               const sql::SelectStmt& block) {
  // The pipeline input gets only a raw pointer from this reference, so the reference stays in
  // scope until the pipeline returns.
  const CancelTokenRef token = txn.cancel();
  const std::vector<JoinSource> sources = VIDU_TRY(resolve_join_sources(catalog, block));
  const std::optional<JoinColumnPlan> plan = prepare_join(block, sources);
  JoinedRows joined = VIDU_TRY(join_sources_in_write_txn(txn, block.joins, sources, plan ? &*plan : nullptr));
  PipelineInput in;
  in.columns = joined.columns;
  in.stmt = &block;
  in.width = joined.columns.size();
  in.cancel = token.get();
  return run_select_pipeline(std::move(joined.rows), in);
}

Result<std::vector<Row>, SqlError> execute_join(std::vector<Row> left, const std::vector<Row>& right,
                                                const sql::JoinClause& join, std::span<const sql::ColumnDef> combined,
                                                std::size_t left_width, std::size_t right_width,
                                                const CancelToken* cancel) {
  const OutputColumns layout(combined.begin(), combined.end());
  const JoinKeys keys = extract_join_keys(join, layout, left_width);
  JoinSpec spec;
  spec.kind = join.join_type;
  spec.on = join.on_clause ? join.on_clause->get() : nullptr;
  // The spec holds the addresses of the locals `layout` and `keys`, so it must not outlive this
  // call.
  spec.layout = &layout;
  spec.left_width = left_width;
  spec.right_width = right_width;
  spec.keys = &keys;
  spec.token = cancel;
  return execute_join(std::move(left), std::span<const Row>(right), spec);
}

}  // namespace viduvurar::exec
