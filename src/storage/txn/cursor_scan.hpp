// The cursor form of the table scans, shared by read snapshots and the write
// transaction: from a start key, in key order, over any page source.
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
// the scan's values are. The visitor answers ScanStep,
// Result<ScanStep, E>, nothing, or Result<void, E>.
#pragma once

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

template <class E, ScanPoll Poll, class Source, class Visitor>
Result<void, E> cursor_scan(Source& source, PageId root, ByteView start, const CancelTokenRef& cancel,
                            const ReadBudgetRef& budget, ScanTally& tally, Visitor& visitor) {
  Cursor cursor = VIDU_TRY(Cursor::seek(source, root, start));
  if (!cursor.on_cell) return {};
  OverflowScratch scratch;
  for (;;) {
    if (Poll == ScanPoll::PerLeaf && is_cancelled(cancel)) return Err{StorageError::interrupted()};
    VIDU_TRY(source.load(cursor.leaf));
    const PageBuf* leaf = source.get(cursor.leaf);
    if (leaf == nullptr) return Err{StorageError::page_out_of_bounds(cursor.leaf)};
    const ConstPageSpan b = leaf->span();
    const std::size_t n = Page::cell_count(b);
    for (std::size_t i = cursor.index; i < n; ++i) {
      const LeafCell cell = leaf_cell_at(b, i);
      if (Poll == ScanPoll::PerEntry && is_cancelled(cancel)) return Err{StorageError::interrupted()};
      tally.count();
      ScanStep step = ScanStep::Continue;
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type == ValueType::Inline) {
        VIDU_TRY(charge_value_read(budget, cell.value.size()));
        step = VIDU_TRY(visit_scan_entry<E>(visitor, cell.key, cell.value));
      } else {
        VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
        if constexpr (requires { source.load_chains_ahead(b, i); }) source.load_chains_ahead(b, i);
        // A one-page value is viewed in its page, which the source keeps as it keeps the leaf.
        const ByteView value = VIDU_TRY(read_overflow_value_view(
            [&](PageId p) { return source.load(p); }, [&](PageId p) { return source.get(p); },
            load_le32(cell.value.data()), load_le32(cell.value.data() + 4), cancel, budget, scratch.value));
        step = VIDU_TRY(visit_scan_entry<E>(visitor, cell.key, value));
        scratch.done_with_entry();
      }
      if (step == ScanStep::Stop) return {};
    }
    if constexpr (requires { source.end_leaf(); }) source.end_leaf();
    cursor.index = static_cast<std::uint16_t>(n);
    const bool more = VIDU_TRY(cursor.next_leaf(source));
    if (!more) return {};
  }
}

}  // namespace viduvurar::storage
