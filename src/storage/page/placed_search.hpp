// The in-page key search of leaves and branches: a few probes placed by the
// key's rank between keys known to bound it, then bisection of what is
// left. A page read for one key is often not in the core's cache, and each
// probe of bisection is a dependent miss of a pointer line and a cell line;
// keys that fill a page about evenly (INTEGER keys above all) are found by
// the placed probes in one to three cells instead of eight or nine.
//
// Invariants: every probe lies inside the range still open, so a page
// whose keys are out of order (damaged) is read in bounds and only the
// answer may be wrong; the answer over ordered keys is bisection's, however
// badly the ranks place the probes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "storage/page/page.hpp"

namespace viduvurar::storage {

// The index of the equal key, or of the first key above it.
struct KeySearch {
  bool found;
  std::size_t index;
};

namespace placed_search {

// Pages with fewer cells are searched by plain bisection.
inline constexpr std::size_t kGuessFrom = 16;
// Placed probes before the rest of the range is bisected.
inline constexpr int kGuesses = 2;

inline const std::uint8_t* cell_at(const std::uint8_t* b, std::size_t i) noexcept {
  return b + load_le16(b + kPageHeaderSize + kCellPointerSize * i);
}
// The key of cell i of a leaf body (u16 key length, u32 value length, key).
struct LeafKeys {
  const std::uint8_t* body;
  ByteView operator()(std::size_t i) const noexcept {
    const std::uint8_t* cell = cell_at(body, i);
    return ByteView(cell + kLeafCellHeaderSize, load_le16(cell));
  }
};
// The separator of cell i of a branch body (u32 child, u16 key length, key).
struct BranchKeys {
  const std::uint8_t* body;
  ByteView operator()(std::size_t i) const noexcept {
    const std::uint8_t* cell = cell_at(body, i);
    return ByteView(cell + kBranchCellHeaderSize, load_le16(cell + 4));
  }
};

// Eight key bytes from `skip` on as a big-endian number, zero past the
// key's end. Over keys that share their first `skip` bytes it never
// decreases in key order, so it places a key between two others.
inline std::uint64_t rank_of(ByteView key, std::size_t skip) noexcept {
  std::uint64_t r = 0;
  for (std::size_t i = skip; i < skip + 8; ++i) r = (r << 8) | (i < key.size() ? key[i] : 0u);
  return r;
}
inline std::size_t common_prefix(ByteView a, ByteView b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t skip = 0;
  while (skip < common && a[skip] == b[skip]) ++skip;
  return skip;
}

// Plain bisection of cells [lo, hi).
template <class Keys>
inline KeySearch bisect(const Keys& keys, ByteView key, std::size_t lo, std::size_t hi) noexcept {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compare_keys(key, keys(mid));
    if (c > 0) {
      lo = mid + 1;
    } else if (c == 0) {
      return {true, mid};
    } else {
      hi = mid;
    }
  }
  return {false, lo};
}

// What the placed probes know, every key sharing its first `skip` bytes:
// position `at_low` has rank `rank_low` and lies at or below the key,
// position `at_high` has rank `rank_high` and lies above it (positions are
// cell indexes, or the cell count for a bound past the last cell).
struct Placed {
  std::size_t skip;
  std::uint64_t rank;
  std::size_t at_low;
  std::uint64_t rank_low;
  std::size_t at_high;
  std::uint64_t rank_high;
};

// The search of cells [lo, hi): up to kGuesses probes placed where the
// key's rank falls between the known positions, each narrowing the range
// and its bounds, then bisection.
template <class Keys>
inline KeySearch guess_then_bisect(const Keys& keys, ByteView key, std::size_t lo, std::size_t hi,
                                   Placed p) noexcept {
  for (int g = 0; g < kGuesses && lo < hi; ++g) {
    std::size_t guess = lo;
    if (p.rank >= p.rank_high && p.rank_high > p.rank_low) {
      guess = hi - 1;
    } else if (p.rank > p.rank_low && p.rank_high > p.rank_low) {
      // share lies in (0, 1): the guess cannot leave the bounds' span.
      const double share =
          static_cast<double>(p.rank - p.rank_low) / static_cast<double>(p.rank_high - p.rank_low);
      guess = p.at_low + static_cast<std::size_t>(share * static_cast<double>(p.at_high - p.at_low) + 0.5);
    }
    guess = std::clamp(guess, lo, hi - 1);
    const ByteView probe = keys(guess);
    const int c = compare_keys(key, probe);
    if (c == 0) return {true, guess};
    if (c > 0) {
      lo = guess + 1;
      p.at_low = guess;
      p.rank_low = rank_of(probe, p.skip);
    } else {
      hi = guess;
      p.at_high = guess;
      p.rank_high = rank_of(probe, p.skip);
    }
  }
  return bisect(keys, key, lo, hi);
}

// The search of all n cells when nothing outside the page bounds the key:
// the first and last keys are compared, then the probes are placed between
// them.
template <class Keys>
inline KeySearch between_ends(const Keys& keys, ByteView key, std::size_t n) noexcept {
  if (n < kGuessFrom) return bisect(keys, key, 0, n);
  const ByteView first = keys(0);
  const ByteView last = keys(n - 1);
  const int at_first = compare_keys(key, first);
  if (at_first <= 0) return {at_first == 0, 0};
  const int at_last = compare_keys(key, last);
  if (at_last >= 0) return {at_last == 0, at_last == 0 ? n - 1 : n};
  // Cells 0 and n - 1 bracket the key: the first's key is below it, the last's above.
  const std::size_t skip = common_prefix(first, last);
  return guess_then_bisect(keys, key, 1, n - 1,
                           Placed{skip, rank_of(key, skip), 0, rank_of(first, skip), n - 1, rank_of(last, skip)});
}

}  // namespace placed_search
}  // namespace viduvurar::storage
