/*
 * Turns the entries of one index into table-width rows without a table lookup. walk_covering maps
 * index ordinals to table positions, then lets walk_key_spans run over the path's key spans, with
 * index_range_verdict judging keys, and decodes an entry into the row that `row_for` supplies
 * before `done` receives it. The two public functions differ in those callbacks: one refills a
 * single buffer and passes it to the visitor, the other appends a new row per entry and returns
 * them all.
 */
#include "sql/exec/scan/covering_walk.hpp"

#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/scan/scan_keys.hpp"

namespace viduvurar::exec {

namespace {

// Decodes `n` key values from the front of `bytes`, handing each with its
// ordinal to `place`; the bytes used.
template <class Place>
Result<std::size_t, sql::SqlError> decode_front(ByteView bytes, std::size_t n, Place&& place) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sql::Decoded<sql::Value> d = VIDU_TRY(sql::decode_key_value(bytes.subspan(at)));
    place(i, std::move(d.value));
    at += d.used;
  }
  return at;
}

// The walk over the path's spans: `row_for()` gives the row an entry fills
// (covered columns overwritten, the others as the caller left them), `done`
// takes it once filled.
template <class RowFor, class Done>
Result<void, sql::SqlError> walk_covering(const sql::TableSchema& table, storage::ReadTxn& snapshot,
                                          const plan::IndexScan& path, const plan::CoveringMap& columns,
                                          const CancelToken* token, RowFor&& row_for, Done&& done) {
  const sql::IndexSchema* index = catalog::find_index(table, path.index_name);
  VIDU_ASSERT(index != nullptr, "a covering path names an index of its table");
  const std::size_t index_columns = index->key_parts.size();
  const std::size_t pk_columns = table.primary_key.size();
  // Index ordinal -> table position, for the covered ordinals.
  std::vector<std::optional<std::size_t>> slot_of(index_columns);
  // Each pair is table column, then index ordinal, which must be below index_columns: the pair (4,
  // 1) sends the second key value to column 4.
  for (const auto& [column, ordinal] : columns) slot_of[ordinal] = column;

  if (token && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return walk_key_spans<sql::SqlError>(
      plan::range_key_spans(path.prefix, path.bounds),
      [&](ByteView start, auto&& step) {
        return snapshot.for_each_from<sql::SqlError, storage::ScanPoll::PerLeaf>(path.tree_name, start, step);
      },
      [&](ByteView key) { return index_range_verdict(path, index_columns, key); },
      [&](ByteView key, ByteView value) -> Result<storage::ScanStep, sql::SqlError> {
        plan::Row& row = row_for();
        // Every index column is decoded, covered or not, because only the lengths of all of them
        // show where a primary key in the key bytes starts.
        const std::size_t used = VIDU_TRY(decode_front(key, index_columns, [&](std::size_t i, sql::Value v) {
          if (slot_of[i]) row[*slot_of[i]] = std::move(v);
        }));
        const ByteView pk = (path.unique && !value.empty()) ? value : key.subspan(used);
        // The k-th value belongs to the k-th primary-key column, not to column k: with a primary
        // key of (2, 0) the first value goes to column 2.
        VIDU_TRY(decode_front(pk, pk_columns,
                              [&](std::size_t k, sql::Value v) { row[table.primary_key[k]] = std::move(v); }));
        VIDU_TRY(done(row));
        return storage::ScanStep::Continue;
      });
}

}  // namespace

Result<void, sql::SqlError> for_each_covering_row(const sql::TableSchema& table, storage::ReadTxn& snapshot,
                                                  const plan::IndexScan& path, const plan::CoveringMap& columns,
                                                  const CancelToken* token, const CoveringRowVisit& visit) {
  // One buffer serves all entries, so `visit` must copy whatever it wants to keep after it
  // returns.
  plan::Row row(table.columns.size(), sql::Value::null());
  return walk_covering(
      table, snapshot, path, columns, token, [&]() -> plan::Row& { return row; },
      [&](const plan::Row& filled) { return visit(filled); });
}

Result<std::vector<plan::Row>, sql::SqlError> covering_index_walk(const sql::TableSchema& table,
                                                                  storage::ReadTxn& snapshot,
                                                                  const plan::IndexScan& path,
                                                                  const plan::CoveringMap& columns,
                                                                  const CancelToken* token) {
  std::vector<plan::Row> rows;
  // A row is appended before its entry is decoded, so a decoding error leaves a half-filled last
  // row; the early return drops the vector with it.
  VIDU_TRY(walk_covering(
      table, snapshot, path, columns, token,
      [&]() -> plan::Row& { return rows.emplace_back(table.columns.size(), sql::Value::null()); },
      [](const plan::Row&) -> Result<void, sql::SqlError> { return {}; }));
  return rows;
}

}  // namespace viduvurar::exec
