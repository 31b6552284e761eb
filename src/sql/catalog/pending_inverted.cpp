#include "sql/catalog/pending_inverted.hpp"

#include <map>
#include <string>
#include <vector>

#include "sql/catalog/btree_entries.hpp"
#include "sql/encoding/inverted_entries.hpp"
#include "storage/format.hpp"

namespace viduvurar::catalog {
namespace {

// Flushed at this many queued bytes (keys and values) without waiting for a
// statement or the commit.
constexpr std::size_t kMaxQueuedBytes = 32u << 20;

// One row's queued entries: key and value bytes back to back in `bytes`.
class DeferredRow final : public storage::SqlRecord {
 public:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t key_len;
    std::uint32_t value_len;
  };
  std::string tree;
  sql::ByteBuffer bytes;
  std::vector<Entry> entries;
  std::size_t queued_bytes = 0;  // this row's and every row's queued before it since the last flush
};

// Every row record before this one has been written.
class FlushMark final : public storage::SqlRecord {};

DeferredRow* last_deferred_row(storage::WriteTxn& txn) noexcept {
  auto& records = txn.sql_records();
  return records.empty() ? nullptr : dynamic_cast<DeferredRow*>(records.back().get());
}

}  // namespace

bool has_deferred_inverted_entries(storage::WriteTxn& txn) noexcept { return last_deferred_row(txn) != nullptr; }

Result<void, sql::SqlError> defer_inverted_entries(storage::WriteTxn& txn, std::string_view tree, ByteView row_key,
                                                   const sql::InvertedEntryList& entries) {
  if (entries.empty()) return {};
  VIDU_TRY(txn.entry_check());
  auto row = std::make_unique<DeferredRow>();
  row->tree.assign(tree);
  row->entries.reserve(entries.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    total += entries.term(i).size() + 1 + row_key.size() + entries.payload(i).size();
  row->bytes.reserve(total);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ByteView term = entries.term(i), payload = entries.payload(i);
    const std::size_t key_len = term.size() + 1 + row_key.size();
    if (key_len > storage::kMaxKeySize)
      return Err{sql::SqlError(storage::StorageError::key_too_large(key_len, storage::kMaxKeySize))};
    if (payload.size() > storage::kMaxValueSize)
      return Err{sql::SqlError(storage::StorageError::value_too_large(payload.size(), storage::kMaxValueSize))};
    const auto offset = static_cast<std::uint32_t>(row->bytes.size());
    row->bytes.insert(row->bytes.end(), term.begin(), term.end());
    row->bytes.push_back(sql::kInvertedTermEnd);
    row->bytes.insert(row->bytes.end(), row_key.begin(), row_key.end());
    row->bytes.insert(row->bytes.end(), payload.begin(), payload.end());
    row->entries.push_back({offset, static_cast<std::uint32_t>(key_len), static_cast<std::uint32_t>(payload.size())});
  }
  const DeferredRow* before = last_deferred_row(txn);
  row->queued_bytes = total + (before ? before->queued_bytes : 0);
  const bool full = row->queued_bytes >= kMaxQueuedBytes;
  txn.push_sql_record(std::move(row));
  VIDU_TRY(txn.finish_mutation(true));
  if (full) VIDU_TRY(flush_inverted_entries(txn));
  return {};
}

Result<void, sql::SqlError> flush_inverted_entries(storage::WriteTxn& txn) {
  if (!has_deferred_inverted_entries(txn)) return {};
  auto& records = txn.sql_records();
  std::size_t first = records.size();
  while (first > 0 && dynamic_cast<FlushMark*>(records[first - 1].get()) == nullptr) --first;
  std::map<std::string, BTreeEntries, std::less<>> trees;
  for (std::size_t i = first; i < records.size(); ++i) {
    const auto* row = dynamic_cast<const DeferredRow*>(records[i].get());
    if (row == nullptr) continue;
    BTreeEntries& entries = trees[row->tree];
    for (const DeferredRow::Entry& e : row->entries) {
      const ByteView bytes(row->bytes);
      entries.add(bytes.subspan(e.offset, e.key_len), bytes.subspan(e.offset + e.key_len, e.value_len));
    }
  }
  std::vector<std::pair<ByteView, ByteView>> batch;
  for (auto& [tree, entries] : trees) {
    entries.sort_by_key();
    batch.clear();
    batch.reserve(entries.size());
    for (const BTreeEntries::Entry e : entries) batch.emplace_back(e.key, e.value);
    VIDU_TRY(txn.insert_sorted_batch(tree, batch));
  }
  txn.push_sql_record(std::make_unique<FlushMark>());
  return {};
}

}  // namespace viduvurar::catalog
