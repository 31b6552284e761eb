/*
 * Collects index entries in memory and later writes them to a tree in sorted order. Adding a row
 * appends its key and payload bytes to shared buffers and records offsets to them, so nothing is
 * sorted until writing. The write then chooses between bulk loading and single inserts, and both
 * take their keys from the same ordered walk.
 */
#include "sql/catalog/inverted_build.hpp"

#include <algorithm>
#include <optional>

#include "storage/txn/bulk_load.hpp"

namespace viduvurar::catalog {

// The offsets start as {0}, so their count less one is the new row's number. Keys of 3 and then 2
// bytes become rows 0 and 1 with offsets {0, 3, 5}.
void InvertedBuild::add_row(ByteView primary_key, const sql::InvertedEntryList& entries) {
  const auto row = static_cast<std::uint32_t>(row_offsets_.size() - 1);
  keys_.insert(keys_.end(), primary_key.begin(), primary_key.end());
  row_offsets_.push_back(static_cast<std::uint32_t>(keys_.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view term = as_chars(entries.term(i));
    const ByteView payload = entries.payload(i);
    bool added = false;
    const std::uint32_t id = terms_.intern(term, sql::hash_word(term), added);
    // The arena's size is the payload's offset only until the payload is appended, so the entry is
    // recorded first.
    entries_.push_back(Entry{id, row, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(payload.size())});
    arena_.insert(arena_.end(), payload.begin(), payload.end());
  }
}

// For example, "a" sorts before "a" plus 0x01, yet its key continues with 0x1F and falls after the
// other's. The unsigned cast keeps bytes from 0x80 up from comparing as negative where char is
// signed.
bool InvertedBuild::term_order_is_key_order() const {
  for (std::uint32_t i = 0; i < terms_.size(); ++i)
    for (const char ch : terms_.at(i))
      if (static_cast<unsigned char>(ch) <= 0x1F) return false;
  return true;
}

std::vector<std::uint32_t> InvertedBuild::key_order() const {
  // Each term's rank in byte order, then a counting sort of the entries by
  // rank, which keeps every term's entries in row order.
  std::vector<std::uint32_t> by_bytes(terms_.size());
  for (std::uint32_t i = 0; i < by_bytes.size(); ++i) by_bytes[i] = i;
  // Interned terms are distinct, so no ties arise and an unstable sort is enough.
  std::sort(by_bytes.begin(), by_bytes.end(), [&](std::uint32_t a, std::uint32_t b) { return terms_.at(a) < terms_.at(b); });
  std::vector<std::uint32_t> rank(terms_.size());
  for (std::uint32_t r = 0; r < by_bytes.size(); ++r) rank[by_bytes[r]] = r;
  // Counts are stored one slot to the right so that the running sum gives first positions: ranks
  // with 2 and 1 entries give {0, 2, 1}, then {0, 2, 3}.
  std::vector<std::uint32_t> start(terms_.size() + 1, 0);
  for (const Entry& e : entries_) ++start[rank[e.term] + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<std::uint32_t> order(entries_.size());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) order[start[rank[entries_[i].term]]++] = i;
  return order;
}

Result<void, sql::SqlError> InvertedBuild::write(storage::WriteTxn& txn, std::string_view tree,
                                                 const CancelToken* cancel) const {
  if (entries_.empty()) return {};
  // A build into an empty tree is loaded page by page; a few entries (one
  // row's) go entry by entry.
  std::optional<storage::BulkLoader> loader;
  // Bulk loading needs ascending keys, hence the term check, which is skipped below 16 entries.
  // Whenever the loader stays empty, the inserts below do the work.
  if (entries_.size() >= 16 && term_order_is_key_order()) loader = VIDU_TRY(storage::BulkLoader::begin(txn, tree));
  if (loader) {
    VIDU_TRY(for_each_in_key_order(cancel, [&](ByteView key, ByteView payload) -> Result<void, sql::SqlError> {
      VIDU_TRY(loader->append(key, payload));  // keys are distinct: a row's terms are
      return {};
    }));
    VIDU_TRY(loader->finish());
    return {};
  }
  return for_each_in_key_order(cancel, [&](ByteView key, ByteView payload) -> Result<void, sql::SqlError> {
    VIDU_TRY(txn.insert(tree, key, payload));
    return {};
  });
}

}  // namespace viduvurar::catalog
