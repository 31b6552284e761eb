// Leaf pages: cells of (u16 key length, u32 value length, key, u8 value
// type, value) kept in key order through the pointer array. Search and cell
// access work in place on the body and never allocate; the insert
// operations return false when the page lacks room, and the caller splits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "storage/page/key_bracket.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::storage {

// Outcome of leaf_search: the index of the equal key, or the index at which
// the key would be inserted.
struct LeafSearch {
  bool found;
  std::size_t index;
};

// A view of one leaf cell inside a body.
struct LeafCell {
  ByteView key;
  ValueType value_type;
  ByteView value;
};

// A decoded leaf cell; value_type is the raw byte (0, 1 or 2 after checks).
struct LeafEntry {
  ByteView key;
  ByteView value;
  std::uint8_t value_type;
};

namespace leaf_search_detail {

// Leaves with fewer cells are searched by plain bisection.
inline constexpr std::size_t kGuessFrom = 16;
// Guessed probes before the rest of the range is bisected.
inline constexpr int kGuesses = 2;

inline const std::uint8_t* cell_at(const std::uint8_t* b, std::size_t i) noexcept {
  return b + load_le16(b + kPageHeaderSize + kCellPointerSize * i);
}
inline ByteView key_of(const std::uint8_t* cell) noexcept {
  return ByteView(cell + kLeafCellHeaderSize, load_le16(cell));
}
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
inline LeafSearch bisect(const std::uint8_t* b, ByteView key, std::size_t lo, std::size_t hi) noexcept {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint8_t* cell = cell_at(b, mid);
    const int c = compare_keys(key.data(), key.size(), cell + kLeafCellHeaderSize, load_le16(cell));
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

// The search of cells [lo, hi) of a leaf of n cells for `key`, every key
// sharing its first `skip` bytes. Position `at_low` has rank `rank_low` and
// lies at or below the key, position `at_high` has rank `rank_high` and lies
// above it (positions are cell indexes, or n for a bound past the last
// cell). Up to kGuesses probes are placed where the key's rank falls
// between the two, each narrowing the range and its bounds; the rest is
// bisected. Every probe lies in [lo, hi), so a page out of key order is
// still read in bounds.
struct Placed {
  std::size_t skip;
  std::uint64_t rank;
  std::size_t at_low;
  std::uint64_t rank_low;
  std::size_t at_high;
  std::uint64_t rank_high;
};
inline LeafSearch guess_then_bisect(const std::uint8_t* b, ByteView key, std::size_t lo, std::size_t hi,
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
    const ByteView probe = key_of(cell_at(b, guess));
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
  return bisect(b, key, lo, hi);
}

}  // namespace leaf_search_detail

// The key's index, or where it would go. A leaf is mostly read for one key
// of keys that fill the page about evenly (INTEGER keys above all), and
// every probe of a leaf not in the core's cache is a memory stall: so
// after the first and last keys are compared, the next probes are placed
// by the key's rank between its bracketing keys (two at most), and only
// what remains is bisected. A leaf of dense integer keys is read in three
// cells, not the eight or nine of bisection; keys that do not spread
// evenly cost at most the four extra compares.
inline LeafSearch leaf_search(ConstPageSpan body, ByteView key) noexcept {
  namespace d = leaf_search_detail;
  const std::uint8_t* b = body.data();
  const std::size_t n = Page::cell_count(body);
  if (n < d::kGuessFrom) return d::bisect(b, key, 0, n);
  const ByteView first = d::key_of(d::cell_at(b, 0));
  const ByteView last = d::key_of(d::cell_at(b, n - 1));
  const int at_first = compare_keys(key, first);
  if (at_first <= 0) return {at_first == 0, 0};
  const int at_last = compare_keys(key, last);
  if (at_last >= 0) return {at_last == 0, at_last == 0 ? n - 1 : n};
  // Cells 0 and n - 1 bracket the key: the first's key is below it, the last's above.
  const std::size_t skip = d::common_prefix(first, last);
  return d::guess_then_bisect(
      b, key, 1, n - 1, d::Placed{skip, d::rank_of(key, skip), 0, d::rank_of(first, skip), n - 1, d::rank_of(last, skip)});
}

// The same for a leaf reached by a descent that bracketed it: the first
// probe is placed by the key's rank between the separators above the leaf,
// which the descent has just read, so a leaf of dense integer keys is found
// in one cell and its first and last cells are not read at all. A bracket
// open on one side (the tree's first or last leaf) falls back to the
// leaf's own first and last keys.
inline LeafSearch leaf_search(ConstPageSpan body, ByteView key, const KeyBracket& bracket) noexcept {
  namespace d = leaf_search_detail;
  const std::size_t n = Page::cell_count(body);
  if (n < d::kGuessFrom || !bracket.closed()) return leaf_search(body, key);
  const std::size_t skip = d::common_prefix(bracket.low, bracket.high);
  // The low separator is at or below the first cell's key, the high one
  // above the last cell's: they stand at positions 0 and n.
  return d::guess_then_bisect(body.data(), key, 0, n,
                              d::Placed{skip, d::rank_of(key, skip), 0, d::rank_of(bracket.low, skip), n,
                                        d::rank_of(bracket.high, skip)});
}

// Cell i; a value type byte above 2 is reported as Inline.
inline LeafCell leaf_cell_at(ConstPageSpan body, std::size_t i) noexcept {
  const std::uint8_t* cell = body.data() + Page::cell_offset(body, i);
  const std::size_t key_len = load_le16(cell);
  const std::size_t value_len = load_le32(cell + 2);
  const std::uint8_t* key = cell + kLeafCellHeaderSize;
  const std::uint8_t type = key[key_len];
  return {ByteView(key, key_len),
          type > static_cast<std::uint8_t>(ValueType::Tombstone) ? ValueType::Inline
                                                                 : static_cast<ValueType>(type),
          ByteView(key + key_len + 1, value_len)};
}

// An owned copy of the whole cell (7 + k + v bytes).
std::vector<std::uint8_t> leaf_cell_bytes(ConstPageSpan body, std::size_t i);
// The bytes of a new leaf cell.
std::vector<std::uint8_t> leaf_cell_new(ByteView key, ValueType type, ByteView value);

// Inserts at index i (at most the count); compacts when only holes leave room.
bool leaf_insert_at(PageSpan body, std::size_t i, ByteView key, ValueType type, ByteView value);
// Insertion at a position hint, checked against the neighbours (falls back to leaf_upsert).
bool leaf_insert_ordered(PageSpan body, std::size_t i, ByteView key, ValueType type, ByteView value);
// leaf_insert_at after the last cell.
bool insert_append_direct(PageSpan body, ByteView key, ValueType type, ByteView value);
// Replaces the cell with an equal key, or inserts in order.
bool leaf_upsert(PageSpan body, ByteView key, ValueType type, ByteView value);
// Replaces cell i: in place when the value length is unchanged, else delete and insert
// (on false the old cell is already gone and the caller splits).
bool leaf_replace_at(PageSpan body, std::size_t i, ByteView key, ValueType type, ByteView value);
// Overwrites type and value of cell i when the length is unchanged; false otherwise.
bool leaf_update_in_place(PageSpan body, std::size_t i, ValueType type, ByteView value) noexcept;

struct LeafNode {
  // The cells of a Leaf body in index order, after the structural checks;
  // a diagnostic text for a damaged body or another page type.
  static Result<std::vector<LeafEntry>, std::string> decode(ConstPageSpan body);
};

}  // namespace viduvurar::storage
