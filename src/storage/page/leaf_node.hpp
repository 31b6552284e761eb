// Leaf pages: cells of (u16 key length, u32 value length, key, u8 value
// type, value) kept in key order through the pointer array. Search and cell
// access work in place on the body and never allocate; the insert
// operations return false when the page lacks room, and the caller splits.
#pragma once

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

inline LeafSearch leaf_search(ConstPageSpan body, ByteView key) noexcept {
  const std::uint8_t* b = body.data();
  std::size_t lo = 0;
  std::size_t hi = Page::cell_count(body);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint8_t* cell = b + Page::cell_offset(body, mid);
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
