/*
 * Walks the rows of one table for a subquery block and hands each row the WHERE keeps to a visitor
 * until it has seen enough. The first run compiles the filter and may group the table's rows by
 * key; later runs rebind that filter and use the groups when their values allow it, else they walk
 * the planned path. Filter, groups and row buffer live in the shared state, so runs on one object
 * must not overlap.
 */
#include "sql/exec/select/prepared_row_walk.hpp"

#include <algorithm>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/prepared_key_read.hpp"
#include "sql/plan/planner.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

namespace {

// EXISTS over the block counts its rows only: one per table row the WHERE
// keeps when nothing groups them or cuts them short.
bool rows_are_table_rows(const sql::SelectStmt& b) {
  if (!b.group_by.empty() || b.having || b.limit || b.offset) return false;
  // Without GROUP BY, SELECT count(*) gives one row even when the WHERE keeps none, so EXISTS
  // could not be decided from table rows.
  return std::none_of(b.columns.begin(), b.columns.end(), [](const sql::SelectItem& item) {
    return item.kind == sql::SelectItem::Kind::Expr && sql::expr_contains_aggregate(**item.expr, true);
  });
}

}  // namespace

std::optional<PreparedRowWalk> PreparedRowWalk::prepare(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                        const sql::SelectStmt& block, bool rows_only) {
  const sql::TableSchema* table = prepared_read_table(catalog, named, block);
  if (!table) return std::nullopt;
  if (rows_only ? !rows_are_table_rows(block) : !plain_projection(block) || block.columns.size() != 1)
    return std::nullopt;
  auto state = std::make_unique<State>();
  state->table = *table;
  state->scope = eval::build_column_scope(state->table.columns);
  state->rows_only = rows_only;
  std::vector<const sql::Expr*> exprs{&**block.where_clause};
  if (!rows_only) {
    const sql::Expr& item = **block.columns.front().expr;
    state->item_column = item_column(item, state->scope);
    exprs.push_back(&item);
  }
  std::optional<std::vector<std::uint16_t>> read = block_columns_read(exprs, state->scope, state->table.columns.size());
  // When a reference cannot be resolved to a column, every column is decoded rather than risk
  // leaving out one that is read.
  state->decoder = read ? plan::build_decode_plan(state->table, std::move(*read))
                        : plan::build_full_decoder(state->table);
  PreparedRowWalk out;
  out.state_ = std::move(state);
  return out;
}

Result<void, sql::SqlError> PreparedRowWalk::run(const sql::SelectStmt& block, SubqueryTxn txn, const Visit& visit) {
  State& st = *state_;
  const CancelTokenRef token = txn.cancel();
  const CancelToken* cancel = token.get();
  const sql::Expr& where = **block.where_clause;
  // A filter left unbound would test rows against the previous run's outer values, so one that
  // cannot be rebound is compiled again.
  if (!st.filter || !st.filter->leaves_rebindable() || !st.filter->rebind_leaves())
    st.filter = ScanFilterProgram::compile(where, st.scope, txn.params);
  const sql::Expr* item = st.rows_only ? nullptr : &**block.columns.front().expr;
  const sql::Value none;
  // Tests the WHERE on a decoded row and hands it over when kept; whether to go on.
  const auto hand = [&](const Row& row) -> Result<bool, sql::SqlError> {
    // The WHERE goes first so that, in SELECT 10 / d with WHERE d <> 0, a row with d = 0 is
    // dropped before the division.
    if (!VIDU_TRY(st.filter->passes(row, cancel))) return true;
    if (!item) return visit(none);
    // The visitor gets a reference into the row, valid only during the call when the row is the
    // reused buffer.
    if (st.item_column) return visit(row[*st.item_column]);
    return visit(VIDU_TRY(eval::eval_in_row(*item, st.scope, row, txn.params, cancel)));
  };
  // The access path is planned for this run's bounds only when the rows
  // are walked (and once to decide on grouping): a grouped run needs none.
  std::optional<plan::AccessPath> path;
  if (!st.groups_tried) {
    // Set before the attempt, so grouping is tried once even if it is declined or fails.
    st.groups_tried = true;
    path = plan::plan_access_path(st.table, &where, true, txn.params);
    if (!path_narrows(*path)) st.groups = HashedRowGroups::plan(where, st.scope);
    if (st.groups && !VIDU_TRY(st.groups->build(txn, st.table, st.decoder, st.scope, cancel))) st.groups.reset();
  }
  if (st.groups) {
    // No candidate list means this run's values cannot use the groups, and it falls through to the
    // walk; an empty list means no row matches, and the run ends without a visit.
    if (const auto candidates = st.groups->candidates(st.scope, txn.params, cancel)) {
      for (const std::uint32_t at : *candidates)
        if (!VIDU_TRY(hand(st.groups->row(at)))) break;
      return {};
    }
  }
  // A first run that did not group reuses the path planned above.
  if (!path) path = plan::plan_access_path(st.table, &where, true, txn.params);
  auto step = [&](ByteView key, ByteView record) -> Result<storage::ScanStep, sql::SqlError> {
    // Resetting the buffer clears the previous row's values and leaves columns outside the decode
    // plan NULL.
    st.row.assign(st.decoder.plan.width, sql::Value());
    VIDU_TRY(plan::decode_into(st.decoder, key, record, st.row, cancel));
    return VIDU_TRY(hand(st.row)) ? storage::ScanStep::Continue : storage::ScanStep::Stop;
  };
  return walk_path_entries(txn, st.table, *path, step);
}

}  // namespace viduvurar::exec
