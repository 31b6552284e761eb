/*
 * Turns weak references to a table's leaves into owning ones, all or none, and on any miss
 * collects the leaves from the snapshot and replaces the list.
 */
#include "storage/txn/leaf_list.hpp"

#include <mutex>

#include "storage/page/page.hpp"

namespace viduvurar::storage {

namespace {

std::optional<std::vector<SharedPage>> upgrade(const LeafListCache& cache, std::uint64_t generation) {
  std::shared_lock<std::shared_mutex> lock(cache.lock);
  if (!cache.generation || *cache.generation != generation) return std::nullopt;
  std::vector<SharedPage> pages;
  pages.reserve(cache.leaves.size());
  for (const auto& [id, weak] : cache.leaves) {
    SharedPage page = weak.lock();
    if (!page || Page::page_id(page->span()) != id) return std::nullopt;
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace

// `cache` records no table name, so each table needs its own; a failed collection returns before
// the old list is touched.
Result<std::vector<SharedPage>, StorageError> cached_leaf_pages(ReadTxn& snapshot, std::string_view table,
                                                                LeafListCache& cache) {
  if (auto kept = upgrade(cache, snapshot.generation())) return std::move(*kept);
  std::vector<SharedPage> pages = VIDU_TRY(snapshot.collect_tree_pages(table));
  std::vector<std::pair<PageId, std::weak_ptr<PageBuf>>> weak;
  weak.reserve(pages.size());
  for (const SharedPage& p : pages) weak.emplace_back(Page::page_id(p->span()), p);
  // `upgrade` has released its shared lock by now; holding it here would deadlock. Both fields
  // change under one hold, so no reader pairs a generation with another's leaves.
  std::unique_lock<std::shared_mutex> lock(cache.lock);
  cache.generation = snapshot.generation();
  cache.leaves = std::move(weak);
  return pages;
}

}  // namespace viduvurar::storage
