// A read snapshot's table walked a leaf at a time: the depth-first walk of
// ReadTxn::walk_entries (same pages, same checks, same errors, the
// snapshot's page map left as it was), but the visitor is handed the live
// entries of a whole leaf at once, viewed in the leaf, with the leaf itself
// (held by the walk; a copy of the reference keeps the views valid past the
// call) and the leaf the walk reads next, so that a visitor that scores rows
// can keep them without copying and ask for the next leaf's cells while it
// works on this one.
//
// Invariants:
// - Rows come in key order; tombstones are counted in the tally and never
//   shown. An inline value is charged to the budget and viewed in the leaf
//   (`in_leaf`); an overflow value is read whole into a buffer the walk owns,
//   valid only until the visitor returns (`in_leaf` false).
// - The token is read before every page and every visit; a budget charge that fails ends the
//   walk after the rows before it were visited, as a per-entry walk would.
// - The next leaf is fetched before the visitor sees this one; its error is
//   reported after this leaf's rows were visited.
// - The visitor answers Result<ScanStep, E>; Stop ends the walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "storage/buffer/cursor.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::storage {

struct LeafRow {
  ByteView key;
  ByteView value;
  bool in_leaf = true;  // the views point into the leaf (else into the walk's buffer)
};

struct LeafRows {
  std::span<const LeafRow> rows;
  const SharedPage* leaf = nullptr;  // null when no row views a leaf
  const PageBuf* next = nullptr;     // the leaf read next; null at the last
};

// Asks the memory system for the cells of a leaf, one cell per step, the
// first `bytes` bytes of it (a guess: the cell's length is in the cell): a
// visitor steps once per row of the leaf it holds, so that the next leaf's
// cells arrive while it works and the requests never pile up at once.
// Nothing is read through it but the leaf's header and pointer array.
class CellPrefetch {
 public:
  // `leaf` null asks for nothing.
  void start(const PageBuf* leaf) noexcept {
    leaf_ = leaf ? leaf->data() : nullptr;
    next_ = 0;
    count_ = leaf ? Page::cell_count(leaf->span()) : 0;
  }
  void step(std::size_t bytes) noexcept {
    if (next_ >= count_) return;
    constexpr std::uintptr_t kLine = 64;
    const std::size_t at = load_le16(leaf_ + kPageHeaderSize + kCellPointerSize * next_++);
    if (at >= kPageBodySize) return;  // a damaged pointer asks for nothing
    const auto from = reinterpret_cast<std::uintptr_t>(leaf_ + at) & ~(kLine - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(leaf_ + std::min(kPageBodySize, at + bytes));
    for (std::uintptr_t line = from; line < end; line += kLine)
      __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
  // The cells not yet asked for.
  void finish(std::size_t bytes) noexcept {
    while (next_ < count_) step(bytes);
  }

 private:
  const std::uint8_t* leaf_ = nullptr;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

template <class E, class Visitor>
Result<void, E> walk_leaves(ReadTxn& txn, std::string_view name, Visitor&& visitor) {
  const CancelTokenRef& cancel = txn.cancel();
  const ReadBudgetRef& budget = txn.budget();
  if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
  const TableEntry entry = VIDU_TRY(txn.open_table(name));
  TreeWalk walk(entry.root);
  ScanTally tally(txn.attach_read_counters(), txn.manager().entries_read());
  SnapshotPageSource source(txn);
  // The next leaf in key order, or none at the end of the tree.
  auto next_leaf = [&]() -> Result<SharedPage, StorageError> {
    for (;;) {
      if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
      if (walk.stack.empty()) return SharedPage();
      const PageId id = walk.stack.back();
      walk.stack.pop_back();
      if (!walk.visited.insert(id)) return Err{StorageError::database_corrupted()};
      SharedPage page = VIDU_TRY(source.fetch_page(id, walk.stack));
      const ConstPageSpan b = page->span();
      const std::uint16_t type = Page::page_type(b);
      if (type == static_cast<std::uint16_t>(PageType::Branch)) {
        push_children_key_order(walk.stack, b);
        continue;
      }
      if (type != static_cast<std::uint16_t>(PageType::Leaf)) return Err{StorageError::invalid_page_type(type, id)};
      // Its header and pointer array, read when the visitor asks for its cells.
      __builtin_prefetch(b.data());
      __builtin_prefetch(b.data() + 64);
      return page;
    }
  };
  // The leaf's rows, written by index into room kept from leaf to leaf.
  std::vector<LeafRow> rows;
  std::vector<std::vector<std::uint8_t>> values;  // the leaf's overflow values
  SharedPage leaf = VIDU_TRY(next_leaf());
  while (leaf) {
    const ConstPageSpan b = leaf->span();
    const std::size_t n = Page::cell_count(b);
    if (rows.size() < n) rows.resize(n);
    LeafRow* const out = rows.data();
    std::size_t shown = 0;
    values.clear();
    std::optional<StorageError> failed;  // reported once the rows before it were visited
    std::size_t i = 0;
    for (; i < n; ++i) {
      const LeafCell cell = leaf_cell_at(b, i);
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type == ValueType::Inline) [[likely]] {
        if (auto charged = charge_value_read(budget, cell.value.size()); !charged) {
          failed = std::move(charged).error();
          break;
        }
        out[shown++] = {cell.key, cell.value, true};
        continue;
      }
      VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
      source.load_chains_ahead(b, i);
      auto value = read_overflow_value([&](PageId p) { return source.fetch(p); },
                                       [&](PageId p) { return source.lookup(p); }, load_le32(cell.value.data()),
                                       load_le32(cell.value.data() + 4), cancel, budget);
      if (!value) {
        failed = std::move(value).error();
        break;
      }
      values.push_back(std::move(*value));
      out[shown++] = {cell.key, ByteView(), false};
    }
    // Every cell looked at is counted, the one that failed included.
    tally.count(i < n ? i + 1 : n);
    // The views of the overflow values, now that the buffers stay put.
    if (!values.empty()) {
      for (std::size_t r = 0, v = 0; r < shown; ++r)
        if (!out[r].in_leaf) out[r].value = ByteView(values[v++]);
    }
    source.end_leaf();
    SharedPage next;
    if (!failed) {
      auto fetched = next_leaf();
      if (fetched) next = std::move(*fetched);
      else failed = std::move(fetched).error();
    }
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    if (shown > 0) {
      const ScanStep step =
          VIDU_TRY(visitor(LeafRows{std::span<const LeafRow>(out, shown), &leaf, next.get()}));
      if (step == ScanStep::Stop) return {};
    }
    if (failed) return Err{std::move(*failed)};
    leaf = std::move(next);
  }
  return {};
}

}  // namespace viduvurar::storage
