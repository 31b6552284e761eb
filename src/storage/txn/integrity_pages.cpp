/*
 * Reads single pages for an integrity check and tests the structure of their bodies. A walk first
 * calls reach_page, which applies the bounds test, the visited bitmap and the read in that order
 * and leaves the body in the caller's buffer. The cell checks then work on that body from the
 * outside in: the pointer array, the bounds of each cell, and last the overlaps and free space
 * over all cells. Read faults become findings in the context, while structure faults come back as
 * a reason text, and the first one ends the check.
 */
#include "storage/txn/integrity_pages.hpp"

#include <algorithm>

namespace viduvurar::storage {

// ---------------------------------------------------------------------------
// Visited pages
// ---------------------------------------------------------------------------

PageBitmap::PageBitmap(std::uint32_t limit)
    : limit_(limit),
      chunks_((static_cast<std::size_t>(limit) + (std::size_t{1} << kChunkShift) - 1) >> kChunkShift) {}

// The high bits of the id choose a chunk, the low 16 bits a bit in it. Id 65601 is 65536 + 65, so
// it uses chunk 1, bit 65, which is bit 1 of word 1.
bool PageBitmap::test_and_set(PageId id) {
  VIDU_ASSERT(id < limit_, "visited pages lie below the high-water mark");
  std::unique_ptr<std::uint64_t[]>& chunk = chunks_[id >> kChunkShift];
  if (!chunk) {
    chunk = std::make_unique<std::uint64_t[]>(kChunkWords);  // zeroed
    ++allocated_chunks_;
  }
  const std::uint32_t bit = id & ((1u << kChunkShift) - 1);
  std::uint64_t& word = chunk[bit / 64];
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  const bool present = (word & mask) != 0;
  word |= mask;
  return present;
}

// A chunk that was not allocated means that none of its ids was set, so a lookup needs no
// allocation and can stay noexcept.
bool PageBitmap::contains(PageId id) const noexcept {
  if (id >= limit_) return false;
  const std::unique_ptr<std::uint64_t[]>& chunk = chunks_[id >> kChunkShift];
  if (!chunk) return false;
  const std::uint32_t bit = id & ((1u << kChunkShift) - 1);
  return (chunk[bit / 64] & (std::uint64_t{1} << (bit % 64))) != 0;
}

// ---------------------------------------------------------------------------
// Reading a page for the check
// ---------------------------------------------------------------------------

bool read_checked_page(IntegrityContext& ctx, PageId page, PageSpan out) {
  auto read = read_page_body(ctx.io, ctx.keys, page, out);
  if (!read.ok()) {
    const StorageError& e = read.error();
    // Only the two expected faults have kinds of their own; any other error keeps its message,
    // since the kind alone would not tell what went wrong.
    if (e.is(StorageError::Kind::PageTampered)) {
      ctx.add(IntegrityFinding::page_tampered(page));
    } else if (e.is(StorageError::Kind::ChecksumMismatch)) {
      ctx.add(IntegrityFinding::checksum_mismatch(page));
    } else {
      ctx.add(IntegrityFinding::page_read_failed(page, e.message()));
    }
    return false;
  }
  // Counted before the id and transaction tests, so a page that fails those still counts as read.
  ++ctx.pages_checked;
  const ConstPageSpan body(out);
  // This test and the next are independent: one page can yield both findings, and its body still
  // goes on to the structure checks.
  if (Page::page_id(body) != page) ctx.add(IntegrityFinding::page_id_mismatch(page, Page::page_id(body)));
  if (Page::txn_id(body) > ctx.commit_txn) {
    ctx.add(IntegrityFinding::page_transaction_out_of_bounds(page, Page::txn_id(body), ctx.commit_txn));
  }
  return true;
}

bool reach_page(IntegrityContext& ctx, PageId page, PageSpan out, bool& unreadable,
                IntegrityFinding (*out_of_bounds)(PageId, std::uint32_t)) {
  // Cleared first, so that a false result for a bad or repeated id is not taken for a failed read.
  unreadable = false;
  // Has to come before the bitmap, whose limit is this same mark and which asserts that ids lie
  // below it. With a mark of 10, page 9 passes and page 10 does not.
  if (page >= ctx.high_water_mark) {
    ctx.add(out_of_bounds(page, ctx.high_water_mark));
    return false;
  }
  // The bit is set before the read, so a page that cannot be read is not tried again, and a cycle
  // of links ends at its first repeated page.
  if (ctx.visited.test_and_set(page)) {
    ctx.add(IntegrityFinding::duplicate_page_ref(page));
    return false;
  }
  if (!read_checked_page(ctx, page, out)) {
    unreadable = true;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Cell checks
// ---------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kBody = static_cast<std::uint32_t>(kPageBodySize);

// Overlap and free-space accounting over the cells' spans.
const char* check_spans(ConstPageSpan body, std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans,
                        const char* overlap_reason) {
  // Once sorted by start, comparing neighbours is enough. Spans [100, 150) and [150, 180) may
  // touch, [100, 150) and [140, 180) overlap, and two pointers to the same cell show up as equal
  // spans, which overlap too.
  std::sort(spans.begin(), spans.end());
  std::uint32_t sum = 0;
  bool wrapped = false;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && spans[i].first < spans[i - 1].second) return overlap_reason;
    // A wrapped sum is only remembered here, so that an overlap further on still takes precedence
    // as the reason.
    wrapped = wrapped || __builtin_add_overflow(sum, spans[i].second - spans[i].first, &sum);
  }
  if (wrapped) return "free-space accounting overflow";
  const std::size_t count = spans.size();
  if (count > kMaxCellPointers || kEmptyPageFreeSpace - kCellPointerSize * count < sum) {
    return "live cells exceed usable page space";
  }
  // The test above has shown that the cells fit, so this subtraction cannot go below zero. Three
  // cells of 40 bytes must leave the empty-page figure less three pointers and 120 bytes, exactly
  // as the header records it.
  if (kEmptyPageFreeSpace - kCellPointerSize * count - sum != Page::free_space(body)) {
    return "free-space accounting does not match live cells";
  }
  return nullptr;
}

}  // namespace

const char* check_cell_pointers(ConstPageSpan body, std::vector<std::uint16_t>& offsets) {
  offsets.clear();
  const std::size_t count = Page::cell_count(body);
  const std::size_t start = Page::cell_area_start(body);
  // Checked before any pointer is read, because the count comes from the page and would otherwise
  // drive the loop past the body.
  if (count > kMaxCellPointers) return "cell pointer array exceeds the page body";
  // A start equal to the body size means an empty cell area. It passes with no cells, while with
  // one cell no pointer can satisfy both bounds in the loop.
  if (start > kPageBodySize || start < kPageHeaderSize + kCellPointerSize * count) {
    return "cell area start overlaps the cell pointer array";
  }
  offsets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t p = Page::cell_offset(body, i);
    if (p < start || p > kPageBodySize - 1) return "cell offset lies outside the cell area";
    offsets.push_back(p);
  }
  return nullptr;
}

const char* check_branch_cells(ConstPageSpan body, CellCheckScratch& scratch,
                               std::vector<CheckedBranchCell>& out) {
  out.clear();
  if (const char* reason = check_cell_pointers(body, scratch.offsets)) return reason;
  const std::uint8_t* b = body.data();
  scratch.spans.clear();
  for (const std::uint32_t o : scratch.offsets) {
    // Ensures that the whole header can be read before the child id (bytes 0 to 3) and key length
    // (bytes 4 and 5) are loaded.
    if (o > kBody - kBranchCellHeaderSize) return "branch cell header exceeds the page body";
    const std::uint32_t k = load_le16(b + o + 4);
    const std::uint32_t end = o + static_cast<std::uint32_t>(kBranchCellHeaderSize) + k;
    // The end is exclusive, so a key that stops at the last byte of the body passes.
    if (end > kBody) return "branch cell key exceeds the page body";
    // The key is a view, so the page buffer must stay unchanged while the cell list is in use.
    out.push_back({ByteView(b + o + kBranchCellHeaderSize, k), load_le32(b + o)});
    scratch.spans.emplace_back(o, end);
  }
  return check_spans(body, scratch.spans, "branch cells overlap");
}

// A leaf cell is a 2-byte key length, a 4-byte value length, the key, one type byte and the value.
// The output list may be partly filled when a reason is returned, so callers must not use it then.
const char* check_leaf_cells(ConstPageSpan body, CellCheckScratch& scratch,
                             std::vector<CheckedLeafCell>& out) {
  out.clear();
  if (const char* reason = check_cell_pointers(body, scratch.offsets)) return reason;
  const std::uint8_t* b = body.data();
  scratch.spans.clear();
  for (const std::uint32_t o : scratch.offsets) {
    if (o > kBody - kLeafCellHeaderSize) return "leaf cell header exceeds the page body";
    const std::uint64_t k = load_le16(b + o);
    // Kept in 64 bits because the length can be up to 4294967295. With the type byte at 8000 the
    // end is then 4294975296 and is rejected; in 32 bits it would wrap to 8000 and pass.
    const std::uint64_t v = load_le32(b + o + 2);
    const std::uint64_t type_at = o + kLeafCellHeaderSize + k;
    if (type_at > kBody - 1) return "leaf cell key exceeds the page body";
    const std::uint64_t end = type_at + 1 + v;
    if (end > kBody) return "leaf cell value exceeds the page body";
    const std::uint8_t type = b[type_at];
    // Accepts numbers up to and including Tombstone, so a value type numbered above it would be
    // rejected here.
    if (type > static_cast<std::uint8_t>(ValueType::Tombstone)) return "leaf cell value type is invalid";
    out.push_back({ByteView(b + o + kLeafCellHeaderSize, k), type, ByteView(b + type_at + 1, v)});
    scratch.spans.emplace_back(o, static_cast<std::uint32_t>(end));
  }
  return check_spans(body, scratch.spans, "leaf cells overlap");
}

}  // namespace viduvurar::storage
