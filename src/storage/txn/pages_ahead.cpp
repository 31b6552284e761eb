#include "storage/txn/pages_ahead.hpp"


#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/bytes.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/page/leaf_node.hpp"

namespace viduvurar::storage {

namespace {

using Held = PagesAhead::Held;
using Level = std::array<PageId, kLoadBatch>;

bool held_in(const Held& held, PageId id) noexcept {
  for (const auto& entry : held) {
    if (entry.first == id) return true;
  }
  return false;
}

// The first pages of `b`'s overflow cells from `i` on that `wanted`
// accepts, appended to `level` until it holds `covered` ids; the cell it
// stopped at.
template <class Wanted>
std::size_t take_firsts(ConstPageSpan b, std::size_t i, std::size_t covered, std::span<PageId> level,
                        std::size_t& count, const Wanted& wanted) {
  covered = std::min(covered, level.size());
  const std::size_t cells = Page::cell_count(b);
  for (; i < cells && count < covered; ++i) {
    const LeafCell cell = leaf_cell_at(b, i);
    if (cell.value_type != ValueType::Overflow || cell.value.size() < kOverflowRefSize) continue;
    const PageId first = load_le32(cell.value.data());
    if (!wanted(first)) continue;
    bool repeated = false;
    for (std::size_t k = 0; k < count; ++k) repeated = repeated || level[k] == first;
    if (!repeated) level[count++] = first;
  }
  return i;
}

}  // namespace

PagesAhead::PagesAhead() noexcept = default;
PagesAhead::PagesAhead(PagesAhead&& o) noexcept
    : pages_(std::move(o.pages_)),
      cells_(o.cells_),
      carried_(o.carried_),
      loader_(std::move(o.loader_)),
      posted_(o.posted_) {}
PagesAhead::~PagesAhead() = default;

void PagesAhead::drop_next() noexcept {
  if (loader_) loader_->abandon();
}

std::size_t PagesAhead::take_next(ConstPageSpan leaf, std::size_t from) {
  if (!loader_ || !loader_->posted()) return 0;
  if (posted_.leaf != leaf.data() || posted_.leaf_id != Page::page_id(leaf) || from < posted_.from ||
      from >= posted_.end) {
    loader_->abandon();
    return 0;
  }
  loader_->settle(pages_);
  carried_ = false;
  return posted_.end;
}

void PagesAhead::start_next(BufferPool& pool, PageId high_water_mark, const PageMap& mapped, ConstPageSpan leaf,
                            std::size_t from, bool next_leaf) {
  std::array<PageId, LoadAheadThread::kMaxIds> level;
  std::size_t count = 0;
  const std::size_t end = take_firsts(leaf, from, level.size(), level, count, [&](PageId id) {
    return id != 0 && id < high_water_mark && !mapped.contains(id) && !held_in(pages_, id);
  });
  if (count == 0) return;
  LoadAheadThread* loader = LoadAheadThread::started(loader_);
  if (loader == nullptr) return;
  posted_ = Posted{leaf.data(), Page::page_id(leaf), from, end, next_leaf};
  loader->post(pool, std::span<const PageId>(level.data(), count), true, high_water_mark, 0);
}

void PagesAhead::load_leaf_chains(BufferPool& pool, PageId high_water_mark, const PageMap& mapped,
                                  ConstPageSpan leaf, std::size_t from, const PageBuf* next_leaf, bool on_thread) {
  const std::size_t cells = Page::cell_count(leaf);
  const bool next_is_leaf =
      next_leaf != nullptr && Page::page_type(next_leaf->span()) == static_cast<std::uint16_t>(PageType::Leaf);
  // The loader's batch after `from`'s (the rest of this leaf, or the first
  // chains of the next), posted before this thread loads or reads its own.
  auto post_after = [&](std::size_t stop, std::size_t next_from) {
    if (stop < cells) {
      start_next(pool, high_water_mark, mapped, leaf, stop, false);
    } else if (next_is_leaf) {
      start_next(pool, high_water_mark, mapped, next_leaf->span(), next_from, true);
    }
  };
  // The batch the loader took on, if it covers `from` (what the loader has
  // not loaded yet is loaded here); the loader goes on with the next one.
  if (const std::size_t end = take_next(leaf, from); end != 0) {
    if (on_thread && LoadAheadThread::available()) post_after(end, 0);
    return;
  }
  pages_.clear();
  carried_ = false;
  Level level;
  std::size_t count = 0;
  auto wanted = [&](PageId id) {
    return id != 0 && id < high_water_mark && !mapped.contains(id) && find(id) == nullptr;
  };
  const std::size_t covered = std::exchange(cells_, std::min(2 * cells_, kLoadBatch));
  const std::size_t stop = take_firsts(leaf, from, covered, level, count, wanted);
  // The last chains of a leaf are often fewer than a lane pass takes (the
  // rest of it would be tagged one frame at a time): the next leaf's first
  // chains fill the pass.
  std::size_t next_from = 0;  // the next leaf's first cell this load leaves
  if (stop == cells && next_is_leaf && count > 0 && count < covered && !page_mac_batch_in_lanes(count)) {
    const std::size_t own = count;
    next_from = take_firsts(next_leaf->span(), 0, covered, level, count, wanted);
    carried_ = count > own;
  }
  // A long scan (loads of full batches): from here on the loader thread
  // loads the next batch while this thread reads the one before it.
  if (on_thread && covered == kLoadBatch && LoadAheadThread::available()) post_after(stop, next_from);
  load_chain_levels(pool, std::span<const PageId>(level.data(), count), pages_, kMaxPages, wanted);
}

}  // namespace viduvurar::storage
