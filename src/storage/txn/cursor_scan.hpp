// The cursor form of the table scans, shared by read snapshots and the write
// transaction: from a start key, in key order, over any page source; or
// backwards from the last entry at or below a bound (cursor_scan_back).
//
// The token is read before every entry (an entry seen cancelled is not
// counted) or once per leaf (ScanPoll::PerLeaf); every entry passed is
// counted in the tally, tombstones included, and no tombstone is shown. An
// inline value is charged to the budget and shown in place; an overflow value
// is read whole through the source (the chain read charges and polls itself):
// a value of one page is shown in that page, a longer one in a buffer the scan
// reuses for the next overflow value (either view lasts until the visitor
// returns). A source that
// loads overflow pages ahead (load_chains_ahead, end_leaf) is told where
// the scan's values are; a source that holds pages for the scan
// (keep_path) is told, between leaves, which branches the cursor still
// needs. The visitor answers ScanStep,
// Result<ScanStep, E>, nothing, or Result<void, E>.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "storage/buffer/cursor.hpp"
#include "storage/txn/overflow.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::storage {

// Where a cursor scan reads the cancellation token.
enum class ScanPoll : std::uint8_t { PerEntry, PerLeaf };

// A visitor's answer as Result<ScanStep, E>, whatever it returns.
template <class E, class Visitor>
Result<ScanStep, E> visit_scan_entry(Visitor& visitor, ByteView key, ByteView value) {
  using R = std::invoke_result_t<Visitor&, ByteView, ByteView>;
  if constexpr (std::is_same_v<R, ScanStep>) {
    return visitor(key, value);
  } else if constexpr (std::is_void_v<R>) {
    visitor(key, value);
    return ScanStep::Continue;
  } else if constexpr (std::is_same_v<typename R::value_type, void>) {
    VIDU_TRY(visitor(key, value));
    return ScanStep::Continue;
  } else {
    return visitor(key, value);
  }
}

// One cell of a cursor scan: counted, passed over when a tombstone, else its
// value shown to the visitor. `ahead` lets a source load the overflow chains
// of the cells after it (a forward scan reads them next).
template <class E, bool Ahead, class Source, class Visitor>
Result<ScanStep, E> scan_cell(Source& source, ConstPageSpan b, std::size_t i, const CancelTokenRef& cancel,
                              const ReadBudgetRef& budget, ScanTally& tally, OverflowScratch& scratch,
                              Visitor& visitor) {
  const LeafCell cell = leaf_cell_at(b, i);
  tally.count();
  if (cell.value_type == ValueType::Tombstone) return ScanStep::Continue;
  if (cell.value_type == ValueType::Inline) {
    VIDU_TRY(charge_value_read(budget, cell.value.size()));
    return visit_scan_entry<E>(visitor, cell.key, cell.value);
  }
  VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
  if constexpr (Ahead && requires { source.load_chains_ahead(b, i); }) source.load_chains_ahead(b, i);
  // A one-page value is viewed in its page, which the source keeps as it keeps the leaf.
  const ByteView value = VIDU_TRY(read_overflow_value_view(
      [&](PageId p) { return source.load(p); }, [&](PageId p) { return source.get(p); },
      load_le32(cell.value.data()), load_le32(cell.value.data() + 4), cancel, budget, scratch.value));
  const ScanStep step = VIDU_TRY(visit_scan_entry<E>(visitor, cell.key, value));
  scratch.done_with_entry();
  return step;
}

// The leaf page the cursor stands in.
template <class Source>
Result<ConstPageSpan, StorageError> cursor_leaf_page(Source& source, const Cursor& cursor) {
  VIDU_TRY(source.load(cursor.leaf));
  const PageBuf* leaf = source.get(cursor.leaf);
  if (leaf == nullptr) return Err{StorageError::page_out_of_bounds(cursor.leaf)};
  return leaf->span();
}

// A walk that begins inside its first leaf (where a seek put it) asks for
// that leaf's cell area only once it has read this many cells there: a
// seek that reads a cell or two (an equality count, a short range) does not
// request the lines of a whole area it never reads. Every leaf entered at
// its edge is asked for at once.
inline constexpr std::size_t kCellsBeforePrefetch = 8;

// Walks the leaves from where `cursor` stands: forward to the end of the
// tree, or (not `Forward`) backwards from the cursor's cell to the first.
template <class E, ScanPoll Poll, bool Forward, class Source, class Visitor>
Result<void, E> cursor_walk_leaves(Source& source, Cursor& cursor, const CancelTokenRef& cancel,
                                   const ReadBudgetRef& budget, ScanTally& tally, Visitor& visitor) {
  if (!cursor.on_cell) return {};
  OverflowScratch scratch;
  bool first_leaf = true;
  for (;;) {
    if (Poll == ScanPoll::PerLeaf && is_cancelled(cancel)) return Err{StorageError::interrupted()};
    const ConstPageSpan b = VIDU_TRY(cursor_leaf_page(source, cursor));
    const std::size_t n = Page::cell_count(b);
    // Forward: cells index..n-1; backwards: index..0.
    const std::size_t at = cursor.index;
    const std::size_t count = Forward ? (at < n ? n - at : 0) : (at < n ? at + 1 : n);
    const std::size_t top = at < n ? at : n - 1;  // a backward walk's first cell
    const bool at_edge = Forward ? at == 0 : top + 1 == n;
    const std::size_t prefetch_at = first_leaf && !at_edge ? kCellsBeforePrefetch : 0;
    first_leaf = false;
    if (prefetch_at == 0) prefetch_leaf_cells(b);
    for (std::size_t k = 0; k < count; ++k) {
      if (prefetch_at != 0 && k == prefetch_at) prefetch_leaf_cells(b);
      const std::size_t i = Forward ? at + k : top - k;
      if (Poll == ScanPoll::PerEntry && is_cancelled(cancel)) return Err{StorageError::interrupted()};
      const ScanStep step =
          VIDU_TRY((scan_cell<E, Forward>(source, b, i, cancel, budget, tally, scratch, visitor)));
      if (step == ScanStep::Stop) return {};
    }
    if constexpr (requires { source.end_leaf(); }) source.end_leaf();
    // A source that holds pages for the scan keeps only the branches the
    // step to the next leaf climbs.
    if constexpr (requires { source.keep_path(cursor.path); }) source.keep_path(cursor.path);
    // A source that loads the walk's next leaves together is told which
    // leaf comes next.
    if constexpr (Forward && requires { source.expect_next_leaf(cursor.path); }) source.expect_next_leaf(cursor.path);
    bool more = false;
    if constexpr (Forward) more = VIDU_TRY(cursor.next_leaf(source));
    else more = VIDU_TRY(cursor.prev_leaf(source));
    if (!more) return {};
  }
}

template <class E, ScanPoll Poll, class Source, class Visitor>
Result<void, E> cursor_scan(Source& source, PageId root, ByteView start, const CancelTokenRef& cancel,
                            const ReadBudgetRef& budget, ScanTally& tally, Visitor& visitor) {
  Cursor cursor = VIDU_TRY(Cursor::seek(source, root, start));
  return cursor_walk_leaves<E, Poll, true>(source, cursor, cancel, budget, tally, visitor);
}

// The same walk backwards: from `start` (the last entry, or the last at or
// below a key) to the first entry of the tree, in descending key order. No
// overflow chain is loaded ahead (those after a cell were read already).
template <class E, ScanPoll Poll, class Source, class Visitor>
Result<void, E> cursor_scan_back(Source& source, PageId root, const BackwardStart& start,
                                 const CancelTokenRef& cancel, const ReadBudgetRef& budget, ScanTally& tally,
                                 Visitor& visitor) {
  Cursor cursor = VIDU_TRY(Cursor::seek_back(source, root, start));
  return cursor_walk_leaves<E, Poll, false>(source, cursor, cancel, budget, tally, visitor);
}

}  // namespace viduvurar::storage
