// The one-page-at-a-time pieces of the integrity check: the per-slot check
// context with its bitmap of visited pages, reading a page straight from the
// file for the check, and the structure checks of Branch and Leaf bodies
// (cell pointers, cell bounds, overlaps, free-space accounting, key order
// and key ranges). Nothing here trusts a byte of the page: every fault
// becomes a finding or a reason text, never an error or a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/error.hpp"
#include "storage/io/page_io.hpp"
#include "storage/page/page.hpp"
#include "storage/txn/integrity_finding.hpp"

namespace viduvurar::storage {

// One bit per page id below a limit, stored in 8 KiB chunks allocated on
// first use, so a sparse or damaged id space costs little.
class PageBitmap {
 public:
  explicit PageBitmap(std::uint32_t limit);

  // Sets the bit of `id` (below the limit); true when it was set already.
  bool test_and_set(PageId id);
  // False for ids at or above the limit.
  bool contains(PageId id) const noexcept;
  // Bytes held by the chunks.
  std::size_t allocated_bytes() const noexcept {
    return allocated_chunks_ * kChunkWords * sizeof(std::uint64_t);
  }

 private:
  static constexpr unsigned kChunkShift = 16;  // 65536 pages per chunk
  static constexpr std::size_t kChunkWords = (std::size_t{1} << kChunkShift) / 64;

  std::uint32_t limit_;
  std::vector<std::unique_ptr<std::uint64_t[]>> chunks_;
  std::size_t allocated_chunks_ = 0;
};

// What every step of one slot's check shares. Findings and the page
// counter belong to the whole check and outlive the context.
struct IntegrityContext {
  PageIo& io;
  PageKeys keys;
  const CancelTokenRef& cancel;
  std::vector<IntegrityFinding>& findings;
  std::uint64_t& pages_checked;
  std::uint64_t commit_txn = 0;
  std::uint32_t high_water_mark = 0;
  bool digests_required = false;  // Merkle scheme 1 and a non-zero root in the slot
  bool legacy_scheme = false;     // Merkle scheme 0
  PageBitmap visited;             // pages reached so far by any walk of the slot

  IntegrityContext(PageIo& io_, PageKeys keys_, const CancelTokenRef& cancel_,
                   std::vector<IntegrityFinding>& findings_, std::uint64_t& pages_checked_,
                   std::uint64_t commit_txn_, std::uint32_t high_water_mark_, bool digests_required_,
                   bool legacy_scheme_)
      : io(io_),
        keys(keys_),
        cancel(cancel_),
        findings(findings_),
        pages_checked(pages_checked_),
        commit_txn(commit_txn_),
        high_water_mark(high_water_mark_),
        digests_required(digests_required_),
        legacy_scheme(legacy_scheme_),
        visited(high_water_mark_) {}

  Result<void, StorageError> poll() const {
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    return {};
  }
  void add(IntegrityFinding finding) { findings.push_back(std::move(finding)); }
};

// Reads, authenticates, decrypts and checksums page `page` into `out`.
// On success counts the page and notes a foreign embedded id or a
// transaction id newer than the commit (the body is returned either way);
// on failure adds page_tampered, checksum_mismatch or page_read_failed and
// returns false.
bool read_checked_page(IntegrityContext& ctx, PageId page, PageSpan out);

// The steps every walk takes before it looks at a page: the page must lie
// below the high-water mark (else the finding `out_of_bounds` makes), must
// not have been reached before in this slot (else duplicate_page_ref), and
// must read back intact (read_checked_page). Returns whether the body in
// `out` may be examined, and sets `unreadable` when the read failed.
bool reach_page(IntegrityContext& ctx, PageId page, PageSpan out, bool& unreadable,
                IntegrityFinding (*out_of_bounds)(PageId, std::uint32_t) =
                    &IntegrityFinding::reachable_page_out_of_bounds);

// One cell of a Branch or Leaf body that passed the cell checks; the key
// and value are views into the body.
struct CheckedBranchCell {
  ByteView key;
  PageId child;
};
struct CheckedLeafCell {
  ByteView key;
  std::uint8_t value_type;
  ByteView value;
};

// Reusable buffers of the cell checks.
struct CellCheckScratch {
  std::vector<std::uint16_t> offsets;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // [start, end) of each cell
};

// A reason text for a malformed body, or null when the check passed. The
// cell lists are filled in pointer order.
const char* check_cell_pointers(ConstPageSpan body, std::vector<std::uint16_t>& offsets);
const char* check_branch_cells(ConstPageSpan body, CellCheckScratch& scratch,
                               std::vector<CheckedBranchCell>& out);
const char* check_leaf_cells(ConstPageSpan body, CellCheckScratch& scratch,
                             std::vector<CheckedLeafCell>& out);

// An optional key bound of a walk frame (lower inclusive, upper exclusive).
struct KeyRange {
  const ByteView* lower = nullptr;
  const ByteView* upper = nullptr;
};

// Key order and key range of a page's cells: key_order_violation for each
// key not above its predecessor, key_range_violation for each key outside
// the range. Returns true when nothing was added.
template <class Cells>
bool check_cell_keys(IntegrityContext& ctx, PageId page, const Cells& cells, KeyRange range) {
  bool clean = true;
  for (std::size_t i = 1; i < cells.size(); ++i) {
    if (compare_keys(cells[i - 1].key, cells[i].key) >= 0) {
      ctx.add(IntegrityFinding::key_order_violation(page, i));
      clean = false;
    }
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool below = range.lower != nullptr && compare_keys(cells[i].key, *range.lower) < 0;
    const bool above = range.upper != nullptr && compare_keys(cells[i].key, *range.upper) >= 0;
    if (below || above) {
      ctx.add(IntegrityFinding::key_range_violation(page, i));
      clean = false;
    }
  }
  return clean;
}

}  // namespace viduvurar::storage
