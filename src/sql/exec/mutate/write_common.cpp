/*
 * Holds the steps around a write that do not depend on how rows are stored: finding the target,
 * preparing the table, choosing the rows and shaping the result. A stored table's statement
 * resolves its name first, then runs one of the two begin functions, then filters its scanned
 * candidates, and builds its result after the rows are written. Candidates come in two forms,
 * owned keyed rows and flat storage addressed by position, and each has its own filter;
 * `keyed_rows` turns the second form into the first. Both filters keep the scan order.
 */
#include "sql/exec/mutate/write_common.hpp"

#include <iterator>
#include <utility>

#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/in_list_sets.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/mutate/view_writes.hpp"
#include "sql/exec/scan/scan_keys.hpp"

namespace viduvurar::exec {

Result<WriteTarget, sql::SqlError> resolve_write_target(const catalog::Catalog& catalog, std::string_view written,
                                                        sql::TriggerEvent::Kind event) {
  // Lookups use the folded name, while the errors below quote the name as the statement wrote it.
  const std::string folded = catalog::fold_name(written);
  if (const catalog::ViewDefinition* view = catalog::find_view(catalog, folded)) {
    // On success exactly one of the two pointers is set, and callers branch on `view`. Both point
    // at what the catalog lookup returned, so a caller that lets the catalog change while it runs
    // needs its own copy, as `execute_update` makes of the table.
    if (view_has_instead_of(catalog, folded, event)) return WriteTarget{nullptr, view};
    return Err{sql::SqlError::cannot_modify_view(std::string(written))};
  }
  if (catalog::find_matview(catalog, folded))
    return Err{sql::SqlError::cannot_modify_view("materialized view '" + std::string(written) +
                                                 "' is read-only — use REFRESH MATERIALIZED VIEW")};
  const sql::TableSchema* table = catalog::find_table(catalog, folded);
  if (!table) return Err{sql::SqlError::table_not_found(std::string(written))};
  return WriteTarget{table, nullptr};
}

Result<RewrittenWrite, sql::SqlError> begin_table_write(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                        const sql::TableSchema& table, std::string_view written,
                                                        const sql::Expr* where,
                                                        std::span<const sql::Assignment> set_list,
                                                        const SharedNameMap* named, std::span<const sql::Value> params) {
  // Subqueries come first, so an error in one returns before the table is noted as written or its
  // ANN segment is dropped.
  RewrittenWrite rewritten = VIDU_TRY(rewrite_write_subqueries(txn, catalog, table, written, where, set_list,
                                                               named ? *named : SharedNameMap{}, params));
  VIDU_TRY(begin_plain_table_write(txn, catalog, table, set_list));
  return rewritten;
}

Result<void, sql::SqlError> begin_plain_table_write(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                    const sql::TableSchema& table,
                                                    std::span<const sql::Assignment> set_list) {
  // An UPDATE names its SET list; a DELETE passes none.
  if (set_list.empty()) {
    catalog::note_table_written(catalog, table.name);
  } else {
    // The SET list is handed on because an UPDATE's effect on the ANN state depends on which
    // columns it assigns, whereas a DELETE is noted for the table as a whole.
    note_update_written(catalog, table, set_list);
  }
  if (table_has_ann_index(table)) VIDU_TRY(drop_persisted_ann_segment(txn, table.name));
  return {};
}

Result<std::vector<KeyedRow>, sql::SqlError> filter_rows_by_where(std::vector<WriteCandidate> candidates,
                                                                  const sql::Expr* where,
                                                                  const eval::ColumnScope& scope,
                                                                  std::span<const sql::Value> params,
                                                                  const CancelToken* cancel) {
  std::vector<KeyedRow> out;
  out.reserve(candidates.size());
  // The WHERE is the same for every row: its long IN lists of constants are
  // read into sets once.
  const eval::ConstantInListScope in_lists;
  // Keys and rows are moved out of kept candidates, so each is tested before it is moved; rejected
  // ones are destroyed with the by-value vector. A null WHERE keeps every candidate, and an
  // evaluation error discards the whole result.
  for (WriteCandidate& c : candidates) {
    if (where && !filter_passes(VIDU_TRY(eval::eval_in_row(*where, scope, c.row, params, cancel)))) continue;
    out.push_back(KeyedRow{std::move(c.key), std::move(c.row)});
  }
  return out;
}

Result<std::vector<std::size_t>, sql::SqlError> filter_flat_by_where(FlatCandidates& candidates,
                                                                     const sql::Expr* where,
                                                                     const eval::ColumnScope& scope,
                                                                     std::span<const sql::Value> params,
                                                                     const CancelToken* cancel) {
  // Positions are collected instead of rows, so the values and stored records stay in place for a
  // writer that patches them. With three candidates where the WHERE is true for the first and
  // last, the result is {0, 2}. Positions rise, so candidates scanned in key order are still in
  // key order after filtering, which `write_per_row_set` needs.
  std::vector<std::size_t> out;
  out.reserve(candidates.size());
  // The WHERE is the same for every row: its long IN lists of constants are
  // read into sets once.
  const eval::ConstantInListScope in_lists;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (where && !filter_passes(VIDU_TRY(eval::eval_in_row(*where, scope, candidates.row(i), params, cancel))))
      continue;
    out.push_back(i);
  }
  return out;
}

// Call this at most once for a given position, since the row's values are moved away. UPDATE uses
// it when `write_per_row_set` declines the rows; that is possible only because declining leaves
// the candidates as they were.
std::vector<KeyedRow> keyed_rows(FlatCandidates& candidates, std::span<const std::size_t> kept) {
  std::vector<KeyedRow> out;
  out.reserve(kept.size());
  for (const std::size_t i : kept) {
    const ByteView key = std::as_const(candidates.keys).at(i);
    const std::span<sql::Value> row = candidates.row(i);
    // The key is only a view into the candidates' storage, so its bytes are copied and the result
    // can outlive `candidates`; the values are moved one by one out of the row's span.
    out.push_back(KeyedRow{sql::ByteBuffer(key.begin(), key.end()),
                           Row(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()))});
  }
  return out;
}

Result<WriteOutcome, sql::SqlError> finish_write_result(const std::vector<KeyedChange>& changes, std::uint64_t count,
                                                        const sql::TableSchema& table,
                                                        const std::optional<std::vector<sql::SelectItem>>& returning,
                                                        std::span<const sql::Value> params, const CancelToken* cancel) {
  WriteOutcome out;
  // The count is the caller's own figure and is not derived from `changes`, which are read only
  // when there is a RETURNING list.
  out.count = count;
  if (!returning) return out;
  std::vector<RowChange> projected;
  projected.reserve(changes.size());
  // Old and new values are both passed on, in the order of `changes`, so the projected rows are
  // built from the same sequence the write reported.
  for (const KeyedChange& c : changes) projected.push_back(RowChange{c.old_values, c.new_values});
  out.returning = VIDU_TRY(project_returning(table, *returning, projected, params, cancel));
  return out;
}

}  // namespace viduvurar::exec
