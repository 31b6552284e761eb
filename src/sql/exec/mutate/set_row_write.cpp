#include "sql/exec/mutate/set_row_write.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sql/catalog/names.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/exec/mutate/record_plans.hpp"
#include "sql/exec/write/row_mutation.hpp"

namespace viduvurar::exec {

namespace {

// The column each SET item assigns, resolved once for every row.
Result<std::vector<std::size_t>, sql::SqlError> assigned_columns(const sql::TableSchema& table,
                                                                std::span<const sql::Assignment> list) {
  std::vector<std::size_t> out;
  for (const sql::Assignment& a : list) {
    const auto at = std::find_if(table.columns.begin(), table.columns.end(),
                                 [&](const sql::ColumnDef& c) { return catalog::names_equal(c.name, a.column); });
    if (at == table.columns.end()) return Err{sql::SqlError::column_not_found(a.column)};
    if (at->generated_kind != sql::GeneratedColumnKind::None)
      return Err{sql::SqlError::cannot_update_generated_column(at->name)};
    out.push_back(static_cast<std::size_t>(at - table.columns.begin()));
  }
  return out;
}

// The stored cells a new row may differ in from its old record: each
// assigned column and every STORED generated column; none when one of them
// has no physical position (then every record is encoded anew).
std::optional<std::vector<InputColumn>> changed_cells(const sql::TableSchema& table,
                                                      std::span<const std::size_t> targets) {
  std::vector<InputColumn> out;
  const auto add = [&](std::size_t logical) {
    const auto at = static_cast<std::uint16_t>(logical);
    const std::optional<std::uint32_t> physical = physical_position(table, at);
    if (physical) out.push_back(InputColumn{at, *physical});
    return physical.has_value();
  };
  for (const std::size_t t : targets)
    if (!add(t)) return std::nullopt;
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    if (table.columns[i].generated_kind == sql::GeneratedColumnKind::Stored && !add(i)) return std::nullopt;
  return out;
}

}  // namespace

Result<std::optional<std::uint64_t>, sql::SqlError> write_per_row_set(storage::WriteTxn& txn,
                                                                      const sql::TableSchema& table,
                                                                      const eval::ColumnScope& scope,
                                                                      std::span<const sql::Assignment> set_list,
                                                                      FlatCandidates& rows,
                                                                      std::span<const std::size_t> kept,
                                                                      const RewrittenWrite::ValueExprs& values,
                                                                      const RewrittenWrite::AnswerAhead& ahead,
                                                                      std::span<const sql::Value> params) {
  using Out = std::optional<std::uint64_t>;
  const PackedBytes& keys = rows.keys;
  const auto ascending = [&](std::size_t a, std::size_t b) {
    const ByteView x = keys.at(a), y = keys.at(b);
    return !std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  if (std::adjacent_find(kept.begin(), kept.end(), ascending) != kept.end()) return Out();
  const CancelToken* cancel = txn.cancel().get();
  const bool generated = std::any_of(table.columns.begin(), table.columns.end(), [](const sql::ColumnDef& c) {
    return c.generated_kind != sql::GeneratedColumnKind::None;
  });
  const std::vector<std::size_t> targets = VIDU_TRY(assigned_columns(table, set_list));
  const std::optional<std::vector<InputColumn>> changed = changed_cells(table, targets);
  if (ahead)
    VIDU_TRY(ahead(txn, kept.size(), [&](std::size_t k) { return std::span<const sql::Value>(rows.row(kept[k])); }));
  sql::ByteBuffer scratch;
  // The records patched where they were kept (the others empty), and the
  // records made anew, taken in order when the pairs are made.
  std::vector<ByteView> patched(kept.size());
  PackedBytes made;
  std::vector<sql::Value> cells;
  sql::ByteBuffer record;
  std::vector<const sql::Expr*> exprs;
  std::vector<sql::Value> assigned;
  // The row being computed: the candidate's own values, changed where they
  // lie (nothing reads a kept row's values after its turn); moved into
  // `owned` only when generated columns are recomputed, which take a Row.
  Row owned;
  for (std::size_t at = 0; at < kept.size(); ++at) {
    if (is_cancelled(txn.cancel())) return Err{sql::SqlError::interrupted()};
    std::span<sql::Value> row = rows.row(kept[at]);
    if (generated) {
      owned.assign(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
      row = owned;
    }
    VIDU_TRY(values(txn, row, exprs));
    // Every value reads the old row; the row takes them once all are made.
    assigned.clear();
    for (std::size_t i = 0; i < targets.size(); ++i)
      assigned.push_back(VIDU_TRY(convert_assigned(VIDU_TRY(eval::eval_in_row(*exprs[i], scope, row, params, cancel)),
                                                   table.columns[targets[i]], table.strict)));
    for (std::size_t i = 0; i < targets.size(); ++i) row[targets[i]] = std::move(assigned[i]);
    if (generated) VIDU_TRY(recompute_generated_columns(table, scope, owned, cancel));
    VIDU_TRY(check_constraints(table, scope, row, cancel));
    const std::span<std::uint8_t> stored = rows.records.at(kept[at]);
    if (changed && record_has_current_layout(table, ByteView(stored))) {
      // The old record with the cells that may have changed written over:
      // where it was kept while each new cell fits its old one's place,
      // else in a copy laid out anew.
      std::size_t c = 0;
      while (c < changed->size() &&
             VIDU_TRY(try_patch_column_in_place(stored, (*changed)[c].physical, row[(*changed)[c].logical])))
        ++c;
      if (c == changed->size()) {
        patched[at] = ByteView(stored);
        continue;
      }
      record.assign(stored.begin(), stored.end());
      for (; c < changed->size(); ++c)
        VIDU_TRY(patch_owned_column(record, (*changed)[c].physical, row[(*changed)[c].logical], scratch));
    } else {
      encode_stored_record(table, row, cells, record);
    }
    if (record.size() > kMaxUpdatedRecord) return Err{sql::SqlError::row_too_large(record.size(), kMaxUpdatedRecord)};
    made.push(record);
  }
  std::vector<std::pair<ByteView, ByteView>> pairs;
  pairs.reserve(kept.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < kept.size(); ++i)
    pairs.emplace_back(keys.at(kept[i]), patched[i].data() != nullptr ? patched[i] : std::as_const(made).at(next++));
  VIDU_TRY(txn.replace_batch(table.name, pairs));
  return Out(kept.size());
}

}  // namespace viduvurar::exec
