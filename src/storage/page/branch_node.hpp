// Branch pages: cells of (u32 child, u16 key length, separator key) in key
// order, plus the right-most child in the header link. A branch with n cells
// has n + 1 children; child i holds the keys below separator i and at or
// above separator i - 1, so a key equal to a separator goes to the child
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "storage/page/page.hpp"
#include "storage/page/placed_search.hpp"

namespace viduvurar::storage {

struct BranchCell {
  PageId child;
  ByteView key;
};

// The number of separators less than or equal to the key: the index of the
// child (0..=n) that covers it. Plain bisection: a branch read by point
// reads stays in the cache, and over the wide key span of a branch the
// ranks of variable-width INTEGER keys place probes badly.
inline std::size_t branch_search(ConstPageSpan body, ByteView key) noexcept {
  const KeySearch at = placed_search::bisect(placed_search::BranchKeys{body.data()}, key, 0, Page::cell_count(body));
  return at.found ? at.index + 1 : at.index;
}

// The child of cell i, or the right-most child (the link) when i >= n.
inline PageId branch_child_at(ConstPageSpan body, std::size_t i) noexcept {
  if (i >= Page::cell_count(body)) return Page::link(body);
  return load_le32(body.data() + Page::cell_offset(body, i));
}

inline BranchCell branch_cell_at(ConstPageSpan body, std::size_t i) noexcept {
  const std::uint8_t* cell = body.data() + Page::cell_offset(body, i);
  return {load_le32(cell), ByteView(cell + kBranchCellHeaderSize, load_le16(cell + 4))};
}

// Sets child i: the child of cell i for i < n, the right-most child for i == n.
void branch_set_child_at(PageSpan body, std::size_t i, PageId child) noexcept;

// The bytes of a new branch cell (6 + k).
std::vector<std::uint8_t> branch_cell_new(PageId child, ByteView key);

// Inserts separator `key` at `index` with `left` as its child and makes
// `right` the child that follows it. False when the page lacks free space
// (the caller splits).
bool insert_separator(PageSpan body, std::size_t index, PageId left, ByteView key, PageId right);

struct BranchNode {
  // The cells of a Branch body in index order, after the structural checks;
  // a diagnostic text for a damaged body or another page type.
  static Result<std::vector<BranchCell>, std::string> decode(ConstPageSpan body);
};

}  // namespace viduvurar::storage
