/*
 * Builds, edits and decodes leaf cells inside a page body. Every insertion ends in leaf_insert_at,
 * which takes an index, finds room and has reserve_cell open the pointer slot before the cell
 * bytes are written. Key order is the caller's duty there; the upsert and ordered forms establish
 * it first by search or by comparing neighbours. Edits leave the stored page checksum as it was.
 */
#include "storage/page/leaf_node.hpp"

namespace viduvurar::storage {

namespace {

void write_leaf_cell(std::uint8_t* c, ByteView key, ValueType type, ByteView value) noexcept {
  store_le16(c, static_cast<std::uint16_t>(key.size()));
  store_le32(c + 2, static_cast<std::uint32_t>(value.size()));
  if (!key.empty()) std::memcpy(c + kLeafCellHeaderSize, key.data(), key.size());
  c[kLeafCellHeaderSize + key.size()] = static_cast<std::uint8_t>(type);
  // With a 3-byte key and a 5-byte value, the key starts at 6, the type is at 9 and the value
  // fills 10 to 14. The empty tests keep a null view out of memcpy.
  if (!value.empty()) std::memcpy(c + kLeafCellOverhead + key.size(), value.data(), value.size());
}

}  // namespace

std::vector<std::uint8_t> leaf_cell_bytes(ConstPageSpan body, std::size_t i) {
  const std::size_t offset = Page::cell_offset(body, i);
  const std::uint8_t* c = body.data() + offset;
  return std::vector<std::uint8_t>(c, c + cell_size_at(body, offset));
}

std::vector<std::uint8_t> leaf_cell_new(ByteView key, ValueType type, ByteView value) {
  std::vector<std::uint8_t> cell(kLeafCellOverhead + key.size() + value.size());
  write_leaf_cell(cell.data(), key, type, value);
  return cell;
}

bool leaf_insert_at(PageSpan body, std::size_t i, ByteView key, ValueType type, ByteView value) {
  VIDU_ASSERT(i <= Page::cell_count(body), "leaf_insert_at: index out of bounds");
  const std::size_t size = kLeafCellOverhead + key.size() + value.size();
  if (Page::contiguous_gap(body) < size) {
    // Deleted cells raise free_space but leave holes outside the contiguous gap, so compaction can
    // help only if the total also covers the new pointer. It keeps pointer order, so i stays
    // valid, but it moves cells: key and value must not view this body.
    if (Page::free_space(body) < size + kCellPointerSize) return false;
    compact_cells(body);
    if (Page::contiguous_gap(body) < size) return false;
  }
  write_leaf_cell(reserve_cell(body, i, size), key, type, value);
  return true;
}

bool insert_append_direct(PageSpan body, ByteView key, ValueType type, ByteView value) {
  return leaf_insert_at(body, Page::cell_count(body), key, type, value);
}

bool leaf_update_in_place(PageSpan body, std::size_t i, ValueType type, ByteView value) noexcept {
  std::uint8_t* c = body.data() + Page::cell_offset(body, i);
  const std::size_t key_len = load_le16(c);
  // An equal length keeps the cell's extent, and so the free-space count, unchanged.
  if (value.size() != load_le32(c + 2)) return false;
  std::uint8_t* t = c + kLeafCellHeaderSize + key_len;
  *t = static_cast<std::uint8_t>(type);
  if (!value.empty()) std::memcpy(t + 1, value.data(), value.size());
  return true;
}

bool leaf_replace_at(PageSpan body, std::size_t i, ByteView key, ValueType type, ByteView value) {
  // This path leaves the stored key alone, so key must equal cell i's key.
  if (leaf_update_in_place(body, i, type, value)) return true;
  delete_cell_at(body, i);
  return leaf_insert_at(body, i, key, type, value);
}

bool leaf_upsert(PageSpan body, ByteView key, ValueType type, ByteView value) {
  const LeafSearch at = leaf_search(body, key);
  // Deletion closes the pointer gap, so the same index is the insertion point. If the insert then
  // fails, the old entry is already gone.
  if (at.found) delete_cell_at(body, at.index);
  return leaf_insert_at(body, at.index, key, type, value);
}

bool leaf_insert_ordered(PageSpan body, std::size_t i, ByteView key, ValueType type, ByteView value) {
  const std::size_t n = Page::cell_count(body);
  if (i > n) return leaf_upsert(body, key, type, value);
  if (i > 0 && compare_keys(leaf_cell_at(body, i - 1).key, key) >= 0)
    return leaf_upsert(body, key, type, value);
  // With keys 10, 20, 30 and hint 1, key 15 goes in directly, while 20 or 25 falls through to the
  // search.
  if (i == n || compare_keys(key, leaf_cell_at(body, i).key) < 0)
    return leaf_insert_at(body, i, key, type, value);
  return leaf_upsert(body, key, type, value);
}

Result<std::vector<LeafEntry>, std::string> LeafNode::decode(ConstPageSpan body) {
  std::string diagnostic;
  // The loop below reads offsets and lengths unchecked and relies on this check. The entries it
  // returns view the body, which must outlive them.
  if (!check_node_for_decode(body, PageType::Leaf, &diagnostic)) return Err{std::move(diagnostic)};
  const std::size_t n = Page::cell_count(body);
  std::vector<LeafEntry> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* c = body.data() + Page::cell_offset(body, i);
    const std::size_t key_len = load_le16(c);
    const std::uint8_t* key = c + kLeafCellHeaderSize;
    cells.push_back({ByteView(key, key_len), ByteView(key + key_len + 1, load_le32(c + 2)), key[key_len]});
  }
  return cells;
}

}  // namespace viduvurar::storage
