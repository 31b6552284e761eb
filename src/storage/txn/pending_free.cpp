#include "storage/txn/pending_free.hpp"

#include <algorithm>
#include <array>

#include "storage/format.hpp"

namespace viduvurar::storage {

namespace {

std::size_t pages_for(std::size_t entries) {
  return (entries + kPendingFreeMaxEntries - 1) / kPendingFreeMaxEntries;
}

const ChainPageRecord& chain_record(const CommittedPendingFree& index, PageId page) {
  auto it = index.pages.find(page);
  VIDU_ASSERT(it != index.pages.end(), "no entry found for key");
  return it->second;
}

const EntryLocation& location_of(const CommittedPendingFree& index, PageId page) {
  const EntryLocation* at = index.locations.find(page);
  VIDU_ASSERT(at != nullptr, "no entry found for key");
  return *at;
}

// The most entries a kept list may have room for: a head page's and a few.
constexpr std::size_t kKeptListCapacity = kPendingFreeMaxEntries + 64;
// The most elements a kept buffer may have room for (a small commit's lists
// hold a few; what a large commit grew is let go) and the most slots of a
// kept set (emptying a set visits every slot).
constexpr std::size_t kKeptBufferCapacity = 64;
constexpr std::size_t kKeptSetSlots = 64;

// Keeps `used`'s storage, emptied, in `spare` unless it is oversized or the
// spare already has at least as much.
template <class T>
void keep_buffer(std::vector<T>& spare, std::vector<T>&& used) noexcept {
  if (used.capacity() > kKeptBufferCapacity || used.capacity() <= spare.capacity()) return;
  used.clear();
  spare = std::move(used);
}

struct Noted {
  std::uint64_t txn;
  std::uint64_t run;
  std::uint64_t index;
  PageId page;
};

}  // namespace

void PendingFreeBuffers::clear() noexcept {
  chain_ids.clear();
  later.clear();
  dropped_locations.clear();
  dropped_chain_pages.clear();
  written.clear();
  reused.clear();
}

void CommittedPendingFree::keep_reused(PageSet reused) noexcept {
  if (reused.bucket_count() > kKeptSetSlots || reused.bucket_count() <= spare.reused.bucket_count()) return;
  reused.clear();
  spare.reused = std::move(reused);
}

std::vector<PageId> CommittedPendingFree::chain_page_ids() const {
  std::vector<PageId> out;
  for (PageId p = head; p != kNoPage; p = chain_record(*this, p).next) out.push_back(p);
  return out;
}

std::pair<bool, std::uint64_t> CommittedPendingFree::is_ready_entry(PageId page) const {
  const EntryLocation* at = locations.find(page);
  if (at == nullptr || !at->ready) return {false, 0};
  return {true, at->entry.freed_at};
}

namespace {

// Fills the empty `into` with `sorted` (ascending), taking nodes from `old`
// and `other_old` while they have any.
void fill_pending_set_from_nodes(std::set<PendingEntry>& into, const std::vector<PendingEntry>& sorted,
                                 std::set<PendingEntry>& old, std::set<PendingEntry>& other_old) {
  for (const PendingEntry& e : sorted) {
    std::set<PendingEntry>& from = !old.empty() ? old : other_old;
    if (from.empty()) {
      into.insert(into.end(), e);
      continue;
    }
    auto node = from.extract(from.begin());
    node.value() = e;
    into.insert(into.end(), std::move(node));
  }
}

}  // namespace

void CommittedPendingFree::apply(PendingFreeUpdate update, std::uint32_t hwm) {
  if (update.replacement) {
    std::set<PendingEntry> old_waiting = std::move(waiting);
    std::set<PendingEntry> old_ready = std::move(ready);
    *this = std::move(*update.replacement);
    fill_pending_set_from_nodes(waiting, update.replacement_waiting, old_waiting, old_ready);
    fill_pending_set_from_nodes(ready, update.replacement_ready, old_ready, old_waiting);
  } else {
    // A commit drops about as many entries and chain pages as it adds: the
    // nodes of dropped ones are kept (a few) and hold the added ones, so that
    // a small commit allocates no node here.
    constexpr std::size_t kSpareNodes = 8;
    std::array<std::set<PendingEntry>::node_type, kSpareNodes> spare_entries;
    std::size_t spare_entry_count = 0;
    for (PageId p : update.dropped_locations) {
      const EntryLocation* at = locations.find(p);
      if (at == nullptr) continue;
      auto node = (at->ready ? ready : waiting).extract(at->entry);
      if (!node.empty() && spare_entry_count < kSpareNodes) spare_entries[spare_entry_count++] = std::move(node);
      locations.erase(p);
    }
    auto add_entry = [&](std::set<PendingEntry>& set, const PendingEntry& e) {
      if (spare_entry_count == 0) {
        set.insert(e);
        return;
      }
      auto node = std::move(spare_entries[--spare_entry_count]);
      node.value() = e;
      set.insert(std::move(node));
    };
    decltype(pages)::node_type spare_page;
    for (PageId c : update.dropped_chain_pages) {
      auto node = pages.extract(c);
      if (!node.empty()) spare_page = std::move(node);
    }
    // The written pages hold the old head's entries (less the dropped ones)
    // and this commit's: the first page is the new head, so an old entry
    // that lands there keeps its mark and only those moved to later pages
    // (the head overflowed) get a place.
    for (auto& written : update.written) {
      // Plain names: clang before 16 cannot capture a structured binding in a lambda.
      const PageId id = written.first;
      auto& record = written.second;
      const bool head_page = id == update.head;
      auto add_new = [&](const PendingEntry& e, std::size_t i) {
        const bool is_ready = std::find(update.dropped_chain_pages.begin(), update.dropped_chain_pages.end(),
                                        e.page) != update.dropped_chain_pages.end();
        locations.insert_or_assign(e.page, EntryLocation{e, i, id, is_ready, head_page});
        add_entry(is_ready ? ready : waiting, e);
      };
      const PendingEntry* entries = record.entries.data();
      const std::size_t n = record.entries.size();
      if (head_page) {
        // Only this commit's entries need anything; the head may hold
        // hundreds of older ones.
        for (std::size_t i = 0; i < n; ++i) {
          if (entries[i].freed_at == update.txn) add_new(entries[i], i);
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          const PendingEntry& e = entries[i];
          if (e.freed_at == update.txn) {
            add_new(e, i);
            continue;
          }
          EntryLocation* at = locations.find(e.page);
          VIDU_ASSERT(at != nullptr && at->in_head,
                      "an older entry of a written chain page comes from the head");
          at->chain_page = id;
          at->index = i;
          at->in_head = false;
        }
      }
      if (spare_page.empty() || pages.contains(id)) {
        pages.insert_or_assign(id, std::move(record));
      } else {
        std::vector<PendingEntry>& replaced = spare_page.mapped().entries;
        if (replaced.capacity() <= kKeptListCapacity) {
          spare_list = std::move(replaced);
          spare_list.clear();
        }
        spare_page.key() = id;
        spare_page.mapped() = std::move(record);
        pages.insert(std::move(spare_page));
        spare_page = {};
      }
    }
  }
  head = update.head;
  head_chunk = std::move(update.head_chunk);
  txn = update.txn;
  released_through = update.released_through;
  ready_released_through = update.ready_released_through;
  high_water_mark = hwm;
  keep_buffer(spare.dropped_locations, std::move(update.dropped_locations));
  keep_buffer(spare.dropped_chain_pages, std::move(update.dropped_chain_pages));
  keep_buffer(spare.written, std::move(update.written));
}

std::vector<std::pair<PageId, ChainPageRecord>> write_pending_free_pages(
    std::vector<PendingEntry>&& entries, const std::vector<PageId>& ids, PageId next_of_last, std::size_t split,
    std::uint64_t txn, PageMap& pages) {
  std::vector<std::pair<PageId, ChainPageRecord>> out;
  write_pending_free_pages(std::move(entries), ids, next_of_last, split, txn, pages, out);
  return out;
}

void write_pending_free_pages(std::vector<PendingEntry>&& entries, const std::vector<PageId>& ids,
                              PageId next_of_last, std::size_t split, std::uint64_t txn, PageMap& pages,
                              std::vector<std::pair<PageId, ChainPageRecord>>& out) {
  out.clear();
  const std::size_t n = entries.size();
  if (n == 0) return;
  const std::size_t k = ids.size();
  out.reserve(k);
  VIDU_ASSERT(k == pages_for(n), "a pending-free page holds at most 674 entries");
  const std::size_t first =
      std::max((n - 1) % kPendingFreeMaxEntries + 1, std::min(split, kPendingFreeMaxEntries));
  std::size_t at = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t take = i == 0 ? first : std::min(kPendingFreeMaxEntries, n - at);
    VIDU_ASSERT(take <= kPendingFreeMaxEntries && at + take <= n,
                "a pending-free page holds at most 674 entries");
    SharedPage page = new_page();
    const PageSpan body = page->span();
    Page::init_staged_into(body, ids[i], PageType::PendingFree, txn);
    const PageId next = i + 1 < k ? ids[i + 1] : next_of_last;
    Page::set_link(body, next);
    store_le32(body.data() + kPendingFreeCountOffset, static_cast<std::uint32_t>(take));
    ChainPageRecord record;
    if (k == 1) {
      // One page (the common head rewrite): its record keeps the list itself.
      record.entries = std::move(entries);
    } else {
      record.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(at),
                            entries.begin() + static_cast<std::ptrdiff_t>(at + take));
    }
    for (std::size_t j = 0; j < take; ++j) {
      std::uint8_t* e = body.data() + kPendingFreeEntriesOffset + j * kPendingFreeEntrySize;
      store_le32(e, record.entries[j].page);
      store_le64(e + 4, record.entries[j].freed_at);
    }
    pages.insert_or_assign(ids[i], std::move(page));
    record.txn = txn;
    record.run = k - i;
    record.next = next;
    out.emplace_back(ids[i], std::move(record));
    at += take;
  }
  VIDU_ASSERT(at == n, "every pending-free entry is written");
}

Result<std::unique_ptr<CommittedPendingFree>, StorageError> rebuild_pending_free(
    const PendingFreeInputs& in) {
  auto index = std::make_unique<CommittedPendingFree>();
  index->txn = in.committed_txn;
  index->head = in.committed_head;
  index->high_water_mark = in.committed_hwm;
  std::vector<PageId> order;
  PageSet chain;
  for (PageId p = in.committed_head; p != kNoPage;) {
    if (page_set_insert(chain, p)) return Err{StorageError::database_corrupted()};
    if (p >= in.committed_hwm) return Err{StorageError::page_out_of_bounds(p)};
    SharedPage page;
    if (const SharedPage* held = in.pages.find(p)) {
      page = *held;
    } else {
      page = VIDU_TRY(in.fetch(p));
    }
    const ConstPageSpan b = page->span();
    if (Page::txn_id(b) > in.committed_txn || Page::page_id(b) != p)
      return Err{StorageError::database_corrupted()};
    const std::uint16_t type = Page::page_type(b);
    if (type != static_cast<std::uint16_t>(PageType::PendingFree))
      return Err{StorageError::invalid_page_type(type, p)};
    const std::uint32_t count = load_le32(b.data() + kPendingFreeCountOffset);
    if (count > kPendingFreeMaxEntries) return Err{StorageError::database_corrupted()};
    ChainPageRecord record;
    record.entries.reserve(count);
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint8_t* e = b.data() + kPendingFreeEntriesOffset + j * kPendingFreeEntrySize;
      const PendingEntry entry{load_le64(e + 4), load_le32(e)};
      if (entry.page == kNoPage || entry.page >= in.committed_hwm || entry.freed_at == 0 ||
          entry.freed_at > in.committed_txn || index->locations.contains(entry.page)) {
        return Err{StorageError::database_corrupted()};
      }
      index->locations.insert_or_assign(entry.page,
                                        EntryLocation{entry, j, p, false, p == in.committed_head});
      index->waiting.insert(entry);
      record.entries.push_back(entry);
    }
    record.txn = in.committed_txn;
    record.next = Page::link(b);
    order.push_back(p);
    index->pages.emplace(p, std::move(record));
    p = Page::link(b);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    index->pages[order[i]].run = order.size() - i;
    if (index->locations.contains(order[i])) return Err{StorageError::database_corrupted()};
  }
  return index;
}

Result<PendingFreePrep, StorageError> prepare_pending_free(PendingFreeInputs& in,
                                                           std::unique_ptr<CommittedPendingFree>& index) {
  if (!index || index->head != in.committed_head || index->high_water_mark != in.committed_hwm ||
      index->txn != in.committed_txn) {
    index = VIDU_TRY(rebuild_pending_free(in));
  }
  std::vector<PendingEntry> spare_list = std::move(index->spare_list);
  // The last commit's buffers: this one fills them and hands them back
  // (through its update, and below).
  PendingFreeBuffers buf = std::move(index->spare);
  buf.clear();
  const CommittedPendingFree& I = *index;
  const std::uint64_t T = in.new_txn;
  PageAllocator& alloc = in.alloc;
  FreeList& fl = alloc.free_list();

  if (T == 0 || alloc.next_page_id() < I.high_water_mark || T <= I.txn)
    return Err{StorageError::database_corrupted()};

  PendingFreePrep prep;
  prep.reused = std::move(buf.reused);
  // Reused pages: allocated below the committed high-water mark, i.e. from the
  // free list. The set grows into R' (the chain pages this commit takes from
  // the free list join it below); until then it holds exactly these pages.
  PageSet& reused = prep.reused;
  for (PageId id : alloc.allocated()) {
    if (id >= in.committed_hwm) continue;
    if (!I.locations.contains(id)) return Err{StorageError::database_corrupted()};
    reused.insert_or_assign(id, true);
  }

  // Freed pages become waiting entries of this commit.
  const std::vector<PageId>& freed = alloc.freed();
  {
    const std::uint32_t hwm = alloc.next_page_id();
    // A small commit frees a handful of pages: a repeat is found by comparing
    // with the ones before it; a set is built only for a large list.
    constexpr std::size_t kCompareFreed = 16;
    PageSet seen;
    for (std::size_t i = 0; i < freed.size(); ++i) {
      const PageId p = freed[i];
      in.pages.erase(p);
      const bool repeated = freed.size() <= kCompareFreed
                                ? std::find(freed.begin(), freed.begin() + static_cast<std::ptrdiff_t>(i), p) !=
                                      freed.begin() + static_cast<std::ptrdiff_t>(i)
                                : page_set_insert(seen, p);
      if (p == kNoPage || p >= hwm || repeated || I.pages.contains(p) ||
          (I.locations.contains(p) && !reused.contains(p))) {
        return Err{StorageError::database_corrupted()};
      }
    }
  }

  const std::uint64_t B = std::max(I.released_through, std::min(I.txn, in.oldest_reader));
  auto ripe = [&](const PendingEntry& e) {
    if (e.freed_at <= in.oldest_reader) return true;
    const auto [ready, at] = I.is_ready_entry(e.page);
    return ready && at == e.freed_at;
  };
  auto released_now = [&](const PendingEntry& e) {
    if (e.freed_at <= B) return true;
    const auto [ready, at] = I.is_ready_entry(e.page);
    return e.freed_at <= I.txn && ready && at == e.freed_at;
  };

  // The entry list of a rewritten head: (T, old head), the old head's ripe
  // entries (the split falls after them), the freed pages, then its other
  // entries, each group in page order; entries of `skip` are left out.
  std::vector<PendingEntry>& later = buf.later;
  auto merged_head = [&](PageId old_head, const std::vector<PendingEntry>& entries, const PageSet* skip,
                         std::size_t& split) {
    std::vector<PendingEntry> list = std::move(spare_list);
    list.clear();
    list.reserve(1 + entries.size() + freed.size());
    list.push_back({T, old_head});
    later.clear();
    // `skip` holds a handful of pages against up to 674 entries: a word with
    // one bit per page id modulo 64 rules out most entries without a look-up.
    std::uint64_t may_skip = 0;
    if (skip != nullptr) skip->for_each([&](PageId p, bool) { may_skip |= std::uint64_t{1} << (p & 63); });
    for (const PendingEntry& e : entries) {
      if (((may_skip >> (e.page & 63)) & 1) != 0 && skip->contains(e.page)) continue;
      (ripe(e) ? list : later).push_back(e);
    }
    split = list.size();
    for (PageId p : freed) list.push_back({T, p});
    list.insert(list.end(), later.begin(), later.end());
    return list;
  };

  prep.release_bound = B;
  PageSet& Rp = prep.reused;

  // Fills `ids` with `count` ids for new chain pages.
  auto allocate_chain_pages = [&](std::size_t count, std::vector<PageId>& ids) -> Result<void, StorageError> {
    ids.clear();
    for (std::size_t i = 0; i < count; ++i) ids.push_back(VIDU_TRY(alloc.allocate()));
    return {};
  };

  const bool rewrite = !reused.empty() || (!freed.empty() && !fl.empty());
  bool head_possible = false;
  if (rewrite && I.head != kNoPage && !reused.empty()) {
    const ChainPageRecord& head = chain_record(I, I.head);
    bool all_in_head = true;
    reused.for_each([&](PageId r, bool) { all_in_head = all_in_head && location_of(I, r).in_head; });
    if (all_in_head) {
      const std::optional<PageId> top = fl.peek();
      if (!top) {
        head_possible = true;
      } else {
        const EntryLocation* at = I.locations.find(*top);
        head_possible = at != nullptr && at->in_head && !reused.contains(*top) &&
                        head.entries.size() + freed.size() - reused.size() <= kPendingFreeMaxEntries;
      }
    }
  }

  if (rewrite && !head_possible) {
    // Full rewrite of the whole chain.
    const std::vector<PageId> C = I.chain_page_ids();
    std::vector<PendingEntry> E;
    OpenMap<PageId, std::size_t> position(I.locations.size());
    for (PageId c : C) {
      for (const PendingEntry& e : chain_record(I, c).entries) {
        if (reused.contains(e.page)) continue;
        position.insert_or_assign(e.page, E.size());
        E.push_back(e);
      }
    }
    std::vector<PageId> taken;
    std::vector<PendingEntry> aside;
    auto need = [&] { return pages_for(E.size() + C.size() + freed.size()); };
    while (taken.size() < need()) {
      const std::optional<PageId> p = fl.pop();
      if (!p) break;
      const std::size_t* found = position.find(*p);
      if (found == nullptr) return Err{StorageError::database_corrupted()};
      const std::size_t at = *found;
      position.erase(*p);
      aside.push_back(E[at]);
      if (at + 1 != E.size()) {
        E[at] = E.back();
        position.insert_or_assign(E[at].page, at);
      }
      E.pop_back();
      taken.push_back(*p);
    }
    while (taken.size() > need()) {
      position.insert_or_assign(aside.back().page, E.size());
      E.push_back(aside.back());
      aside.pop_back();
      fl.push_one(taken.back());
      taken.pop_back();
    }
    for (PageId p : taken) Rp.insert_or_assign(p, true);
    // The pages still missing come from the high-water mark. Every page left
    // on the free list is still an entry of E: one taken from there now
    // would be written as a chain page and released as a free page at once.
    // (Giving the last page back can leave one page short: when taking it
    // dropped the entry count onto a page boundary, the count needed fell
    // by one with it and rises again when it is given back.)
    while (taken.size() < need()) taken.push_back(VIDU_TRY(alloc.allocate_new()));
    OpenMap<PageId, std::uint64_t> M;
    for (const PendingEntry& e : E) {
      const auto [ready, at] = I.is_ready_entry(e.page);
      if (ready && at == e.freed_at) M.insert_or_assign(e.page, e.freed_at);
    }
    for (PageId c : C) M.insert_or_assign(c, T);
    std::vector<PendingEntry> list;
    list.reserve(C.size() + E.size() + freed.size());
    for (PageId c : C) list.push_back({T, c});
    for (const PendingEntry& e : E) {
      if (ripe(e)) list.push_back(e);
    }
    const std::size_t split = list.size();
    for (PageId p : freed) list.push_back({T, p});
    for (const PendingEntry& e : E) {
      if (!ripe(e)) list.push_back(e);
    }
    std::vector<PageId> released;
    for (std::size_t i = C.size(); i < split; ++i) released.push_back(list[i].page);
    fl = FreeList::from_ids(std::move(released));
    auto written = write_pending_free_pages(std::move(list), taken, kNoPage, split, T, in.pages);
    prep.new_head = written.empty() ? kNoPage : written.front().first;

    auto full = std::make_unique<CommittedPendingFree>();
    full->locations.reserve(list.size());
    std::vector<PendingEntry>& full_waiting = prep.update.replacement_waiting;
    std::vector<PendingEntry>& full_ready = prep.update.replacement_ready;
    full_waiting.reserve(list.size());
    for (auto& [id, record] : written) {
      for (std::size_t i = 0; i < record.entries.size(); ++i) {
        const PendingEntry& e = record.entries[i];
        const std::uint64_t* m = M.find(e.page);
        const bool is_ready = m != nullptr && *m == e.freed_at;
        full->locations.insert_or_assign(e.page, EntryLocation{e, i, id, is_ready, id == prep.new_head});
        (is_ready ? full_ready : full_waiting).push_back(e);
      }
      full->pages.emplace(id, std::move(record));
    }
    std::sort(full_waiting.begin(), full_waiting.end());
    std::sort(full_ready.begin(), full_ready.end());
    prep.update.replacement = std::move(full);
    prep.update.txn = T;
    prep.update.released_through = B;
    prep.update.ready_released_through = I.txn;
    prep.update.head = prep.new_head;
    prep.update.replacement->txn = T;
    prep.update.replacement->released_through = B;
    prep.update.replacement->ready_released_through = I.txn;
    prep.update.replacement->head = prep.new_head;
    return prep;
  }

  // Head rewrite or prepend.
  std::vector<std::pair<PageId, ChainPageRecord>> written = std::move(buf.written);
  std::vector<PageId>& ids = buf.chain_ids;
  bool head_replaced = false;
  if (rewrite) {
    const ChainPageRecord& head = chain_record(I, I.head);
    std::optional<PageId> popped;
    if (fl.peek()) {
      popped = fl.pop();
      Rp.insert_or_assign(*popped, true);
    }
    std::size_t split = 0;
    std::vector<PendingEntry> list = merged_head(I.head, head.entries, &Rp, split);
    if (popped) {
      ids.assign(1, *popped);
    } else {
      VIDU_TRY(allocate_chain_pages(pages_for(list.size()), ids));
    }
    write_pending_free_pages(std::move(list), ids, head.next, split, T, in.pages, written);
    head_replaced = true;
  } else {
    std::vector<PendingEntry> list;
    std::size_t split = 0;
    PageId next_of_last = I.head;
    if (I.head != kNoPage && !freed.empty()) {
      const ChainPageRecord& head = chain_record(I, I.head);
      list = merged_head(I.head, head.entries, nullptr, split);
      next_of_last = head.next;
      head_replaced = true;
    } else {
      for (PageId p : freed) list.push_back({T, p});
    }
    if (!list.empty()) {
      VIDU_TRY(allocate_chain_pages(pages_for(list.size()), ids));
      std::reverse(ids.begin(), ids.end());
      write_pending_free_pages(std::move(list), ids, next_of_last, split, T, in.pages, written);
    }
  }
  prep.new_head = written.empty() ? I.head : written.front().first;

  // Release what no snapshot can see any more.
  bool found = false;
  std::vector<Noted> noted;
  auto scan = [&](const std::set<PendingEntry>& set, std::uint64_t after, std::uint64_t through) {
    if (through <= after) return;
    for (auto it = set.upper_bound(PendingEntry{after, kNoPage}); it != set.end() && it->freed_at <= through;
         ++it) {
      if (Rp.contains(it->page)) continue;
      found = true;
      const EntryLocation& loc = location_of(I, it->page);
      if (loc.in_head) continue;
      const ChainPageRecord& rec = chain_record(I, loc.chain_page);
      noted.push_back({rec.txn, rec.run, loc.index, it->page});
    }
  };
  scan(I.waiting, I.released_through, B);
  scan(I.ready, I.ready_released_through, I.txn);
  bool head_chunk_pushed = false;
  if (found) {
    // What is left of the last push of the head's released entries is on
    // top: all of it is located in the head (the pop order is the same).
    if (I.head_chunk) fl.drop_top_chunk(I.head_chunk.get());
    fl.pop_while([&](PageId top) {
      const EntryLocation* at = I.locations.find(top);
      return at != nullptr && at->in_head;
    });
    // The list becomes a chunk of the free list: sized once (the head may
    // hold hundreds of entries, and growing it by doubling copies each time).
    std::size_t most = noted.size();
    if (!written.empty()) {
      for (const auto& [id, record] : written) most += record.entries.size();
    } else if (I.head != kNoPage) {
      most += chain_record(I, I.head).entries.size();
    }
    std::vector<PageId> push;
    push.reserve(most);
    auto take = [&](const std::vector<PendingEntry>& entries) {
      for (const PendingEntry& e : entries) {
        if (released_now(e)) push.push_back(e.page);
      }
    };
    if (!written.empty()) {
      for (const auto& [id, record] : written) take(record.entries);
    } else if (I.head != kNoPage) {
      take(chain_record(I, I.head).entries);
    }
    std::sort(noted.begin(), noted.end(), [](const Noted& a, const Noted& b) {
      return std::tie(a.txn, a.run, a.index) < std::tie(b.txn, b.run, b.index);
    });
    for (const Noted& n : noted) push.push_back(n.page);
    // Every id pushed is a released entry of the new head when no other
    // chain page was written and none was noted elsewhere.
    head_chunk_pushed = !push.empty() && noted.empty() && written.size() <= 1;
    fl.push_ids(std::move(push));
  }

  PendingFreeUpdate& u = prep.update;
  u.dropped_locations = std::move(buf.dropped_locations);
  u.dropped_chain_pages = std::move(buf.dropped_chain_pages);
  u.dropped_locations.reserve(Rp.size());
  Rp.for_each([&](PageId p, bool) { u.dropped_locations.push_back(p); });
  if (head_replaced) u.dropped_chain_pages.push_back(I.head);
  u.written = std::move(written);
  u.txn = T;
  u.released_through = B;
  u.ready_released_through = I.txn;
  u.head = prep.new_head;
  if (head_chunk_pushed) u.head_chunk = fl.top_chunk();
  keep_buffer(index->spare.later, std::move(later));
  keep_buffer(index->spare.chain_ids, std::move(ids));
  return prep;
}

}  // namespace viduvurar::storage
