// Partial selection for ORDER BY with LIMIT: brings the `keep` positions whose
// items come first to the front of a position list and sorts them, without
// sorting the rest.
//
// Without a token: an unstable n-th element selection at rank keep-1 (skipped
// when keep equals the length), then a stable sort of the first keep entries.
// With a token (select_sort_prefix): a three-way quickselect with
// median-of-three pivots whose token is tested before every 256th comparison
// and whose iterations are capped at twice the bit length of n; when the cap
// runs out the remaining range is sorted by sort_positions. The kept prefix is
// then sorted by sort_positions.
//
// Invariants: afterwards no position among the first keep compares greater
// than one behind them, and the first keep are in ascending order. Ties are
// broken by position, with the list given in input order (identity
// positions): of several positions tied with the keep-th one the first ones
// survive, and ties in the prefix keep input order, as a stable sort of the
// whole list would leave them, so LIMIT cuts the rows the query without it
// gives. keep = 0 leaves the list as it is. A tripped token gives the interrupted
// error and leaves the list in an unspecified permutation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "sql/sort/interruptible.hpp"

namespace viduvurar::sort {

// The number of leading rows a LIMIT and an OFFSET need: each negative count
// counts as 0, and the sum saturates instead of wrapping. A LIMIT left out is
// unbounded.
inline std::uint64_t keep_count(std::optional<std::int64_t> limit, std::int64_t offset) noexcept {
  if (!limit) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t l = *limit > 0 ? static_cast<std::uint64_t>(*limit) : 0;
  const std::uint64_t o = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
  const std::uint64_t sum = l + o;
  return sum < l ? std::numeric_limits<std::uint64_t>::max() : sum;
}

template <class Cmp>
Result<void, SqlError> select_sort_prefix(std::span<Position> perm, std::size_t keep,
                                          const CancelToken* token, Cmp&& order) {
  // Ties broken by position: the kept entries and their order are those of a
  // stable sort of the whole list.
  auto cmp = [&order](Position a, Position b) -> std::weak_ordering {
    const std::weak_ordering c = order(a, b);
    return c != 0 ? c : std::weak_ordering(a <=> b);
  };
  const std::size_t n = perm.size();
  keep = std::min(keep, n);
  if (keep == 0) return poll(token);
  if (!token) {
    if (keep < n)
      std::nth_element(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(keep - 1), perm.end(),
                       [&cmp](Position a, Position b) { return cmp(a, b) < 0; });
    stable_sort_range(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(keep), cmp);
    return {};
  }
  VIDU_TRY(poll(token));
  if (keep < n) {
    std::uint8_t counter = 0;
    auto counted = [&](Position a, Position b) -> Result<std::weak_ordering, SqlError> {
      if (counter == 0 && token->is_cancelled()) return Err{SqlError::interrupted()};
      ++counter;
      return cmp(a, b);
    };
    const std::size_t target = keep - 1;
    std::size_t lo = 0, hi = n;
    std::size_t limit = 2 * static_cast<std::size_t>(std::bit_width(n));
    bool sorted_rest = false;
    while (hi - lo > 1) {
      if (limit == 0) {
        VIDU_TRY(sort_positions(perm.subspan(lo, hi - lo), token, cmp));
        sorted_rest = true;
        break;
      }
      --limit;
      Position x = perm[lo], y = perm[lo + (hi - lo) / 2];
      const Position z = perm[hi - 1];
      if (VIDU_TRY(counted(x, y)) > 0) std::swap(x, y);
      if (VIDU_TRY(counted(y, z)) > 0) y = z;
      const Position pivot = VIDU_TRY(counted(x, y)) > 0 ? x : y;
      std::size_t lt = lo, i = lo, gt = hi;
      while (i < gt) {
        const std::weak_ordering c = VIDU_TRY(counted(perm[i], pivot));
        if (c == 0) {
          ++i;
        } else if (c < 0) {
          std::swap(perm[lt], perm[i]);
          ++lt;
          ++i;
        } else {
          --gt;
          std::swap(perm[i], perm[gt]);
        }
      }
      if (lt <= target && target < gt) break;
      if (target < lt)
        hi = lt;
      else
        lo = gt;
    }
    if (!sorted_rest) VIDU_TRY(poll(token));
  }
  return sort_positions(perm.first(keep), token, cmp);
}

}  // namespace viduvurar::sort
