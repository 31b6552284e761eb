/*
 * Keeps the k smallest entries of a scan and sorts them at the end. wants() can test a bare value
 * before an entry is built; offer() repeats that test, then either appends and sifts up or
 * overwrites the root and sifts down.
 */
#include "sql/sort/topk_entry.hpp"

#include <utility>

namespace viduvurar::sort {

std::weak_ordering compare_sort_entry(std::span<const TopKEntry> entries, Position i, Position j) noexcept {
  VIDU_ASSERT(i < entries.size(), "top-k entry position out of range");
  VIDU_ASSERT(j < entries.size(), "top-k entry position out of range");
  return compare_topk_entries(entries[i], entries[j]);
}

void sort_topk_entries(std::vector<TopKEntry>& entries) {
  stable_sort_range(entries.begin(), entries.end(), compare_topk_entries);
}

// With 1, 4, 6 in order and 3 at t = 3, the entry swaps with 6, then 4, and stops behind 1.
void insert_sorted_topk_entry(std::vector<TopKEntry>& entries, std::size_t t) noexcept {
  VIDU_ASSERT(t < entries.size(), "top-k entry position out of range");
  while (t > 0 && compare_topk_entries(entries[t - 1], entries[t]) > 0) {
    std::swap(entries[t - 1], entries[t]);
    --t;
  }
}

Result<std::vector<TopKEntry>, SqlError> sort_topk(std::vector<TopKEntry> entries, const CancelToken* token) {
  return sort_interruptible(std::move(entries), token, compare_topk_entries);
}

bool TopKHeap::wants(const Value& v, const TopKEntry& settings) const noexcept {
  // With k = 0 the size test below fails on an empty heap, and front() would then read an element
  // that does not exist.
  if (k_ == 0) return false;
  if (heap_.size() < k_) return true;
  const TopKEntry& top = heap_.front();
  return compare_one_key(v, top.sort_value, settings.descending, settings.nulls_first, settings.collation) <
         0;
}

void TopKHeap::offer(TopKEntry entry) {
  if (!wants(entry.sort_value, entry)) return;
  if (heap_.size() < k_) {
    heap_.push_back(std::move(entry));
    sift_up(heap_.size() - 1);
    return;
  }
  heap_.front() = std::move(entry);
  sift_down(0);
}

void TopKHeap::sift_up(std::size_t p) noexcept {
  while (p > 0) {
    const std::size_t parent = (p - 1) / 2;
    if (compare_topk_entries(heap_[p], heap_[parent]) <= 0) return;  // an equal parent stops it
    std::swap(heap_[p], heap_[parent]);
    p = parent;
  }
}

void TopKHeap::sift_down(std::size_t p) noexcept {
  const std::size_t n = heap_.size();
  for (;;) {
    const std::size_t l = 2 * p + 1, r = l + 1;
    if (l >= n) return;
    if (r < n) {
      // The greater child moves up; lifting the smaller one would put it above a greater sibling.
      const std::size_t c = compare_topk_entries(heap_[r], heap_[l]) >= 0 ? r : l;
      if (compare_topk_entries(heap_[p], heap_[c]) >= 0) return;
      std::swap(heap_[p], heap_[c]);
      p = c;
    } else {
      // Here l is the last index (n = 4, p = 1 gives l = 3, r = 4), so it has no children and one
      // swap ends the descent.
      if (compare_topk_entries(heap_[p], heap_[l]) < 0) std::swap(heap_[p], heap_[l]);
      return;
    }
  }
}

}  // namespace viduvurar::sort
