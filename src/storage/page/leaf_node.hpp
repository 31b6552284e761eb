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
#include "storage/page/placed_search.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::storage {

// Outcome of leaf_search: the index of the equal key, or the index at which
// the key would be inserted.
using LeafSearch = KeySearch;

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

// The key's index, or where it would go (probes placed between the leaf's
// first and last keys: a leaf of dense integer keys is read in three cells).
inline LeafSearch leaf_search(ConstPageSpan body, ByteView key) noexcept {
  return placed_search::between_ends(placed_search::LeafKeys{body.data()}, key, Page::cell_count(body));
}

// The same for a leaf reached by a descent that bracketed it: the first
// probe is placed by the key's rank between the separators above the leaf,
// which the descent has just read, so a leaf of dense integer keys is found
// in one cell and its first and last cells are not read at all. A bracket
// open on one side (the tree's first or last leaf) falls back to the
// leaf's own first and last keys.
inline LeafSearch leaf_search(ConstPageSpan body, ByteView key, const KeyBracket& bracket) noexcept {
  namespace d = placed_search;
  const std::size_t n = Page::cell_count(body);
  if (n < d::kGuessFrom || !bracket.closed()) return leaf_search(body, key);
  const std::size_t skip = d::common_prefix(bracket.low, bracket.high);
  // The low separator is at or below the first cell's key, the high one
  // above the last cell's: they stand at positions 0 and n.
  return d::guess_then_bisect(d::LeafKeys{body.data()}, key, 0, n,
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
