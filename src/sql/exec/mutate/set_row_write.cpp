#include "sql/exec/mutate/set_row_write.hpp"

#include <algorithm>
#include <utility>

#include "sql/exec/index_entries.hpp"
#include "sql/exec/mutate/row_mutation.hpp"

namespace viduvurar::exec {

Result<std::optional<std::uint64_t>, sql::SqlError> write_per_row_set(storage::WriteTxn& txn,
                                                                      const sql::TableSchema& table,
                                                                      const eval::ColumnScope& scope,
                                                                      const std::vector<KeyedRow>& rows,
                                                                      const SetRowBinder& binder) {
  using Out = std::optional<std::uint64_t>;
  const auto ascending = [](const KeyedRow& a, const KeyedRow& b) { return !(a.key < b.key); };
  if (std::adjacent_find(rows.begin(), rows.end(), ascending) != rows.end()) return Out();
  const CancelToken* cancel = txn.cancel().get();
  // One buffer of records, cut into the pairs once it stops growing.
  sql::ByteBuffer records;
  std::vector<std::size_t> ends;
  ends.reserve(rows.size());
  std::vector<sql::Value> cells;
  sql::ByteBuffer record;
  for (const KeyedRow& r : rows) {
    if (is_cancelled(txn.cancel())) return Err{sql::SqlError::interrupted()};
    const std::vector<sql::Assignment> list = VIDU_TRY(binder(txn, r.row));
    const Row updated = VIDU_TRY(apply_assignments(table, scope, list, r.row, cancel));
    VIDU_TRY(check_constraints(table, scope, updated, cancel));
    record.clear();
    encode_stored_record(table, updated, cells, record);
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
