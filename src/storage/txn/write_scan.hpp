// The scans of a named table inside the write transaction, as the
// transaction itself sees it: its own uncommitted pages first, committed
// pages for the rest.
//
//   for_each_from       cursor form, from a start key; the cursor's page
//                       source (WriteCursorSource) borrows the transaction's
//                       pages and holds committed pages by reference while
//                       the cursor stands under them (the branches of its
//                       path, the current leaf and its overflow pages), so
//                       neither the transaction's map nor the scan's grows.
//   for_each_preloaded  every page of the tree is first loaded into the
//                       transaction's page map (it stays there), then the
//                       leaves are walked over that map alone.
//
// Both open with the entry check (poison, then cancellation), read the token
// before every entry (an entry seen cancelled is not counted; the cursor
// form reads it once per leaf instead under ScanPoll::PerLeaf), count every
// entry they pass, tombstones included, and never show a tombstone. An inline
// value is charged to the read budget and shown in place; an overflow value is
// read whole (the chain read charges and polls itself) and shown in its page
// when it has one, else in a buffer freed when the visitor returns. The count
// is published once when the scan ends, however it ends. A scan never
// changes `poison`; the visitor must not write through the transaction while
// a scan runs (callers that need to collect first: update_read_current,
// for_each_batch).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/txn/cursor_scan.hpp"
#include "storage/txn/overflow.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

// One key and value copied out of a table.
using EntryCopy = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// Entries collected per pass of for_each_batch.
inline constexpr std::size_t kScanBatchSize = 256;

template <class E, class Scan>
Result<void, E> WriteTxn::cursor_walk(std::string_view name, Scan&& scan) {
  const PageId root = VIDU_TRY(checked_table_state(name))->root;
  const CancelTokenRef cancel = cancel_;
  const ReadBudgetRef budget = budget_;
  ScanTally tally(scoped_read_counters(manager_->manager_id()), manager_->entries_read());
  WriteCursorSource source(*this);
  return scan(source, root, cancel, budget, tally);
}

template <class E, ScanPoll Poll, class Visitor>
Result<void, E> WriteTxn::for_each_from(std::string_view name, ByteView start, Visitor&& visitor) {
  return cursor_walk<E>(name, [&](WriteCursorSource& source, PageId root, const CancelTokenRef& cancel,
                                  const ReadBudgetRef& budget, ScanTally& tally) {
    return cursor_scan<E, Poll>(source, root, start, cancel, budget, tally, visitor);
  });
}

template <class E, ScanPoll Poll, class Visitor>
Result<void, E> WriteTxn::for_each_back(std::string_view name, const BackwardStart& start,
                                        Visitor&& visitor) {
  return cursor_walk<E>(name, [&](WriteCursorSource& source, PageId root, const CancelTokenRef& cancel,
                                  const ReadBudgetRef& budget, ScanTally& tally) {
    return cursor_scan_back<E, Poll>(source, root, start, cancel, budget, tally, visitor);
  });
}

template <class E, class Visitor>
Result<void, E> WriteTxn::for_each_preloaded(std::string_view name, Visitor&& visitor) {
  const PageId root = VIDU_TRY(checked_table_state(name))->root;
  VIDU_TRY(collect_subtree_pages(root));
  ScanTally tally(scoped_read_counters(manager_->manager_id()), manager_->entries_read());
  MapPageSource source{pages_};
  Cursor cursor = VIDU_TRY(Cursor::seek(source, root, ByteView()));
  while (cursor.on_cell) {
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
    const LeafCell cell = leaf_cell_at(source.get(cursor.leaf)->span(), cursor.index);
    tally.count();
    if (cell.value_type == ValueType::Inline) {
      VIDU_TRY(charge_value_read(budget_, cell.value.size()));
      VIDU_TRY(visit_scan_entry<E>(visitor, cell.key, cell.value));
    } else if (cell.value_type != ValueType::Tombstone) {
      VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
      // The chain read may load pages into the map; the key is copied first.
      const std::vector<std::uint8_t> key(cell.key.begin(), cell.key.end());
      const std::vector<std::uint8_t> value =
          VIDU_TRY(read_overflow(load_le32(cell.value.data()), load_le32(cell.value.data() + 4)));
      VIDU_TRY(visit_scan_entry<E>(visitor, ByteView(key), ByteView(value)));
    }
    VIDU_TRY(cursor.next(source));
  }
  return {};
}

// The cursor form under the name the catalog's callers use.
template <class E = StorageError, class Visitor>
Result<void, E> write_txn_for_each_from(WriteTxn& txn, std::string_view name, ByteView start,
                                        Visitor&& visitor) {
  return txn.for_each_from<E>(name, start, std::forward<Visitor>(visitor));
}

// Every live entry of the table, copied, in key order (preloaded form).
Result<std::vector<EntryCopy>, StorageError> update_read_current(WriteTxn& txn, std::string_view name);

// One pass of a batched scan: up to `limit` entries from `resume` on (the
// first entry when none), the entry whose key equals `resume` left out.
Result<std::vector<EntryCopy>, StorageError> collect_entry_batch(
    WriteTxn& txn, std::string_view name, const std::optional<std::vector<std::uint8_t>>& resume,
    std::size_t limit = kScanBatchSize);

// Runs collect_entry_batch pass after pass, each resuming after the last
// key of the one before, and hands every non-empty batch to `handle` between
// passes (so it may use the transaction); a pass that collects nothing ends
// with success, the first failure ends it.
template <class E, class Handle>
Result<void, E> for_each_batch(WriteTxn& txn, std::string_view name, Handle&& handle) {
  std::optional<std::vector<std::uint8_t>> resume;
  for (;;) {
    std::vector<EntryCopy> batch = VIDU_TRY(collect_entry_batch(txn, name, resume));
    if (batch.empty()) return {};
    resume = batch.back().first;
    VIDU_TRY(handle(std::move(batch)));
  }
}

}  // namespace viduvurar::storage
