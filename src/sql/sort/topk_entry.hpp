// The rows held by the fused top-k scan (one ORDER BY column, a LIMIT) and
// their order.
//
// A TopKEntry owns the row's ORDER BY value and copies of the stored row's
// key and record bytes, so it stays valid after the scan has moved on; the
// row is decoded only when it is still held at the end. Every entry of one
// top-k carries the same key settings, so two entries compare with nothing
// else at hand.
//
// Entry order (compare_topk_entries, settings of the left entry): two NULLs
// are equal; a NULL goes first exactly when nulls_first; two TEXTs compare
// under the collation, every other pair by the value order; DESC reverses only
// non-NULL comparisons. For one key it is compare_sort_rows's order.
//
// TopKHeap holds at most k entries in an array max-heap under the entry order
// (the greatest at index 0, children of p at 2p+1 and 2p+2). Once full, a row
// is taken only when strictly less than the greatest held entry, which it
// displaces; of rows tied at the boundary the ones offered first stay. The
// heap grows with the entries it actually holds and never reserves k up front.
// take() hands the array over in heap order; sort_topk_entries (no token) or
// sort_topk (with one) put it in entry order, ties keeping array order.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::sort {

struct TopKEntry {
  Value sort_value;
  bool descending = false;
  bool nulls_first = true;
  Collation collation = Collation::Binary;
  std::vector<std::uint8_t> row_key;
  std::vector<std::uint8_t> row_record;
};

inline std::weak_ordering compare_topk_entries(const TopKEntry& a, const TopKEntry& b) noexcept {
  return compare_one_key(a.sort_value, b.sort_value, a.descending, a.nulls_first, a.collation);
}

// Entries at positions i and j of a list (i is checked first).
std::weak_ordering compare_sort_entry(std::span<const TopKEntry> entries, Position i, Position j) noexcept;

// The tokenless final sort, in place and stable.
void sort_topk_entries(std::vector<TopKEntry>& entries);

// Moves entries[t] towards the front past every entry that compares greater;
// an equal entry stays in front of it. Entries before t must be in order.
void insert_sorted_topk_entry(std::vector<TopKEntry>& entries, std::size_t t) noexcept;

// The final sort under an optional token (interrupted: every entry dropped).
Result<std::vector<TopKEntry>, SqlError> sort_topk(std::vector<TopKEntry> entries, const CancelToken* token);

class TopKHeap {
 public:
  explicit TopKHeap(std::uint64_t k) noexcept : k_(k) {}

  // Whether a row with this ORDER BY value would be taken: the heap is not
  // full, or the value is strictly less than the greatest held entry's under
  // `settings` (an entry whose key fields the scan copies into every entry).
  bool wants(const Value& v, const TopKEntry& settings) const noexcept;
  // Takes the entry when wants() says so (the displaced entry is dropped).
  void offer(TopKEntry entry);

  std::size_t size() const noexcept { return heap_.size(); }
  const std::vector<TopKEntry>& array() const noexcept { return heap_; }
  // The held entries in array (heap) order.
  std::vector<TopKEntry> take() noexcept { return std::move(heap_); }

 private:
  void sift_up(std::size_t p) noexcept;
  void sift_down(std::size_t p) noexcept;

  std::uint64_t k_;
  std::vector<TopKEntry> heap_;
};

}  // namespace viduvurar::sort
