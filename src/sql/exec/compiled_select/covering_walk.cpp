/*
 * Answers a query from a secondary index without reading the table. It seeks to the start of the
 * path's range, walks entries until one falls past it, and rebuilds from each a row as wide as the
 * table. Indexed columns come from the entry's key, and primary-key columns from the entry's value
 * or the rest of its key.
 */
#include "sql/exec/compiled_select/covering_walk.hpp"

#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/scan_keys.hpp"

namespace viduvurar::exec {

namespace {

bool has_prefix(ByteView key, const sql::ByteBuffer& prefix) {
  // The size test guards std::equal, which reads prefix.size() bytes of the key. An empty prefix
  // matches every key.
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Decodes `n` key values from the front of `bytes`, handing each with its
// ordinal to `place`; the bytes used.
template <class Place>
Result<std::size_t, sql::SqlError> decode_front(ByteView bytes, std::size_t n, Place&& place) {
  // Each value reports how many bytes it took, and the next starts there: values of 3 and 5 bytes
  // are read at 0 and 3, and 8 is returned.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sql::Decoded<sql::Value> d = VIDU_TRY(sql::decode_key_value(bytes.subspan(at)));
    place(i, std::move(d.value));
    at += d.used;
  }
  return at;
}

}  // namespace

Result<std::vector<plan::Row>, sql::SqlError> covering_index_walk(const sql::TableSchema& table,
                                                                  storage::ReadTxn& snapshot,
                                                                  const plan::IndexScan& path,
                                                                  const plan::CoveringMap& columns,
                                                                  const CancelToken* token) {
  const sql::IndexSchema* index = catalog::find_index(table, path.index_name);
  VIDU_ASSERT(index != nullptr, "a covering path names an index of its table");
  const std::size_t index_columns = index->key_parts.size();
  const std::size_t pk_columns = table.primary_key.size();
  // Index ordinal -> table position, for the covered ordinals.
  std::vector<std::optional<std::size_t>> slot_of(index_columns);
  for (const auto& [column, ordinal] : columns) slot_of[ordinal] = column;

  if (token && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
  const std::optional<sql::ByteBuffer> lower = encode_bound_key(path.prefix, path.bounds);
  // Without a lower bound the walk starts at the prefix itself.
  const sql::ByteBuffer& seek = lower ? *lower : path.prefix;
  std::vector<plan::Row> rows;
  VIDU_TRY((snapshot.for_each_from<sql::SqlError, storage::ScanPoll::PerLeaf>(
      path.tree_name, seek, [&](ByteView key, ByteView value) -> Result<storage::ScanStep, sql::SqlError> {
        if (!has_prefix(key, path.prefix)) return storage::ScanStep::Stop;
        switch (VIDU_TRY(check_key_range(key, path.equality_columns, path.bounds, index_columns))) {
          case KeyRangeVerdict::Stop: return storage::ScanStep::Stop;
          // Skip passes over one entry and goes on, while Stop ends the walk.
          case KeyRangeVerdict::Skip: return storage::ScanStep::Continue;
          case KeyRangeVerdict::Inside: break;
        }
        // Columns the index does not hold stay NULL; values keep their table positions, so callers
        // can index the row by table column.
        plan::Row row(table.columns.size(), sql::Value::null());
        const std::size_t used = VIDU_TRY(decode_front(key, index_columns, [&](std::size_t i, sql::Value v) {
          // Uncovered parts are decoded and dropped, since the primary key starts only after the
          // last index part.
          if (slot_of[i]) row[*slot_of[i]] = std::move(v);
        }));
        // A unique index entry with a non-empty value holds the primary key there; otherwise the
        // key's remaining bytes do.
        const ByteView pk = (path.unique && !value.empty()) ? value : key.subspan(used);
        VIDU_TRY(decode_front(pk, pk_columns,
                              [&](std::size_t k, sql::Value v) { row[table.primary_key[k]] = std::move(v); }));
        rows.push_back(std::move(row));
        return storage::ScanStep::Continue;
      })));
  return rows;
}

}  // namespace viduvurar::exec
