// Shared decrypted pages and the page maps that hold them.
//
// A page that the buffer pool, a read snapshot or the write transaction holds
// is one reference-counted 8160-byte body (SharedPage). Pages reached by
// readers are never changed: the write transaction changes a page only
// through page_make_mut, which copies the body first when anyone else holds
// a reference (copy-on-write), and the commit hands finished pages to the
// pool as they are.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>

#include "storage/buffer/open_map.hpp"
#include "storage/buffer/page_blocks.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::storage {

struct PageBuf {
  PageBody body;

  ConstPageSpan span() const noexcept { return ConstPageSpan(body); }
  PageSpan span() noexcept { return PageSpan(body); }
  const std::uint8_t* data() const noexcept { return body.data(); }
};

using SharedPage = std::shared_ptr<PageBuf>;

// A new page whose body the caller fills completely.
inline SharedPage new_page() { return std::allocate_shared_for_overwrite<PageBuf>(PageBlockAllocator<PageBuf>()); }

inline SharedPage clone_page(const PageBuf& page) {
  SharedPage copy = new_page();
  std::memcpy(copy->body.data(), page.body.data(), kPageBodySize);
  return copy;
}

// A new shared page holding a copy of `body`.
inline SharedPage page_from_body(ConstPageSpan body) {
  SharedPage copy = new_page();
  std::memcpy(copy->body.data(), body.data(), kPageBodySize);
  return copy;
}

// The writable body of a page held through `page`: in place when `page` is
// the only reference, otherwise after replacing `page` by a private copy.
inline PageSpan page_make_mut(SharedPage& page) {
  if (page.use_count() != 1) {
    page = clone_page(*page);
  } else {
    // Pairs with the release of the last other holder's drop, so its reads
    // of the body happen before these writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return page->span();
}

// Page id -> shared page: the page maps of snapshots and of the write transaction.
using PageMap = OpenMap<std::uint32_t, SharedPage>;

// The body held under `id`, or null.
inline const PageBuf* page_map_get(const PageMap& pages, PageId id) noexcept {
  const SharedPage* p = pages.find(id);
  return p != nullptr ? p->get() : nullptr;
}

// Stores a new shared page holding a copy of `body` under `id`, releasing the page it replaces.
inline void dirty_pages_insert(PageMap& pages, PageId id, ConstPageSpan body) {
  pages.insert_or_assign(id, page_from_body(body));
}

// A copy of the map holding new references to every page.
inline PageMap clone_page_map(const PageMap& pages) {
  PageMap copy(pages.size());
  pages.for_each([&](std::uint32_t id, const SharedPage& page) { copy.insert_or_assign(id, page); });
  return copy;
}

// A set of page ids: page_set_insert answers whether the id was present already.
// Walks record a link before the page it names is loaded and bounds-checked,
// and a damaged link may hold 0xFFFFFFFF, the table's empty marker: it is
// never stored (and never reported present), so the load that follows
// refuses it as out of bounds.
using PageSet = OpenMap<std::uint32_t, bool>;
inline bool page_set_insert(PageSet& set, PageId id) {
  if (id == PageSet::kEmptyKey) return false;
  return !set.try_emplace(id).second;
}

}  // namespace viduvurar::storage
