// The decrypted page body: an 8160-byte buffer with a 64-byte header, a cell
// pointer array growing up from the header and a cell area growing down from
// the end of the body. This header holds what every page type shares: the
// header fields, construction, the checksum, the key order, cell placement
// and repacking, and the validation every page loaded from disk passes.
//
// All operations work in place on a caller's buffer; none allocates a page
// or touches a file. The in-place operations assume a valid body (one made
// by Page::init or accepted by checked_decode) and in-range indexes; a broken
// precondition is an internal failure, not an error value.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/byte_view.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

using PageBody = std::array<std::uint8_t, kPageBodySize>;
using PageSpan = std::span<std::uint8_t, kPageBodySize>;
using ConstPageSpan = std::span<const std::uint8_t, kPageBodySize>;

enum class PageType : std::uint16_t { Branch = 1, Leaf = 2, Overflow = 3, PendingFree = 4 };

// Value type byte of a leaf cell.
enum class ValueType : std::uint8_t {
  Inline = 0,     // the value bytes are the value
  Overflow = 1,   // 8 bytes: u32 first page of the chain, u32 total length
  Tombstone = 2,  // an entry that counts as absent
};

// Key order of every tree: bytewise over the common length, the shorter key
// first. Answers only the sign. Keys are mostly a few bytes (an INTEGER key
// is two to ten), so they are compared in place, eight bytes at a time as
// big-endian words and the rest byte by byte, without a call into memcmp.
inline int compare_keys(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b,
                        std::size_t b_len) noexcept {
  std::size_t common = a_len < b_len ? a_len : b_len;
  for (; common >= 8; common -= 8, a += 8, b += 8) {
    const std::uint64_t x = load_be<std::uint64_t>(a);
    const std::uint64_t y = load_be<std::uint64_t>(b);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; common != 0; --common, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}
inline int compare_keys(ByteView a, ByteView b) noexcept {
  return compare_keys(a.data(), a.size(), b.data(), b.size());
}

struct Page {
  // A new body: all zero except page id, type, txn id, cell count 0,
  // cell-area start 8160, free space 8096, link 0, and the checksum.
  static PageBody init(PageId page, PageType type, std::uint64_t txn_id) noexcept;
  static void init_into(PageSpan body, PageId page, PageType type, std::uint64_t txn_id) noexcept;
  // The same without the checksum (left 0): for pages staged for a commit,
  // which fills the checksum in when it writes them.
  static void init_staged_into(PageSpan body, PageId page, PageType type, std::uint64_t txn_id) noexcept;

  // Header fields.
  static std::uint64_t checksum(ConstPageSpan b) noexcept {
    return load_le64(b.data() + kPageChecksumOffset);
  }
  static PageId page_id(ConstPageSpan b) noexcept { return load_le32(b.data() + kPageIdOffset); }
  static std::uint16_t page_type(ConstPageSpan b) noexcept { return load_le16(b.data() + kPageTypeOffset); }
  static std::uint64_t txn_id(ConstPageSpan b) noexcept { return load_le64(b.data() + kPageTxnIdOffset); }
  static std::uint16_t cell_count(ConstPageSpan b) noexcept {
    return load_le16(b.data() + kPageCellCountOffset);
  }
  static std::uint16_t cell_area_start(ConstPageSpan b) noexcept {
    return load_le16(b.data() + kPageCellAreaStartOffset);
  }
  static std::uint16_t free_space(ConstPageSpan b) noexcept {
    return load_le16(b.data() + kPageFreeSpaceOffset);
  }
  static std::uint32_t link(ConstPageSpan b) noexcept { return load_le32(b.data() + kPageLinkOffset); }
  static std::span<const std::uint8_t, kMerkleRootSize> merkle_hash(ConstPageSpan b) noexcept {
    return b.subspan<kPageMerkleOffset, kMerkleRootSize>();
  }

  static void set_page_id(PageSpan b, PageId page) noexcept { store_le32(b.data() + kPageIdOffset, page); }
  static void set_txn_id(PageSpan b, std::uint64_t txn) noexcept {
    store_le64(b.data() + kPageTxnIdOffset, txn);
  }
  static void set_link(PageSpan b, std::uint32_t link) noexcept {
    store_le32(b.data() + kPageLinkOffset, link);
  }
  static std::span<std::uint8_t, kMerkleRootSize> merkle_hash(PageSpan b) noexcept {
    return b.subspan<kPageMerkleOffset, kMerkleRootSize>();
  }

  // XXH64 (seed 0) of body bytes 8..8159.
  static std::uint64_t compute_checksum(ConstPageSpan b) noexcept;
  static void store_checksum(PageSpan b) noexcept;
  static bool checksum_ok(ConstPageSpan b) noexcept { return checksum(b) == compute_checksum(b); }
  // checksum_ok of many bodies at once (ok[i] for bodies[i]), eight
  // checksums per lane-wise pass where the CPU has it.
  static void checksums_ok(std::span<const std::uint8_t* const> bodies, std::span<bool> ok) noexcept;

  // Pointer i of the cell pointer array.
  static std::uint16_t cell_offset(ConstPageSpan b, std::size_t i) noexcept {
    return load_le16(b.data() + kPageHeaderSize + kCellPointerSize * i);
  }

  // The room between the pointer array and the cell-area start, less the
  // two bytes a new pointer needs; 0 when there is none.
  static std::size_t contiguous_gap(ConstPageSpan b) noexcept {
    const std::size_t used = kPageHeaderSize + kCellPointerSize * (cell_count(b) + std::size_t{1});
    const std::size_t start = cell_area_start(b);
    return start > used ? start - used : 0;
  }

  // Appends a cell after the last pointer if the contiguous gap allows.
  static bool alloc_cell(PageSpan b, ByteView cell) noexcept;
};

// Places a cell of `size` bytes directly below the cell-area start and
// enters its pointer at `index`, shifting the pointers from there up by one;
// count + 1, free space - (size + 2). The caller has checked the contiguous
// gap and the index (at most the count); returns where to write the cell.
std::uint8_t* reserve_cell(PageSpan body, std::size_t index, std::size_t size) noexcept;

// Size of the cell at `offset` of a Branch (6 + k) or Leaf (7 + k + v) body.
std::size_t cell_size_at(ConstPageSpan body, std::size_t offset) noexcept;

// Removes cell i of a Branch or Leaf page; its bytes stay as a hole.
void delete_cell_at(PageSpan body, std::size_t i);

// Repacks the live cells of a Branch or Leaf page at the end of the body,
// keeping their order and indexes.
void compact_cells(PageSpan body);

// Empties the cell area and appends the given cells in order.
void rebuild_cells_reset(PageSpan body) noexcept;
void rebuild_cells_append(PageSpan body, ByteView cell);
template <class CellRange>
void rebuild_cells(PageSpan body, const CellRange& cells) {
  rebuild_cells_reset(body);
  for (const auto& cell : cells) rebuild_cells_append(body, ByteView(cell.data(), cell.size()));
}

// Validation of a page loaded from disk: its page id must be `expected`,
// its type 1..=4, and a Branch or Leaf must pass the structural checks.
// Foreign id and structural damage are DatabaseCorrupted; a type outside
// 1..=4 is InvalidPageType.
Result<void, StorageError> checked_decode(ConstPageSpan body, PageId expected);

// The structural checks of a Branch or Leaf body (pointer array, cell area,
// cell bounds, overlaps, free-space accounting, key order, overflow
// references, branch children). When `diagnostic` is given, the first
// failure is described there; nothing is allocated otherwise.
bool check_cell_structure(ConstPageSpan body, std::string* diagnostic);

// The node decoders' gate: false with a diagnostic when the body is not of
// the expected type (Branch or Leaf) or fails the structural checks.
bool check_node_for_decode(ConstPageSpan body, PageType expected, std::string* diagnostic);

}  // namespace viduvurar::storage
