// Batched removal and insertion of many keys of one tree: the keys a
// statement removes (a table's primary keys, an index's entry keys) or the
// entries it adds are gathered first, sorted, and written in key order, so
// consecutive keys share one walk over the leaves instead of a descent from
// the root each.
//
// GatheredKeys packs byte strings in one buffer (no allocation per key).
// `gather_row_entries` adds one row's B-tree entry keys, one GatheredKeys
// per index of the table in index order, for exactly the indexes whose
// partial-index predicate holds for the row (the same entries
// remove_index_entries would remove). `remove_gathered_keys` removes a
// tree's gathered keys: below one removed key per kWalkDensity entries of
// the tree key by key (WriteTxn::delete_key), else in one walk from the
// first key to the last (WriteTxn::delete_range, each cell matched against
// the sorted keys). Either way an absent key is passed over, as delete_key
// passes over it, and the tree holds the same entries as after removing the
// keys one by one in any order. `insert_gathered_entries` writes gathered
// (key, value) pairs through WriteTxn::insert_sorted_batch: the same tree
// contents and entry count as inserting them one by one (a key already
// present has its value replaced, as WriteTxn::insert does).
//
// Errors: building an entry (a partial-index predicate, an expression key
// part) and the storage. Only B-tree indexes are handled; the caller leaves
// a table with a GIN, full-text or ANN index to the row-by-row path.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/index/index_expressions.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

struct GatheredKeys {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset, length

  void add(ByteView key) {
    spans.emplace_back(static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(key.size()));
    bytes.insert(bytes.end(), key.begin(), key.end());
  }
  void clear() noexcept {
    bytes.clear();
    spans.clear();
  }
  bool empty() const noexcept { return spans.empty(); }
  std::size_t size() const noexcept { return spans.size(); }
  ByteView at(std::size_t i) const noexcept { return {bytes.data() + spans[i].first, spans[i].second}; }
};

// Adds `row`'s entry key of every B-tree index whose predicate holds to
// out[i] (out has one GatheredKeys per index). `exprs` holds the table's
// index expressions; `entry_key`, `entry_value` are scratch.
Result<void, sql::SqlError> gather_row_entries(const sql::TableSchema& table, const IndexExpressions& exprs,
                                               std::span<const sql::Value> row,
                                               std::span<const sql::Value> primary_key, const CancelTokenRef& cancel,
                                               std::vector<GatheredKeys>& out, sql::ByteBuffer& entry_key,
                                               sql::ByteBuffer& entry_value);

// The positions of the gathered keys in ascending key order (equal keys in
// the order they were gathered).
std::vector<std::uint32_t> gathered_key_order(const GatheredKeys& gathered);

// Below one removed key per this many entries of a tree, its keys go key by
// key; from there on, in one walk over its leaves (a leaf holding none of
// them is only read).
constexpr std::uint64_t kWalkDensity = 32;

// Removes the gathered keys from the tree `tree`.
Result<void, sql::SqlError> remove_gathered_keys(storage::WriteTxn& txn, std::string_view tree,
                                                 const GatheredKeys& gathered);

// Sorts (key, value) pairs by key (left as they are when already sorted).
void sort_pairs_by_key(std::vector<std::pair<ByteView, ByteView>>& pairs);

// Inserts pair i = (keys.at(i), values.at(i)) of the gathered entries into
// `tree`, in key order.
Result<void, sql::SqlError> insert_gathered_entries(storage::WriteTxn& txn, std::string_view tree,
                                                    const GatheredKeys& keys, const GatheredKeys& values);

}  // namespace viduvurar::exec
