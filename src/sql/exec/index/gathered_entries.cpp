/*
 * Collects the index entry keys of rows and applies whole batches of keys to one tree in ascending
 * order. Removal and insertion both get their order from gathered_key_order, which sorts positions
 * and leaves the packed bytes where they are. The key and value views they build point into the
 * GatheredKeys buffers, so those must not change until the call returns.
 */
#include "sql/exec/index/gathered_entries.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"

#include "sql/exec/index/index_entries.hpp"
#include "storage/page/page.hpp"
#include "storage/txn/write_ahead.hpp"
#include "storage/txn/write_range_delete.hpp"

namespace viduvurar::exec {

Result<void, sql::SqlError> gather_row_entries(const sql::TableSchema& table, const IndexExpressions& exprs,
                                               std::span<const sql::Value> row,
                                               std::span<const sql::Value> primary_key, const CancelTokenRef& cancel,
                                               std::vector<GatheredKeys>& out, sql::ByteBuffer& entry_key,
                                               sql::ByteBuffer& entry_value) {
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const sql::IndexSchema& index = table.indexes[i];
    if (!VIDU_TRY(index_holds_row(index, &exprs, row, cancel))) continue;
    VIDU_TRY(build_index_entry(index, &exprs, row, primary_key, cancel, entry_key, entry_value));
    // add copies the bytes, which lets the next index reuse the scratch buffer. If a later index
    // fails, the keys added before it remain in `out`.
    out[i].add(entry_key);
  }
  return {};
}

namespace {

// The first eight bytes of a key, zero-padded, as a big-endian number: two
// keys whose prefixes differ compare as their prefixes do.
std::uint64_t key_prefix(ByteView key) noexcept {
  // The first byte lands in the most significant place, so "ab" becomes 0x6162000000000000 and
  // numeric order follows byte order.
  std::uint8_t head[8] = {};
  std::memcpy(head, key.data(), std::min<std::size_t>(key.size(), sizeof head));
  return load_be<std::uint64_t>(head);
}

}  // namespace

std::vector<std::uint32_t> gathered_key_order(const GatheredKeys& gathered) {
  struct Ranked {
    std::uint64_t prefix;
    std::uint32_t at;
  };
  std::vector<Ranked> ranked(gathered.size());
  for (std::size_t i = 0; i < gathered.size(); ++i)
    ranked[i] = Ranked{key_prefix(gathered.at(i)), static_cast<std::uint32_t>(i)};
  const auto before = [&](const Ranked& a, const Ranked& b) {
    // Equal prefixes do not prove equal keys: "a" and "a" followed by a zero byte pad to the same
    // number, so ties go on to the full keys.
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = storage::compare_keys(gathered.at(a.at), gathered.at(b.at));
    // std::sort is not stable; comparing positions last is what keeps equal keys in gathering
    // order.
    return c != 0 ? c < 0 : a.at < b.at;
  };
  if (!std::is_sorted(ranked.begin(), ranked.end(), before)) std::sort(ranked.begin(), ranked.end(), before);
  std::vector<std::uint32_t> order(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) order[i] = ranked[i].at;
  return order;
}

Result<void, sql::SqlError> remove_gathered_keys(storage::WriteTxn& txn, std::string_view tree,
                                                 const GatheredKeys& gathered) {
  using Cell = storage::WriteTxn::RangeCell;
  if (gathered.spans.empty()) return {};
  std::vector<ByteView> keys;
  keys.reserve(gathered.size());
  for (std::uint32_t i : gathered_key_order(gathered)) keys.push_back(gathered.at(i));
  auto fail = [](storage::StorageError e) { return Err{sql::SqlError::storage(std::move(e))}; };
  auto entries = txn.table_entry_count(tree);
  if (!entries.ok()) return fail(std::move(entries).error());
  // With 10 keys the product is 320: a tree of 1000 entries is handled key by key, one of 320 or
  // fewer in a single walk.
  if (keys.size() * kWalkDensity < *entries) {
    if (auto done = storage::delete_sorted_keys(txn, tree, keys); !done.ok()) return fail(std::move(done).error());
    return {};
  }
  // `next` lives across the callback's calls and only moves forward, merging the sorted keys with
  // the ascending cells. For keys 3, 5, 5 and cells 3, 4, 5, 6: 3 is removed, 4 kept, 5 removed,
  // and at 6 the duplicate 5 is skipped and the walk stops.
  std::size_t next = 0;
  auto removed = txn.delete_range<storage::StorageError>(
      tree, keys.front(), [&](ByteView cell) -> Result<Cell, storage::StorageError> {
        for (; next < keys.size(); ++next) {
          const int c = storage::compare_keys(keys[next], cell);
          if (c > 0) return Cell::Keep;
          if (c == 0) {
            ++next;
            return Cell::Remove;
          }
        }
        return Cell::Stop;
      });
  if (!removed.ok()) return fail(std::move(removed).error());
  return {};
}

// Pairs with equal keys have no tie-break here, so their relative order is not kept when a sort is
// needed.
void sort_pairs_by_key(std::vector<std::pair<ByteView, ByteView>>& pairs) {
  const auto before = [](const auto& a, const auto& b) { return storage::compare_keys(a.first, b.first) < 0; };
  if (!std::is_sorted(pairs.begin(), pairs.end(), before)) std::sort(pairs.begin(), pairs.end(), before);
}

Result<void, sql::SqlError> insert_gathered_entries(storage::WriteTxn& txn, std::string_view tree,
                                                    const GatheredKeys& keys, const GatheredKeys& values) {
  if (keys.empty()) return {};
  std::vector<std::pair<ByteView, ByteView>> pairs;
  pairs.reserve(keys.size());
  // Key and value are matched by gathering position, so `values` needs an entry for every key,
  // added in the same order.
  for (std::uint32_t i : gathered_key_order(keys)) pairs.emplace_back(keys.at(i), values.at(i));
  VIDU_TRY(txn.insert_sorted_batch(tree, pairs));
  return {};
}

}  // namespace viduvurar::exec
