#include "sql/catalog/pending_inverted.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sql/encoding/inverted_entries.hpp"
#include "sql/fts/string_table.hpp"
#include "sql/txn_state.hpp"
#include "storage/format.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::catalog {
namespace {

// Flushed at this many queued bytes (keys and values) without waiting for a
// statement or the commit.
constexpr std::size_t kMaxQueuedBytes = 32u << 20;

// One row's queued entries: key and value bytes back to back in `bytes`.
class DeferredRow final : public sql::TxnRecord {
 public:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t key_len;
    std::uint32_t value_len;
  };
  std::string tree;
  sql::ByteBuffer bytes;
  std::vector<Entry> entries;
  std::uint32_t row_key_len = 0;
  std::size_t queued_bytes = 0;  // this row's and every row's queued before it since the last flush
};

// Every row record before this one has been written.
class FlushMark final : public sql::TxnRecord {};

// One tree's queued entries since the last flush, in queue order, each
// numbered by its term prefix (term, 0x1F).
class TreeQueue {
 public:
  void add(const DeferredRow& row) {
    const ByteView bytes(row.bytes);
    for (const DeferredRow::Entry& e : row.entries) {
      const ByteView key = bytes.subspan(e.offset, e.key_len);
      const std::string_view prefix(reinterpret_cast<const char*>(key.data()), e.key_len - row.row_key_len);
      bool added = false;
      const std::uint32_t term = terms_.intern(prefix, sql::hash_word(prefix), added);
      entries_.push_back({key, bytes.subspan(e.offset + e.key_len, e.value_len), term});
    }
  }

  // The entries in ascending key order; equal keys stay in queue order, so
  // the batch write keeps the last, as writing them one by one would. The
  // term prefixes are ordered once and the entries placed under them by a
  // counting pass; a term's entries, queued row by row, already ascend when
  // rows came in key order and are sorted only when they do not.
  std::vector<std::pair<ByteView, ByteView>> in_key_order() const {
    const std::size_t t = terms_.size();
    std::vector<std::uint32_t> by_prefix(t);
    for (std::uint32_t i = 0; i < t; ++i) by_prefix[i] = i;
    std::sort(by_prefix.begin(), by_prefix.end(), [&](std::uint32_t a, std::uint32_t b) {
      return key_less(as_bytes(terms_.at(a)), as_bytes(terms_.at(b)));
    });
    std::vector<std::uint32_t> rank(t);
    for (std::uint32_t r = 0; r < t; ++r) rank[by_prefix[r]] = r;
    std::vector<std::uint32_t> start(t + 1, 0);
    for (const Queued& e : entries_) ++start[rank[e.term] + 1];
    for (std::size_t r = 0; r < t; ++r) start[r + 1] += start[r];
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    std::vector<std::pair<ByteView, ByteView>> out(entries_.size());
    for (const Queued& e : entries_) out[next[rank[e.term]]++] = {e.key, e.value};
    const auto less = [](const auto& a, const auto& b) { return key_less(a.first, b.first); };
    for (std::size_t r = 0; r < t; ++r) {
      const auto first = out.begin() + start[r], last = out.begin() + start[r + 1];
      if (!std::is_sorted(first, last, less)) std::stable_sort(first, last, less);
    }
    return out;
  }

 private:
  struct Queued {
    ByteView key;
    ByteView value;
    std::uint32_t term;
  };
  static bool key_less(ByteView a, ByteView b) noexcept {
    return storage::compare_keys(a.data(), a.size(), b.data(), b.size()) < 0;
  }
  static ByteView as_bytes(std::string_view s) noexcept {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  sql::StringTable terms_;
  std::vector<Queued> entries_;
};

DeferredRow* last_deferred_row(storage::WriteTxn& txn) noexcept {
  sql::SqlTxnState* state = sql::find_txn_state(txn);
  if (state == nullptr || state->records.empty()) return nullptr;
  return dynamic_cast<DeferredRow*>(state->records.back().get());
}

}  // namespace

bool has_deferred_inverted_entries(storage::WriteTxn& txn) noexcept { return last_deferred_row(txn) != nullptr; }

Result<void, sql::SqlError> defer_inverted_entries(storage::WriteTxn& txn, std::string_view tree, ByteView row_key,
                                                   const sql::InvertedEntryList& entries) {
  if (entries.empty()) return {};
  VIDU_TRY(txn.entry_check());
  auto row = std::make_unique<DeferredRow>();
  row->tree.assign(tree);
  row->row_key_len = static_cast<std::uint32_t>(row_key.size());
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
  sql::txn_state(txn).records.push_back(std::move(row));
  VIDU_TRY(txn.finish_mutation(true));
  if (full) VIDU_TRY(flush_inverted_entries(txn));
  return {};
}

Result<void, sql::SqlError> flush_inverted_entries(storage::WriteTxn& txn) {
  if (!has_deferred_inverted_entries(txn)) return {};
  auto& records = sql::txn_state(txn).records;
  std::size_t first = records.size();
  while (first > 0 && dynamic_cast<FlushMark*>(records[first - 1].get()) == nullptr) --first;
  std::map<std::string, TreeQueue, std::less<>> trees;
  for (std::size_t i = first; i < records.size(); ++i) {
    const auto* row = dynamic_cast<const DeferredRow*>(records[i].get());
    if (row != nullptr) trees[row->tree].add(*row);
  }
  for (const auto& [tree, queue] : trees) {
    const std::vector<std::pair<ByteView, ByteView>> batch = queue.in_key_order();
    VIDU_TRY(txn.insert_sorted_batch(tree, batch));
  }
  records.push_back(std::make_unique<FlushMark>());
  return {};
}

}  // namespace viduvurar::catalog
