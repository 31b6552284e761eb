// The one stable sort of the SQL engine, stoppable by a statement's
// CancelToken. Every ordering of the engine (ORDER BY with and without LIMIT,
// top-k entries, system tables, vector and text-search candidates, text-search
// positions and cover items, grouping and join keys) is an instance of these
// templates. It sits with the SQL core so that the value kinds' own code
// (text search) sorts with it too; the sort kernels re-export it
// (sql/sort/interruptible.hpp).
//
// Two forms:
//   sort_positions(positions, token, cmp)  sorts a list of 64-bit positions in
//       place; cmp(p, q) compares the caller's items at p and q.
//   sort_interruptible(items, token, cmp)  sorts an owned list of items and
//       hands it back; cmp(a, b) compares two items.
//
// Without a token the list is sorted by one stable sort (insertion sort up to
// 20 entries, a merge sort above) and nothing is tested. With a token the
// positions are sorted in chunks of 1024 (the token tested after each
// chunk), then merged bottom-up in passes of doubling width (1024, 2048, ...)
// in which the left run wins ties; the token is tested before every 256th
// merge comparison and after every pass. sort_interruptible then moves every
// item once into its place, testing before every 256th move.
//
// Invariants:
//   - cmp must be a strict weak order (every comparator of this layer is);
//     items that compare equal keep their input order in both forms.
//   - The result never depends on whether a token is installed: the chunked
//     sort and its merges give exactly the order of one stable sort.
//   - A tripped token yields the interrupted error and nothing else: the
//     caller never sees a partly ordered list. sort_positions leaves the
//     position list in an unspecified permutation; sort_interruptible drops
//     every item. A token already tripped on entry fails even for 0 items.
//   - Comparisons never test the token and never allocate.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"

namespace viduvurar::sql {

using Position = std::uint64_t;

inline constexpr std::size_t kSortChunk = 1024;      // positions per chunk under a token
inline constexpr std::size_t kInsertionMax = 20;     // longest list sorted by insertion
inline constexpr std::uint64_t kPollInterval = 256;  // comparisons or moves between token tests

inline bool token_tripped(const CancelToken* token) noexcept { return token && token->is_cancelled(); }

inline Result<void, SqlError> poll_token(const CancelToken* token) {
  if (token_tripped(token)) return Err{SqlError::interrupted()};
  return {};
}

// A stable sort of [first, last) under a three-way comparison of elements.
template <class It, class Cmp>
void stable_sort_range(It first, It last, Cmp&& cmp) {
  const auto n = last - first;
  if (n < 2) return;
  if (static_cast<std::size_t>(n) <= kInsertionMax) {
    for (It i = first + 1; i != last; ++i) {
      auto moving = std::move(*i);
      It j = i;
      while (j != first && cmp(moving, *(j - 1)) < 0) {
        *j = std::move(*(j - 1));
        --j;
      }
      *j = std::move(moving);
    }
    return;
  }
  std::stable_sort(first, last, [&cmp](const auto& a, const auto& b) { return cmp(a, b) < 0; });
}

namespace detail {

// One bottom-up merge pass of run width w from `src` into `dst`; the
// comparison counter runs on across passes.
template <class Cmp>
Result<void, SqlError> merge_run_pairs(std::span<const Position> src, std::span<Position> dst, std::size_t w,
                                       const CancelToken* token, std::uint64_t& counter, Cmp& cmp) {
  const std::size_t n = src.size();
  std::size_t out = 0;
  for (std::size_t s = 0; s < n; s += 2 * w) {
    std::size_t l = s;
    const std::size_t l_end = std::min(s + w, n);
    std::size_t r = l_end;
    const std::size_t r_end = std::min(s + 2 * w, n);
    while (l < l_end && r < r_end) {
      if (counter % kPollInterval == 0 && token_tripped(token)) return Err{SqlError::interrupted()};
      ++counter;
      // The right run's head goes first only when it is strictly less.
      if (cmp(src[r], src[l]) < 0)
        dst[out++] = src[r++];
      else
        dst[out++] = src[l++];
    }
    while (l < l_end) dst[out++] = src[l++];
    while (r < r_end) dst[out++] = src[r++];
  }
  return {};
}

}  // namespace detail

// Sorts `positions` stably under cmp(Position, Position) -> weak_ordering.
// With a token, see the header comment; the sorted order ends in `positions`.
template <class Cmp>
Result<void, SqlError> sort_positions(std::span<Position> positions, const CancelToken* token, Cmp&& cmp) {
  if (!token) {
    stable_sort_range(positions.begin(), positions.end(), cmp);
    return {};
  }
  if (token->is_cancelled()) return Err{SqlError::interrupted()};
  const std::size_t n = positions.size();
  if (n < 2) return {};
  for (std::size_t s = 0; s < n; s += kSortChunk) {
    stable_sort_range(positions.begin() + s, positions.begin() + std::min(s + kSortChunk, n), cmp);
    if (token->is_cancelled()) return Err{SqlError::interrupted()};
  }
  if (n <= kSortChunk) return {};
  std::vector<Position> scratch(n);
  std::span<Position> src = positions, dst = scratch;
  std::uint64_t counter = 0;
  for (std::size_t w = kSortChunk; w < n; w *= 2) {
    VIDU_TRY(detail::merge_run_pairs(std::span<const Position>(src), dst, w, token, counter, cmp));
    std::swap(src, dst);
    if (token->is_cancelled()) return Err{SqlError::interrupted()};
  }
  if (src.data() != positions.data()) std::copy(src.begin(), src.end(), positions.begin());
  return {};
}

// The identity permutation 0 .. n-1.
inline std::vector<Position> identity_positions(std::size_t n) {
  std::vector<Position> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

// Moves items[order[0]], items[order[1]], ... into a new list, testing the
// token before every 256th move. Every position must be below items.size()
// and appear once ("sort index used once").
template <class T>
Result<std::vector<T>, SqlError> take_in_order(std::vector<T>& items, std::span<const Position> order,
                                               const CancelToken* token) {
  std::vector<T> out;
  out.reserve(order.size());
  std::vector<bool> taken(items.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % kPollInterval == 0 && token_tripped(token)) return Err{SqlError::interrupted()};
    const Position p = order[i];
    VIDU_ASSERT(p < items.size(), "sort position out of range");
    VIDU_ASSERT(!taken[p], "sort index used once");
    taken[p] = true;
    out.push_back(std::move(items[p]));
  }
  return out;
}

// Sorts an owned list stably under cmp(const T&, const T&) -> weak_ordering
// and returns it, or the interrupted error (every item dropped).
template <class T, class Cmp>
Result<std::vector<T>, SqlError> sort_interruptible(std::vector<T> items, const CancelToken* token,
                                                    Cmp&& cmp) {
  if (!token) {
    stable_sort_range(items.begin(), items.end(), cmp);
    return items;
  }
  VIDU_TRY(poll_token(token));
  std::vector<Position> order = identity_positions(items.size());
  VIDU_TRY(poll_token(token));
  const T* base = items.data();
  VIDU_TRY(sort_positions(std::span<Position>(order), token,
                          [base, &cmp](Position a, Position b) { return cmp(base[a], base[b]); }));
  VIDU_TRY(poll_token(token));
  std::vector<T> out = VIDU_TRY(take_in_order(items, order, token));
  items.clear();
  VIDU_TRY(poll_token(token));
  return out;
}

// Moves the elements at perm[0], ..., perm[k-1] of `rows` to positions
// 0 .. k-1, in that order, testing the token before every 256th move. When
// the token trips, every element taken so far goes back to its own index and
// `rows` is exactly as it was. Elements from k on are left as they are (the
// caller truncates when k < rows.size()).
template <class T>
Result<void, SqlError> apply_permutation(std::vector<T>& rows, std::span<const Position> perm, std::size_t k,
                                         const CancelToken* token) {
  VIDU_ASSERT(k <= perm.size(), "permutation shorter than the rows to place");
  std::vector<T> taken;
  taken.reserve(k);
  std::vector<bool> used(rows.size(), false);
  for (std::size_t i = 0; i < k; ++i) {
    if (i % kPollInterval == 0 && token_tripped(token)) {
      for (std::size_t j = 0; j < taken.size(); ++j) rows[perm[j]] = std::move(taken[j]);
      return Err{SqlError::interrupted()};
    }
    const Position p = perm[i];
    VIDU_ASSERT(p < rows.size(), "sort position out of range");
    VIDU_ASSERT(!used[p], "sort index used once");
    used[p] = true;
    taken.push_back(std::move(rows[p]));
  }
  if (token_tripped(token)) {
    for (std::size_t j = 0; j < taken.size(); ++j) rows[perm[j]] = std::move(taken[j]);
    return Err{SqlError::interrupted()};
  }
  for (std::size_t i = 0; i < k; ++i) rows[i] = std::move(taken[i]);
  return {};
}

}  // namespace viduvurar::sql
