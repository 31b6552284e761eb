#include "storage/txn/pages_ahead.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/bytes.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/page/leaf_node.hpp"

namespace viduvurar::storage {

void PagesAhead::load_leaf_chains(BufferPool& pool, PageId high_water_mark, const PageMap& mapped,
                                  ConstPageSpan leaf, std::size_t from, const PageBuf* next_leaf) {
  clear();
  std::array<PageId, kLoadBatch> level;
  std::size_t count = 0;
  auto wanted = [&](PageId id) {
    return id != 0 && id < high_water_mark && !mapped.contains(id) && find(id) == nullptr;
  };
  const std::size_t covered = std::exchange(cells_, std::min(2 * cells_, kLoadBatch));
  // The first pages of `b`'s overflow cells from `i` on, while the load has room; where it stopped.
  auto take_firsts = [&](ConstPageSpan b, std::size_t i) {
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
  };
  const bool leaf_done = take_firsts(leaf, from) == Page::cell_count(leaf);
  // The last chains of a leaf are often fewer than a lane pass takes (the
  // rest of it would be tagged one frame at a time): the next leaf's first
  // chains fill the pass.
  if (leaf_done && next_leaf != nullptr && count > 0 && count < covered && !page_mac_batch_in_lanes(count) &&
      Page::page_type(next_leaf->span()) == static_cast<std::uint16_t>(PageType::Leaf)) {
    const std::size_t own = count;
    take_firsts(next_leaf->span(), 0);
    carried_ = count > own;
  }
  std::array<SharedPage, kLoadBatch> loaded;
  while (count > 0) {
    count = std::min(count, kMaxPages - pages_.size());
    pool.get_or_load(std::span<const PageId>(level.data(), count), std::span(loaded.data(), count));
    // The next level: the pages the loaded overflow pages link to.
    std::array<PageId, kLoadBatch> next{};
    std::size_t next_count = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (!loaded[k]) continue;
      const ConstPageSpan b = loaded[k]->span();
      const PageId link = Page::link(b);
      pages_.emplace_back(level[k], std::move(loaded[k]));
      if (Page::page_type(b) != static_cast<std::uint16_t>(PageType::Overflow)) continue;
      if (next_count == kLoadBatch || !wanted(link)) continue;
      bool repeated = false;
      for (std::size_t j = 0; j < next_count; ++j) repeated = repeated || next[j] == link;
      if (!repeated) next[next_count++] = link;
    }
    if (pages_.size() >= kMaxPages) return;
    level = next;
    count = next_count;
  }
}

}  // namespace viduvurar::storage
