/*
 * Builds, edits and decodes the cells of branch pages. An insertion checks the room first,
 * compacts the page if the free bytes are scattered, and then writes the cell and redirects the
 * child after it. A page without room is left unchanged.
 */
#include "storage/page/branch_node.hpp"

namespace viduvurar::storage {

namespace {

void write_branch_cell(std::uint8_t* c, PageId child, ByteView key) noexcept {
  store_le32(c, child);
  store_le16(c + 4, static_cast<std::uint16_t>(key.size()));
  if (!key.empty()) std::memcpy(c + kBranchCellHeaderSize, key.data(), key.size());
}

}  // namespace

void branch_set_child_at(PageSpan body, std::size_t i, PageId child) noexcept {
  // The right-most child has no cell of its own, so an index at or past the count goes to the
  // header link.
  if (i >= Page::cell_count(body)) {
    Page::set_link(body, child);
  } else {
    store_le32(body.data() + Page::cell_offset(body, i), child);
  }
}

std::vector<std::uint8_t> branch_cell_new(PageId child, ByteView key) {
  std::vector<std::uint8_t> cell(kBranchCellHeaderSize + key.size());
  write_branch_cell(cell.data(), child, key);
  return cell;
}

bool insert_separator(PageSpan body, std::size_t index, PageId left, ByteView key, PageId right) {
  const std::size_t size = kBranchCellHeaderSize + key.size();
  // A new separator costs its cell and one slot in the pointer array.
  if (Page::free_space(body) < size + kCellPointerSize) return false;
  if (Page::contiguous_gap(body) < size) {
    compact_cells(body);
    VIDU_ASSERT(Page::contiguous_gap(body) >= size, "insert_separator: checked cell and slot space");
  }
  const std::size_t n = Page::cell_count(body);
  const std::size_t at = index < n ? index : n;
  // With children c0, c1, c2, inserting at index 1 gives c0, left, right, c2: the new cell holds
  // `left`, and the cell that held c1 moves up to index 2 and receives `right`.
  write_branch_cell(reserve_cell(body, at, size), left, key);
  // The child that covered the key range is now `left` below the separator and `right` at or above it.
  branch_set_child_at(body, at + 1, right);
  return true;
}

Result<std::vector<BranchCell>, std::string> BranchNode::decode(ConstPageSpan body) {
  std::string diagnostic;
  // The checks come first because the loop below relies on the page's own count and offsets.
  if (!check_node_for_decode(body, PageType::Branch, &diagnostic)) return Err{std::move(diagnostic)};
  const std::size_t n = Page::cell_count(body);
  std::vector<BranchCell> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) cells.push_back(branch_cell_at(body, i));
  return cells;
}

}  // namespace viduvurar::storage
