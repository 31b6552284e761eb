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

// Queued rows' entries: one record holds the consecutive rows of a
// transaction queued while no savepoint was taken, so a rollback to a
// savepoint, which cuts whole records, still drops exactly the rows queued
// after it. Each index tree's entries are kept apart, its name held once,
// keys and values back to back in one buffer.
class DeferredRows final : public sql::TxnRecord {
 public:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t key_len;
    std::uint32_t value_len;
    std::uint32_t prefix_len;  // term and 0x1F
  };
  struct TreeEntries {
    std::string tree;
    sql::ByteBuffer bytes;
    std::vector<Entry> entries;
  };
  explicit DeferredRows(std::uint64_t marks) : marks_taken(marks) {}

  TreeEntries& for_tree(std::string_view tree) {
    for (TreeEntries& t : trees)
      if (t.tree == tree) return t;
    TreeEntries& added = trees.emplace_back();
    added.tree.assign(tree);
    return added;
  }

  std::uint64_t marks_taken;  // the state's count of marks when this record was made
  std::vector<TreeEntries> trees;
  std::size_t queued_bytes = 0;  // its rows' and every row's queued before them since the last flush
};

// Every row record before this one has been written.
class FlushMark final : public sql::TxnRecord {};

// One tree's queued entries since the last flush, in queue order, each
// numbered by its term prefix (term, 0x1F).
class TreeQueue {
 public:
  void add(const DeferredRows::TreeEntries& rows) {
    const ByteView bytes(rows.bytes);
    for (const DeferredRows::Entry& e : rows.entries) {
      const ByteView key = bytes.subspan(e.offset, e.key_len);
      const std::string_view prefix(reinterpret_cast<const char*>(key.data()), e.prefix_len);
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

DeferredRows* last_deferred_rows(sql::SqlTxnState* state) noexcept {
  if (state == nullptr || state->records.empty()) return nullptr;
  return dynamic_cast<DeferredRows*>(state->records.back().get());
}

}  // namespace

bool has_deferred_inverted_entries(storage::WriteTxn& txn) noexcept {
  return last_deferred_rows(sql::find_txn_state(txn)) != nullptr;
}

Result<void, sql::SqlError> defer_inverted_entries(storage::WriteTxn& txn, std::string_view tree, ByteView row_key,
                                                   const sql::InvertedEntryList& entries) {
  if (entries.empty()) return {};
  VIDU_TRY(txn.entry_check());
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t key_len = entries.term(i).size() + 1 + row_key.size(), value_len = entries.payload(i).size();
    if (key_len > storage::kMaxKeySize)
      return Err{sql::SqlError(storage::StorageError::key_too_large(key_len, storage::kMaxKeySize))};
    if (value_len > storage::kMaxValueSize)
      return Err{sql::SqlError(storage::StorageError::value_too_large(value_len, storage::kMaxValueSize))};
    total += key_len + value_len;
  }
  sql::SqlTxnState& state = sql::txn_state(txn);
  DeferredRows* rows = last_deferred_rows(&state);
  const std::size_t before = rows != nullptr ? rows->queued_bytes : 0;
  if (rows == nullptr || rows->marks_taken != state.marks_taken()) {
    state.records.push_back(std::make_unique<DeferredRows>(state.marks_taken()));
    rows = static_cast<DeferredRows*>(state.records.back().get());
  }
  DeferredRows::TreeEntries& out = rows->for_tree(tree);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ByteView term = entries.term(i), payload = entries.payload(i);
    const auto offset = static_cast<std::uint32_t>(out.bytes.size());
    out.bytes.insert(out.bytes.end(), term.begin(), term.end());
    out.bytes.push_back(sql::kInvertedTermEnd);
    out.bytes.insert(out.bytes.end(), row_key.begin(), row_key.end());
    out.bytes.insert(out.bytes.end(), payload.begin(), payload.end());
    out.entries.push_back({offset, static_cast<std::uint32_t>(term.size() + 1 + row_key.size()),
                           static_cast<std::uint32_t>(payload.size()), static_cast<std::uint32_t>(term.size() + 1)});
  }
  rows->queued_bytes = before + total;
  const bool full = rows->queued_bytes >= kMaxQueuedBytes;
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
    const auto* rows = dynamic_cast<const DeferredRows*>(records[i].get());
    if (rows == nullptr) continue;
    for (const DeferredRows::TreeEntries& t : rows->trees) {
      auto at = trees.find(t.tree);
      if (at == trees.end()) at = trees.emplace(t.tree, TreeQueue()).first;
      at->second.add(t);
    }
  }
  for (const auto& [tree, queue] : trees) {
    const std::vector<std::pair<ByteView, ByteView>> batch = queue.in_key_order();
    VIDU_TRY(txn.insert_sorted_batch(tree, batch));
  }
  records.push_back(std::make_unique<FlushMark>());
  return {};
}

}  // namespace viduvurar::catalog
