#include "sql/exec/mutate/set_row_write.hpp"

#include <algorithm>
#include <utility>

#include "sql/catalog/names.hpp"
#include "sql/exec/index_entries.hpp"
#include "sql/exec/mutate/row_mutation.hpp"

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

}  // namespace

Result<std::optional<std::uint64_t>, sql::SqlError> write_per_row_set(storage::WriteTxn& txn,
                                                                      const sql::TableSchema& table,
                                                                      const eval::ColumnScope& scope,
                                                                      std::span<const sql::Assignment> set_list,
                                                                      std::vector<KeyedRow>& rows,
                                                                      const RewrittenWrite::ValueExprs& values) {
  using Out = std::optional<std::uint64_t>;
  const auto ascending = [](const KeyedRow& a, const KeyedRow& b) { return !(a.key < b.key); };
  if (std::adjacent_find(rows.begin(), rows.end(), ascending) != rows.end()) return Out();
  const CancelToken* cancel = txn.cancel().get();
  const std::vector<std::size_t> targets = VIDU_TRY(assigned_columns(table, set_list));
  // One buffer of records, cut into the pairs once it stops growing.
  sql::ByteBuffer records;
  std::vector<std::size_t> ends;
  ends.reserve(rows.size());
  std::vector<sql::Value> cells;
  sql::ByteBuffer record;
  std::vector<const sql::Expr*> exprs;
  std::vector<sql::Value> assigned;
  for (KeyedRow& r : rows) {
    if (is_cancelled(txn.cancel())) return Err{sql::SqlError::interrupted()};
    VIDU_TRY(values(txn, r.row, exprs));
    // Every value reads the old row; the row takes them once all are made.
    assigned.clear();
    for (std::size_t i = 0; i < targets.size(); ++i)
      assigned.push_back(VIDU_TRY(
          convert_assigned(VIDU_TRY(eval_in_row(*exprs[i], scope, r.row, cancel)), table.columns[targets[i]], table.strict)));
    for (std::size_t i = 0; i < targets.size(); ++i) r.row[targets[i]] = std::move(assigned[i]);
    VIDU_TRY(recompute_generated_columns(table, scope, r.row, cancel));
    VIDU_TRY(check_constraints(table, scope, r.row, cancel));
    record.clear();
    encode_stored_record(table, r.row, cells, record);
    if (record.size() > kMaxUpdatedRecord) return Err{sql::SqlError::row_too_large(record.size(), kMaxUpdatedRecord)};
    records.insert(records.end(), record.begin(), record.end());
    ends.push_back(records.size());
  }
  std::vector<std::pair<ByteView, ByteView>> pairs;
  pairs.reserve(rows.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    pairs.emplace_back(ByteView(rows[i].key), ByteView(records.data() + start, ends[i] - start));
    start = ends[i];
  }
  VIDU_TRY(txn.replace_batch(table.name, pairs));
  return Out(rows.size());
}

}  // namespace viduvurar::exec
