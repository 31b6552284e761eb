/*
 * Deletes the rows of an exact primary-key range in bulk and keeps the table's index trees in
 * step. The entry point turns away statements whose rows need individual work, plans the access
 * path and passes on only an exact key range. The removal then chooses one bounds check and uses
 * it twice: to read the rows and gather their index keys, and to remove the table entries.
 * Gathering has to come first, because index keys are built from rows that the removal takes away.
 */
#include "sql/exec/mutate/range_delete.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/index/gathered_entries.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/planner.hpp"

namespace viduvurar::exec {

namespace {

using Cell = storage::WriteTxn::RangeCell;

Cell cell_of(KeyRangeVerdict at) {
  switch (at) {
    case KeyRangeVerdict::Inside: return Cell::Remove;
    case KeyRangeVerdict::Skip: return Cell::Keep;
    case KeyRangeVerdict::Stop: break;
  }
  return Cell::Stop;
}

// The range's verdict for each key of its range span, handed to `run` as
// one callable: the INTEGER comparison for INTEGER bounds of an INTEGER key,
// else the general one.
template <class Run>
auto with_range_verdict(const sql::TableSchema& table, const plan::PrimaryKeyRange& range, Run&& run) {
  const bool integer_key = table.primary_key.size() == 1 &&
                           table.columns[table.primary_key[0]].data_type.tag == sql::ValueTag::Integer;
  if (integer_key) {
    if (const auto bounds = integer_key_bounds(range.bounds)) {
      // The callable refers to `bounds`, a local of this block, so `run` has to finish with it
      // before returning and must not keep it.
      return run([&](ByteView key) { return check_integer_range_bounds(key, *bounds); });
    }
  }
  // Also reached by an INTEGER key whose bounds gave no integer form, which is why `integer_key`
  // is still passed on.
  return run([&](ByteView key) { return check_range_bounds(key, integer_key, range.key_columns, range.bounds); });
}

// Reads the rows of the range and gathers every index's entry keys.
template <class InRange>
Result<std::vector<GatheredKeys>, sql::SqlError> gather_index_keys(storage::WriteTxn& txn,
                                                                   const sql::TableSchema& table,
                                                                   const plan::KeySpans& spans, InRange& in_range) {
  // One slot per index, in the order of `table.indexes`; the caller pairs keys with index trees by
  // this position.
  std::vector<GatheredKeys> out(table.indexes.size());
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  const IndexExpressions exprs(table, scope);
  const CancelTokenRef cancel = txn.cancel();
  std::vector<sql::Value> key_values(table.primary_key.size());
  sql::ByteBuffer entry_key, entry_value;
  VIDU_TRY(walk_key_spans<sql::SqlError>(
      spans, [&](ByteView start, auto&& step) { return txn.for_each_from<sql::SqlError>(table.name, start, step); },
      in_range, [&](ByteView key, ByteView record) -> Result<storage::ScanStep, sql::SqlError> {
        const plan::Row row = VIDU_TRY(plan::decode_row_values(table, scope, key, record, cancel.get()));
        // Key values follow the order of the primary key, not of the columns: with primary_key {2,
        // 0} they are row[2], then row[0].
        for (std::size_t p = 0; p < table.primary_key.size(); ++p) key_values[p] = row[table.primary_key[p]];
        VIDU_TRY(gather_row_entries(table, exprs, row, key_values, cancel, out, entry_key, entry_value));
        return storage::ScanStep::Continue;
      }));
  return out;
}

}  // namespace

bool delete_is_unobserved(catalog::Catalog& catalog, const sql::TableSchema& table, std::string_view folded) {
  for (const sql::IndexSchema& index : table.indexes)
    if (index.kind.inverted) return false;
  if (!fk_child_tables(catalog, table.name).empty()) return false;
  // Child tables found under either name rule the range form out; the second lookup is skipped
  // when both names are the same.
  if (folded != table.name && !fk_child_tables(catalog, folded).empty()) return false;
  return !has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Delete, std::nullopt);
}

Result<std::uint64_t, sql::SqlError> delete_key_range(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                      const plan::PrimaryKeyRange& range) {
  // No WHERE is evaluated from here on, so with an inexact range rows that fail the remaining
  // conditions would be deleted too.
  VIDU_ASSERT(range.exact, "a range removal deletes every row inside its bounds");
  const plan::KeySpans spans = plan::range_key_spans({}, range.bounds);
  return with_range_verdict(table, range, [&](auto&& in_range) -> Result<std::uint64_t, sql::SqlError> {
    std::vector<GatheredKeys> gathered;
    // Without indexes no row is decoded, and the empty `gathered` makes the last loop do nothing.
    if (!table.indexes.empty()) gathered = VIDU_TRY(gather_index_keys(txn, table, spans, in_range));
    std::uint64_t count = 0;
    for (const plan::KeySpan& span : spans.spans)
      count += VIDU_TRY(txn.delete_range<sql::SqlError>(
          table.name, span.seek, [&](ByteView key) -> Result<Cell, sql::SqlError> {
            // Skip keeps an entry and lets the walk go on, while Stop ends the walk of this span
            // only; the next span seeks afresh.
            return cell_of(VIDU_TRY(span_verdict(spans, span, key, in_range)));
          }));
    for (std::size_t i = 0; i < gathered.size(); ++i)
      VIDU_TRY(remove_gathered_keys(txn, catalog::index_tree_name(table.name, table.indexes[i].name), gathered[i]));
    return count;
  });
}

Result<std::optional<std::uint64_t>, sql::SqlError> try_delete_key_range(
    storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::TableSchema& table, std::string_view folded,
    const sql::Expr* where, std::span<const sql::Value> params, bool returning) {
  using Out = std::optional<std::uint64_t>;
  // An empty result tells the caller to delete another way, whereas a contained 0 means the range
  // form ran and found no row.
  if (where == nullptr || returning || !delete_is_unobserved(catalog, table, folded)) return Out();
  const plan::AccessPath path = plan::plan_access_path(table, where, false, params);
  // `range` points into `path`, so `path` has to stay alive until the removal is done.
  const auto* range = std::get_if<plan::PrimaryKeyRange>(&path);
  if (range == nullptr || !range->exact) return Out();
  return Out(VIDU_TRY(delete_key_range(txn, table, *range)));
}

}  // namespace viduvurar::exec
