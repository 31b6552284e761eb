// The in-place rewrite of UPDATE over a key range (WriteTxn::patch_in_place and
// rewrite_in_place):
// a walk over the table's leaves that changes value bytes where they lie.
//
// Crash safety is copy-on-write's: a leaf is made writable with
// cow_page_for_write before its first patched cell is written, so a leaf of
// the last commit is copied to a new page (its branches re-pointed up to the
// root) and the committed bytes are never touched; a leaf already copied by
// this transaction since its last savepoint is changed where it is. A leaf
// the walk only reads is held for its visit and never enters the page map. The
// deciding step only reads a value where it lies (a committed or shared page
// is never written through it); the writing step is handed the value's bytes
// in the leaf made writable, or the overflow value's copy. Nothing reaches
// the file before the commit. A body shared with a read view is
// copied by page_make_mut, so a snapshot keeps reading the old bytes.
//
// Entries are never inserted or removed during the walk and keys never
// change: the leaf boundaries stay where they are, so the walk moves from
// leaf to leaf by the separators of the path it descended.
#pragma once

#include <vector>

#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

template <class E, class Decide, class Write>
Result<std::uint64_t, E> WriteTxn::patch_in_place(std::string_view name, ByteView start, Decide&& decide,
                                                  Write&& write) {
  VIDU_TRY(entry_check());
  VIDU_TRY(begin_tree_write(name));
  auto fail = [this](auto error) {
    if (poison_ == kHealthy) poison_ = kPoisonFailed;
    return Err{E(std::move(error))};
  };
  std::uint64_t patched = 0;
  std::vector<std::uint8_t> seek(start.begin(), start.end());
  std::vector<std::uint8_t> buffer;  // an overflow value, read whole
  bool first = true;
  for (;;) {
    TreeState* state = find_table_state(name);
    VIDU_ASSERT(state != nullptr, "a table just opened has its tree state");
    auto located = rewrite_leaf_for(*state, seek);
    if (!located.ok()) return Err{E(poison_with(std::move(located).error()))};
    RewriteLeaf& at = *located;
    ConstPageSpan leaf = at.body->span();
    // The writable body once the leaf was copied; refreshed after an
    // overflow value was restaged (staging pages may move the map's bodies).
    std::uint8_t* body = nullptr;
    const std::size_t n = Page::cell_count(leaf);
    std::size_t i = first ? leaf_search(leaf, seek).index : 0;
    first = false;
    for (; i < n; ++i) {
      if (is_cancelled(cancel_)) return Err{E(poison_with(StorageError::interrupted()))};
      const LeafCell cell = leaf_cell_at(leaf, i);
      if (cell.value_type == ValueType::Tombstone) continue;
      PageId head = kNoPage;
      ByteView value = cell.value;
      if (cell.value_type == ValueType::Inline) {
        auto charged = charge_value_read(budget_, cell.value.size());
        if (!charged.ok()) return Err{E(poison_with(std::move(charged).error()))};
      } else {
        VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
        head = load_le32(cell.value.data());
        auto read = read_overflow(head, load_le32(cell.value.data() + 4));
        if (!read.ok()) return Err{E(poison_with(std::move(read).error()))};
        buffer = std::move(*read);
        value = ByteView(buffer);
      }
      auto r = decide(cell.key, value);
      if (!r.ok()) return fail(std::move(r).error());
      if (*r == CellRewrite::Stop) {
        VIDU_TRY(finish_mutation(patched > 0));
        return patched;
      }
      if (*r != CellRewrite::Patched) continue;
      if (!at.writable) {
        auto writable = make_leaf_writable(*state, at);
        if (!writable.ok()) return Err{E(poison_with(std::move(writable).error()))};
        body = nullptr;
      }
      if (body == nullptr) {
        const PageSpan mut = tree_pages().mut(at.leaf);
        body = mut.data();
        leaf = mut;
      }
      if (head == kNoPage) {
        // The copy holds the cell where the committed leaf held it.
        const ByteView in_page = leaf_cell_at(leaf, i).value;
        write(std::span<std::uint8_t>(body + (in_page.data() - leaf.data()), in_page.size()));
      } else {
        const std::size_t length = buffer.size();
        write(std::span<std::uint8_t>(buffer));
        VIDU_ASSERT(buffer.size() == length, "an in-place rewrite keeps the value length");
        auto restaged = restage_overflow_cell(at.leaf, i, ByteView(buffer), head);
        if (!restaged.ok()) return Err{E(poison_with(std::move(restaged).error()))};
        body = nullptr;
      }
      ++patched;
    }
    if (!at.next) break;
    seek = std::move(*at.next);
  }
  VIDU_TRY(finish_mutation(patched > 0));
  return patched;
}

template <class E, class Step>
Result<std::uint64_t, E> WriteTxn::rewrite_in_place(std::string_view name, ByteView start, Step&& step) {
  // The step works on a copy; a Patched copy is written over the value.
  std::vector<std::uint8_t> copy;
  return patch_in_place<E>(
      name, start,
      [&](ByteView key, ByteView value) -> Result<CellRewrite, E> {
        copy.assign(value.begin(), value.end());
        auto r = step(key, std::span<std::uint8_t>(copy));
        if (!r.ok()) return Err{E(std::move(r).error())};
        VIDU_ASSERT(copy.size() == value.size(), "an in-place rewrite keeps the value length");
        return *r;
      },
      [&](std::span<std::uint8_t> bytes) { std::copy(copy.begin(), copy.end(), bytes.begin()); });
}

template <class E, class Decide, class Write>
Result<std::uint64_t, E> WriteTxn::rewrite_in_place_compiled(
    std::string_view name, ByteView start,
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& queued, Decide&& decide,
    Write&& write) {
  queued.clear();
  const std::uint64_t patched =
      VIDU_TRY(patch_in_place<E>(name, start, std::forward<Decide>(decide), std::forward<Write>(write)));
  std::vector<std::pair<ByteView, ByteView>> pairs;
  pairs.reserve(queued.size());
  for (const auto& [k, v] : queued) pairs.emplace_back(ByteView(k), ByteView(v));
  auto replaced = replace_batch(name, pairs);
  if (!replaced.ok()) return Err{E(std::move(replaced).error())};
  return patched + *replaced;
}

}  // namespace viduvurar::storage
