// Ordered scans of a named tree through the write transaction: its own
// (uncommitted) pages first, then the committed ones, without growing the
// transaction's page map (the scan's committed pages are held by its own
// source and released with it). Overflow values are read in full and charged
// to the transaction's read budget like every other read.
//
// The visitor must not change the tree while the scan runs: callers collect
// what they need first and write afterwards.
#pragma once

#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "storage/buffer/cursor.hpp"
#include "storage/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

// Visits every live entry with a key >= `start` in key order, until the
// visitor answers Stop. The visitor gets (key, value) and answers ScanStep or
// Result<ScanStep, E>, whose error ends the scan. TableNotFound when the tree
// does not exist; the transaction's poison and cancellation refuse first and
// cancellation is tested again before every entry.
template <class E = StorageError, class Visitor>
Result<void, E> write_txn_for_each_from(WriteTxn& txn, std::string_view name, ByteView start,
                                        Visitor&& visitor) {
  VIDU_TRY(txn.entry_check());
  VIDU_TRY(txn.ensure_table(name));
  const TreeState* state = txn.find_table_state(name);
  if (state == nullptr) return Err{E(StorageError::table_not_found(std::string(name)))};
  WriteCursorSource source(txn);
  Cursor cursor = VIDU_TRY(Cursor::seek(source, state->root, start));
  if (!cursor.on_cell) return {};
  for (;;) {
    const PageBuf* leaf = source.get(cursor.leaf);
    if (leaf == nullptr) return Err{E(StorageError::page_out_of_bounds(cursor.leaf))};
    const ConstPageSpan b = leaf->span();
    const std::size_t n = Page::cell_count(b);
    for (std::size_t i = cursor.index; i < n; ++i) {
      if (is_cancelled(txn.cancel())) return Err{E(StorageError::interrupted())};
      const LeafCell cell = leaf_cell_at(b, i);
      if (cell.value_type == ValueType::Tombstone) continue;
      auto value = VIDU_TRY(txn.materialize_leaf_value(FoundValue{cell.value_type, cell.value}));
      const ByteView v = value ? ByteView(*value) : ByteView();
      using R = std::invoke_result_t<Visitor&, ByteView, ByteView>;
      ScanStep step;
      if constexpr (std::is_same_v<R, ScanStep>) {
        step = visitor(cell.key, v);
      } else {
        step = VIDU_TRY(visitor(cell.key, v));
      }
      if (step == ScanStep::Stop) return {};
    }
    cursor.index = static_cast<std::uint16_t>(n);
    const bool more = VIDU_TRY(cursor.next_leaf(source));
    if (!more) return {};
  }
}

}  // namespace viduvurar::storage
