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

}  // namespace leaf_search_detail

// The key's index, or where it would go. A leaf is mostly read for one key
// of keys that fill the page about evenly (INTEGER keys above all), and
// every probe of a leaf not in the core's cache is a memory stall: so
// after the first and last keys are compared, the next probes are placed
// by the key's rank between its bracketing keys (two at most), and only
// what remains is bisected. A leaf of dense integer keys is read in three
// cells, not the eight or nine of bisection; keys that do not spread
// evenly cost at most the four extra compares. Every guess lies strictly
// inside the bracket, so even a page out of key order is read in bounds.
inline LeafSearch leaf_search(ConstPageSpan body, ByteView key) noexcept {
  namespace d = leaf_search_detail;
  const std::uint8_t* b = body.data();
  const std::size_t n = Page::cell_count(body);
  std::size_t lo = 0;
  std::size_t hi = n;
  if (n >= d::kGuessFrom) {
    const ByteView first = d::key_of(d::cell_at(b, 0));
    const ByteView last = d::key_of(d::cell_at(b, n - 1));
    const int at_first = compare_keys(key, first);
    if (at_first <= 0) return {at_first == 0, 0};
    const int at_last = compare_keys(key, last);
    if (at_last >= 0) return {at_last == 0, at_last == 0 ? n - 1 : n};
    // Cells left..right bracket the key: left's key is below it, right's above.
    std::size_t skip = 0;
    const std::size_t common = std::min(first.size(), last.size());
    while (skip < common && first[skip] == last[skip]) ++skip;
    std::size_t left = 0;
    std::size_t right = n - 1;
    std::uint64_t rank_left = d::rank_of(first, skip);
    std::uint64_t rank_right = d::rank_of(last, skip);
    const std::uint64_t rank = d::rank_of(key, skip);
    for (int g = 0; g < d::kGuesses && right - left > 1; ++g) {
      std::size_t guess = left + 1;
      if (rank >= rank_right && rank_right > rank_left) {
        guess = right - 1;
      } else if (rank > rank_left && rank_right > rank_left) {
        // share lies in (0, 1): the guess cannot leave the bracket's span.
        const double share =
            static_cast<double>(rank - rank_left) / static_cast<double>(rank_right - rank_left);
        guess = left + static_cast<std::size_t>(share * static_cast<double>(right - left) + 0.5);
      }
      guess = std::clamp(guess, left + 1, right - 1);
      const ByteView probe = d::key_of(d::cell_at(b, guess));
      const int c = compare_keys(key, probe);
      if (c == 0) return {true, guess};
      if (c > 0) {
        left = guess;
        rank_left = d::rank_of(probe, skip);
      } else {
        right = guess;
        rank_right = d::rank_of(probe, skip);
      }
    }
    lo = left + 1;
    hi = right;
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint8_t* cell = d::cell_at(b, mid);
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
