/*
 * Serves reads of one committed snapshot. open_table turns a name into a tree root, lookups and
 * walks go down from that root, and overflow values are put together from chains of pages. Point
 * reads and cursors enter their pages in pages_, which keeps the pointers handed out alive.
 * SnapshotPageSource instead hands pages to a walk without mapping them, drawing on pages held
 * ahead, the loader thread, the buffer pool and the file. A page that fails to load ahead is left
 * to the one-page path, which reports the error.
 */
#include "storage/txn/read_txn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "storage/page/overflow.hpp"

namespace viduvurar::storage {

// Registers nothing itself: the snapshot's transaction id must already be registered as a reader
// with the manager, because the destructor releases it.
ReadTxn::ReadTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const CommitSlot> snapshot,
                 std::shared_ptr<SharedTableCache> shared_tables, std::uint64_t generation,
                 std::vector<ReadCounterWeak> counters)
    : manager_(std::move(manager)),
      read_counters_(std::move(counters)),
      snapshot_(std::move(snapshot)),
      shared_tables_(std::move(shared_tables)),
      generation_(generation) {}

// Leaves the source with a null manager_, which its destructor takes as nothing to release, so the
// registration is released once. cursor_path_ is not carried over; the new transaction starts with
// an empty one.
ReadTxn::ReadTxn(ReadTxn&& o) noexcept
    : manager_(std::move(o.manager_)),
      read_counters_(std::move(o.read_counters_)),
      snapshot_(std::move(o.snapshot_)),
      shared_tables_(std::move(o.shared_tables_)),
      pages_(std::move(o.pages_)),
      table_cache_(std::move(o.table_cache_)),
      generation_(o.generation_),
      overlay_(std::move(o.overlay_)),
      cancel_(std::move(o.cancel_)),
      budget_(std::move(o.budget_)) {}

ReadTxn::~ReadTxn() {
  // Runs before the members are destroyed, so snapshot_ can still name the id to release.
  if (manager_ != nullptr) manager_->release_reader(snapshot_->txn_id);
}

// Belongs before the first open_table, because table_cache_ is consulted ahead of the overlay and
// is not cleared here. Replacing the map also drops its references to the pages loaded so far, so
// pointers from earlier page() calls must not be used afterwards.
void ReadTxn::set_overlay(std::unique_ptr<TableOverlay> overlay, PageMap writer_pages) {
  overlay_ = std::move(overlay);
  pages_ = std::move(writer_pages);
}

// The high-water mark is exclusive: at 100, page 99 is fetched and page 100 is refused before the
// pool is asked. A page stamped with a newer transaction than the snapshot's counts as corruption,
// since no page this snapshot reaches can have been written later.
Result<SharedPage, StorageError> ReadTxn::fetch_checked(PageId id) {
  if (id >= snapshot_->high_water_mark) return Err{StorageError::page_out_of_bounds(id)};
  SharedPage page = VIDU_TRY(manager_->fetch_page(id));
  if (!page_identity_ok(page->span(), id, snapshot_->txn_id)) return Err{StorageError::database_corrupted()};
  return page;
}

// Purely a head start, so it reports nothing. Ids that are mapped, out of bounds or beyond
// kLoadBatch are passed over, and a single remaining id is left to page(). For ids 7, 9 and 12
// with 9 mapped, 7 and 12 load together; with 7 mapped too, nothing is loaded here.
void ReadTxn::load_batch_into_map(std::span<const PageId> ids) {
  if (ids.size() < 2 || !batch_loads_pay()) return;
  const PageId hwm = snapshot_->high_water_mark;
  std::array<PageId, kLoadBatch> wanted;
  std::size_t n = 0;
  for (const PageId id : ids) {
    if (n < kLoadBatch && id < hwm && !pages_.contains(id)) wanted[n++] = id;
  }
  if (n < 2) return;
  std::array<SharedPage, kLoadBatch> got;
  manager_->pool().get_or_load(std::span<const PageId>(wanted.data(), n), std::span(got.data(), n));
  for (std::size_t m = 0; m < n; ++m) {
    // An empty slot is a failed load. It stays out of the map, as does a page of the wrong
    // identity, so that a later page() fetches it again and returns the error.
    if (got[m] && page_identity_ok(got[m]->span(), wanted[m], snapshot_->txn_id)) {
      pages_.insert_or_assign(wanted[m], std::move(got[m]));
    }
  }
}

const PageBuf* ReadTxn::cached_into_map(PageId id) {
  if (id >= snapshot_->high_water_mark) return nullptr;
  SharedPage cached = manager_->pool().get(id);
  if (!cached || !page_identity_ok(cached->span(), id, snapshot_->txn_id)) return nullptr;
  // Taken before the reference moves into the map. The page itself stays where it is, and the
  // map's reference keeps the pointer valid.
  const PageBuf* p = cached.get();
  pages_.insert_or_assign(id, std::move(cached));
  return p;
}

Result<void, StorageError> ReadTxn::load_page(PageId id) {
  if (pages_.contains(id)) return {};
  SharedPage page = VIDU_TRY(fetch_checked(id));
  pages_.insert_or_assign(id, std::move(page));
  return {};
}

Result<const PageBuf*, StorageError> ReadTxn::page(PageId id) {
  if (const PageBuf* p = page_map_get(pages_, id)) return p;
  SharedPage fetched = VIDU_TRY(fetch_checked(id));
  const PageBuf* p = fetched.get();
  pages_.insert_or_assign(id, std::move(fetched));
  return p;
}

Result<SharedPage, StorageError> ReadTxn::page_bytes(PageId id) {
  VIDU_TRY(load_page(id));
  const SharedPage* p = pages_.find(id);
  if (p == nullptr) return Err{StorageError::page_out_of_bounds(id)};
  return *p;
}

// The bounds are checked before any file access, and the identity before the structure is decoded.
// The token is read again at the end, so a cancellation that arrives during the read is answered
// with Interrupted instead of a page.
Result<PageBody, StorageError> read_page_verified(const VerifiedReadContext& context, PageId id) {
  if (is_cancelled(context.cancel)) return Err{StorageError::interrupted()};
  if (id >= context.high_water_mark) return Err{StorageError::page_out_of_bounds(id)};
  PageBody body;
  VIDU_TRY(read_page_body(context.manager.io(), context.manager.page_keys(), id, body));
  if (!page_identity_ok(body, id, context.committed_txn)) return Err{StorageError::database_corrupted()};
  VIDU_TRY(checked_decode(body, id));
  if (is_cancelled(context.cancel)) return Err{StorageError::interrupted()};
  return body;
}

// Pages loaded ahead get their identity check here, when they are about to be served. A mismatch
// counts as not held, which sends the caller to its ordinary load.
const SharedPage* ReadTxn::held_ahead(const PagesAhead& ahead, PageId id) const {
  if (ahead.empty()) return nullptr;
  const SharedPage* held = ahead.find(id);
  if (held == nullptr || !page_identity_ok((*held)->span(), id, snapshot_->txn_id)) return nullptr;
  return held;
}

// Loads the chains ahead unless the value's first page is at hand already.
void ReadTxn::chains_ahead(PagesAhead& ahead, ConstPageSpan leaf, std::size_t cell,
                           const std::pair<PageId, SharedPage>* next_leaf) {
  const LeafCell at = leaf_cell_at(leaf, cell);
  // A reference holds the first page id and then the length, both 32-bit little-endian: the bytes
  // 05 00 00 00 10 27 00 00 mean page 5 and 10000 bytes. A shorter value would make these loads
  // run past its end.
  if (at.value_type != ValueType::Overflow || at.value.size() < kOverflowRefSize) return;
  const PageId first = load_le32(at.value.data());
  if (pages_.contains(first) || ahead.find(first) != nullptr || !batch_loads_pay()) return;
  // A value the chain reader is about to refuse (cancelled, or over the
  // budget) needs no pages.
  if (is_cancelled(cancel_)) return;
  const std::uint32_t length = load_le32(at.value.data() + 4);
  // Only looks at the budget; the read itself charges it. With 4096 bytes remaining, a value of
  // 5000 bytes loads nothing ahead.
  if (budget_ && (budget_->remaining() < length || budget_->max_value() < length)) return;
  // Only a leaf that is what the walk will take it for is read for chains.
  const PageBuf* next = nullptr;
  if (next_leaf != nullptr && next_leaf->second &&
      page_identity_ok(next_leaf->second->span(), next_leaf->first, snapshot_->txn_id))
    next = next_leaf->second.get();
  // A writer's read view maps pages under ids the file holds other frames
  // for: its chains are loaded on the scan's own thread only.
  ahead.load_leaf_chains(manager_->pool(), snapshot_->high_water_mark, pages_, leaf, cell, next, overlay_ == nullptr);
}

// Tries the chains held ahead, then the expected next leaf, then the ordinary load. A held
// overflow page enters the page map only here, when it is asked for.
Result<void, StorageError> ReadPageSource::load(PageId id) {
  if (const SharedPage* held = txn_.held_ahead(chains_, id); held != nullptr && !txn_.pages_.contains(id)) {
    txn_.pages_.insert_or_assign(id, *held);
    return {};
  }
  // The exchange clears the expectation whichever id is asked for, because upcoming_ describes the
  // walk only as seen from that one leaf. Overflow pages served from chains_ return earlier and
  // leave it standing.
  if (id == std::exchange(next_leaf_, kNoPage) && !txn_.pages_.contains(id)) {
    SharedPage page = VIDU_TRY(leaves_.fetch_page(id, upcoming_));
    txn_.pages_.insert_or_assign(id, std::move(page));
    return {};
  }
  return txn_.load_page(id);
}

void ReadPageSource::expect_next_leaf(const TreePath& path) {
  next_leaf_ = kNoPage;
  if (path.empty() || txn_.overlay_ != nullptr) return;
  const PathEntry& last = path.back();
  const PageBuf* branch = get(last.page);
  if (branch == nullptr) return;
  const ConstPageSpan b = branch->span();
  const std::size_t n = Page::cell_count(b);
  // A branch with n cells has n + 1 children, numbered 0 to n, so child n has no right sibling
  // under this branch.
  if (last.child >= n) return;
  const std::size_t next = static_cast<std::size_t>(last.child) + 1;
  upcoming_.clear();
  // Pushes the farthest sibling first so that the nearest ends up last. With n = 200 and the walk
  // under child 3, next is 4 and children 68 down to 5 are pushed, 64 in all.
  for (std::size_t k = std::min(n, next + kUpcoming); k > next; --k) upcoming_.push_back(branch_child_at(b, k));
  next_leaf_ = branch_child_at(b, next);
}
const PageBuf* ReadPageSource::get(PageId id) const { return page_map_get(txn_.pages_, id); }
void ReadPageSource::load_chains_ahead(ConstPageSpan leaf, std::size_t cell) { txn_.chains_ahead(chains_, leaf, cell); }

// Looks in the pages held ahead, the loader's run, the page map and the pool's cache, in that
// order, before loading from the file. ahead_ keeps the nearest page last, like the walk's stack,
// so the next page is taken with pop_back.
Result<SharedPage, StorageError> SnapshotPageSource::fetch_page(PageId id, std::span<const PageId> upcoming) {
  SharedPage served;
  if (!ahead_.empty()) {
    if (ahead_.back().first == id) {
      served = std::move(ahead_.back().second);
      ahead_.pop_back();
    } else {
      // The walk went somewhere other than predicted, so the rest of the prediction is dropped
      // too.
      ahead_.clear();
    }
  }
  // The run the loader thread took on, once the walk reaches its first id.
  if (!served && loader_ && loader_->posted()) {
    if (loader_->tag() == id && !txn_.pages_.contains(id)) {
      loader_->settle(loader_run_);
      // Counts the leading pages that did load. The run ends at the first gap, since a page behind
      // it would not be the walk's next one.
      std::size_t run = 0;
      while (run < loader_run_.size() && loader_run_[run].second) ++run;
      // Page 0 is the one asked for and is served directly; the others go in farthest first. A run
      // of 4 pushes 3, 2 and 1.
      for (std::size_t k = run; k-- > 1;) ahead_.push_back(std::move(loader_run_[k]));
      if (run > 0) served = std::move(loader_run_[0].second);
      // The loader goes on with the run after this one: the walk's ids past
      // the rest of this run, which end `upcoming`.
      const std::size_t rest = loader_run_.empty() ? 0 : loader_run_.size() - 1;
      // Another run is posted only if this one loaded whole and its remaining ids are still the
      // walk's next ones. For a run of 10, 11, 12 with upcoming ending in 14, 13, 12, 11, rest is
      // 2, both ids match, and the next run starts at 13.
      bool same = run > 0 && run == loader_run_.size() && rest <= upcoming.size();
      for (std::size_t k = 0; same && k < rest; ++k) same = upcoming[upcoming.size() - 1 - k] == loader_run_[k + 1].first;
      loader_run_.clear();
      if (same) post_run(upcoming.first(upcoming.size() - rest));
    } else {
      loader_->abandon();
    }
  }
  // A mapped page wins over one served ahead, because in a read view of a writer the map holds the
  // writer's own pages.
  if (const SharedPage* mapped = txn_.pages_.find(id)) return *mapped;
  const std::uint64_t snap = txn_.snapshot_->txn_id;
  if (served) {
    // Pages were put in ahead_ without a check against the snapshot, so it is made here as they
    // are handed out.
    if (!page_identity_ok(served->span(), id, snap)) return Err{StorageError::database_corrupted()};
    return served;
  }
  const PageId hwm = txn_.snapshot_->high_water_mark;
  if (id >= hwm) return Err{StorageError::page_out_of_bounds(id)};
  BufferPool& pool = txn_.manager_->pool();
  SharedPage hit;
  bool identity_failed = false;
  // The callback cannot return an error from this method, so a failed identity check is carried
  // out in a flag and reported once the cache is released.
  pool.with_cache([&](SieveCache& cache) {
    hit = cache.get(id);
    if (!hit) return;
    if (!page_identity_ok(hit->span(), id, snap)) {
      identity_failed = true;
      return;
    }
    // Only a leaf starts reading ahead. The children of a branch go on the stack above the ids in
    // upcoming, so those ids would not be the next ones popped.
    if (Page::page_type(hit->span()) != static_cast<std::uint16_t>(PageType::Leaf)) return;
    // Read ahead: cached leaves the walk will pop next, under this one hold,
    // each step of their look-ups started for all of them before the next
    // step, so that their misses overlap.
    constexpr std::size_t kReadAhead = 31;
    const std::span<const PageId> ahead = upcoming.last(std::min(upcoming.size(), kReadAhead));
    for (const PageId next : ahead) cache.prefetch(next);
    for (const PageId next : ahead) cache.prefetch_entry(next);
    for (const PageId next : ahead) cache.prefetch_page(next);
    // Stops at the first id that is not a cached leaf, so ahead_ has no gaps. If upcoming ends in
    // 13, 12, 11 and 13 is not cached, 11 and 12 are collected, and the reversal below leaves 11
    // at the back.
    for (std::size_t k = upcoming.size(); k-- > 0 && ahead_.size() < kReadAhead;) {
      const PageId next = upcoming[k];
      if (next >= hwm) break;
      SharedPage p = cache.get(next);
      if (!p || Page::page_type(p->span()) != static_cast<std::uint16_t>(PageType::Leaf)) break;
      ahead_.emplace_back(next, std::move(p));
    }
    std::reverse(ahead_.begin(), ahead_.end());
  });
  if (identity_failed) return Err{StorageError::database_corrupted()};
  if (hit) return hit;
  return load_run(id, upcoming);
}

Result<SharedPage, StorageError> SnapshotPageSource::load_run(PageId id, std::span<const PageId> upcoming) {
  const std::uint64_t snap = txn_.snapshot_->txn_id;
  const PageId hwm = txn_.snapshot_->high_water_mark;
  std::array<PageId, kLoadBatch> ids{id};
  std::size_t count = 1;
  std::size_t left = upcoming.size();  // the walk's next ids not taken, from the end
  // Takes ids from the end of upcoming, the walk's next first, and stops at the first that is out
  // of bounds or mapped, so that the batch stays an unbroken stretch of the walk.
  for (; left > 0 && count < run_ids_; --left) {
    const PageId next = upcoming[left - 1];
    if (next >= hwm || txn_.pages_.contains(next)) break;
    ids[count++] = next;
  }
  // A long walk: the run after this one loads on the loader thread while
  // this one loads here.
  if (count == kLoadBatch && left > 0) post_run(upcoming.first(left));
  std::array<SharedPage, kLoadBatch> got;
  // A lone id skips the batch, leaving got[0] empty, and is read by load_page_from_file below.
  if (count > 1 && batch_loads_pay()) {
    txn_.manager_->pool().get_or_load(std::span<const PageId>(ids.data(), count), std::span(got.data(), count));
  }
  // The first page not loaded ends the run served ahead; a failed load of
  // `id` itself is read again one page at a time, which reports it.
  SharedPage loaded = std::move(got[0]);
  if (!loaded) loaded = VIDU_TRY(txn_.manager_->load_page_from_file(id));
  if (!page_identity_ok(loaded->span(), id, snap)) return Err{StorageError::database_corrupted()};
  // Only leaves widen the run, so branches read on the way down do not count as progress. The new
  // size applies from the next miss: leaf misses load 1, then 2, then 4 ids, up to kLoadBatch.
  if (Page::page_type(loaded->span()) == static_cast<std::uint16_t>(PageType::Leaf)) {
    run_ids_ = std::min(2 * run_ids_, kLoadBatch);
  }
  // Starts at 1 because the page for id is in hand by now, whether it came from the batch or was
  // read alone.
  std::size_t run = 1;
  while (run < count && got[run]) ++run;
  ahead_.clear();
  for (std::size_t k = run; k-- > 1;) ahead_.emplace_back(ids[k], std::move(got[k]));
  return loaded;
}

// Does nothing when batches do not pay, the loader is unavailable or the next id is out of bounds
// or already mapped; the walk then loads its pages itself.
void SnapshotPageSource::post_run(std::span<const PageId> upcoming) {
  if (!batch_loads_pay() || !LoadAheadThread::available()) return;
  const PageId hwm = txn_.snapshot_->high_water_mark;
  std::array<PageId, LoadAheadThread::kMaxIds> run;
  std::size_t n = 0;
  for (std::size_t left = upcoming.size(); left > 0 && n < run.size(); --left) {
    const PageId next = upcoming[left - 1];
    if (next >= hwm || txn_.pages_.contains(next)) break;
    run[n++] = next;
  }
  if (n == 0) return;
  LoadAheadThread* loader = LoadAheadThread::started(loader_);
  if (loader == nullptr) return;
  // One run is followed at a time, so an earlier one is given up before the new one is posted. Its
  // first id goes along as the tag, by which fetch_page recognises that the walk has reached it.
  loader->abandon();
  loader->post(txn_.manager_->pool(), std::span<const PageId>(run.data(), n), false, hwm, run[0]);
}

// Keeps one unmapped page in current_, so a pointer from lookup to such a page holds only until
// the next fetch that replaces it. Mapped pages leave current_ alone.
Result<void, StorageError> SnapshotPageSource::fetch(PageId id) {
  if (txn_.pages_.contains(id)) return {};
  if (current_ && Page::page_id(current_->span()) == id) return {};
  if (const SharedPage* held = txn_.held_ahead(chains_, id)) {
    current_ = *held;
    return {};
  }
  current_ = VIDU_TRY(txn_.fetch_checked(id));
  return {};
}

void SnapshotPageSource::load_chains_ahead(ConstPageSpan leaf, std::size_t cell) {
  txn_.chains_ahead(chains_, leaf, cell, ahead_.empty() ? nullptr : &ahead_.back());
}

const PageBuf* SnapshotPageSource::lookup(PageId id) const {
  if (const PageBuf* p = page_map_get(txn_.pages_, id)) return p;
  if (current_ && Page::page_id(current_->span()) == id) return current_.get();
  return nullptr;
}

// Joins the counters scoped on the calling thread with those the transaction was given when it was
// created. One found in both is taken once, or its scan would be counted twice. A weak reference
// that no longer locks belongs to a counter that is gone and is skipped.
std::vector<ReadCounterRef> ReadTxn::attach_read_counters() const {
  std::vector<ReadCounterRef> out = scoped_read_counters(manager_->manager_id());
  for (const ReadCounterWeak& weak : read_counters_) {
    ReadCounterRef strong = weak.lock();
    if (!strong) continue;
    if (std::find(out.begin(), out.end(), strong) == out.end()) out.push_back(std::move(strong));
  }
  return out;
}

// Asks this transaction's cache, the writer's overlay, the shared cache and finally the directory
// tree. Only successes are cached here, so a missing table is looked up again on each call.
Result<TableEntry, StorageError> ReadTxn::open_table(std::string_view name) {
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  if (auto it = table_cache_.find(name); it != table_cache_.end()) return it->second;
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};

  TableEntry entry;
  bool from_overlay = false;
  if (overlay_) {
    if (auto it = overlay_->tables.find(name); it != overlay_->tables.end()) {
      entry = it->second;
      from_overlay = true;
    }
  }
  if (!from_overlay) {
    if (std::optional<TableEntry> cached = shared_tables_->get(name)) {
      entry = *cached;
    } else {
      const PageId root = overlay_ ? overlay_->directory_root : snapshot_->directory_root;
      if (root == kNoPage) return Err{StorageError::table_not_found(display_name(name))};
      const ByteView key = as_bytes(name);
      SharedPage held;  // keeps a page fetched past the snapshot's map alive
      // Unused: the branches it points into may be gone once `held` moves on.
      KeyBracket bracket;
      const PageBuf* leaf =
          VIDU_TRY(find_leaf_page(root, key, [&](PageId p) -> Result<const PageBuf*, StorageError> {
            if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
            const PageBuf* page = page_map_get(pages_, p);
            if (page == nullptr) {
              // Directory pages fetched here do not enter pages_. Each assignment releases the
              // page before it, which leaves the leaf as the page held when the descent ends.
              held = VIDU_TRY(fetch_checked(p));
              page = held.get();
            }
            if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
            return page;
          }, bracket));
      const ConstPageSpan b = leaf->span();
      const LeafSearch at = leaf_search(b, key);
      if (!at.found) return Err{StorageError::table_not_found(display_name(name))};
      const LeafCell cell = leaf_cell_at(b, at.index);
      if (cell.value_type == ValueType::Tombstone)
        return Err{StorageError::table_not_found(display_name(name))};
      // decode reads from a bare pointer, so the record's exact size has to be established first.
      if (cell.value_type != ValueType::Inline || cell.value.size() != kTableRecordSize) {
        return Err{StorageError::database_corrupted()};
      }
      const TableRecord record = TableRecord::decode(cell.value.data());
      entry = TableEntry{record.entry_count, record.root, record.depth, record.reserved};
      if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
      shared_tables_->insert(name, entry);
    }
    // The commit slot's entry, when it carries a location, is the current one.
    const NamedTableEntry* slot_entry = first_named_entry(snapshot_->named_tables, named_table_hash(name));
    // The slot entry is found by the hash of the name alone, so the collision check must pass
    // before its location is used. A root and depth of 0 carry no location, and the entry found
    // above stands. The slot has no reserved field, so that is kept from the earlier entry.
    // Overlay entries skip this step, because a writer's uncommitted table takes precedence over
    // the commit.
    if (slot_entry != nullptr && (slot_entry->root != 0 || slot_entry->depth != 0)) {
      VIDU_TRY(manager_->find_name_collision(name, cancel_));
      entry = TableEntry{slot_entry->count(), slot_entry->root, slot_entry->depth, entry.reserved};
    }
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  }
  table_cache_.insert_or_assign(std::string(name), entry);
  return entry;
}

// The cell views bytes inside the leaf, which page() keeps mapped for the life of the transaction.
// When the key is not found, cell is left as the caller set it.
Result<const PageBuf*, StorageError> ReadTxn::lookup_leaf_cell(PageId root, ByteView key, LeafCell& cell,
                                                               bool& found) {
  KeyBracket bracket;
  const PageBuf* page = VIDU_TRY(find_leaf_page(root, key, [&](PageId p) { return this->page(p); }, bracket));
  const LeafSearch at = leaf_search(page->span(), key, bracket);
  found = at.found;
  if (at.found) cell = leaf_cell_at(page->span(), at.index);
  return page;
}

// Callers must filter out tombstones first, since anything that is not inline is read as an
// overflow reference. Inline values are charged here before the copy, while overflow values are
// charged by the chain readers.
Result<void, StorageError> ReadTxn::materialize(const LeafCell& cell, std::vector<std::uint8_t>& out) {
  if (cell.value_type == ValueType::Inline) {
    VIDU_TRY(charge_value_read(budget_, cell.value.size()));
    out.assign(cell.value.begin(), cell.value.end());
    return {};
  }
  VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
  out = VIDU_TRY(read_overflow(load_le32(cell.value.data()), load_le32(cell.value.data() + 4)));
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>, StorageError> ReadTxn::lookup_from_root(PageId root,
                                                                                         ByteView key) {
  LeafCell cell{};
  bool found = false;
  VIDU_TRY(lookup_leaf_cell(root, key, cell, found));
  // No value means absent or deleted; a stored empty value comes back as an engaged optional
  // holding an empty vector.
  if (!found || cell.value_type == ValueType::Tombstone) return std::optional<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> out;
  VIDU_TRY(materialize(cell, out));
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

Result<std::optional<std::vector<std::uint8_t>>, StorageError> ReadTxn::get(std::string_view name,
                                                                            ByteView key) {
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  const TableEntry entry = VIDU_TRY(open_table(name));
  auto value = lookup_from_root(entry.root, key);
  // Cancellation replaces a successful result only; an error from the lookup is returned as it is.
  if (value.ok() && is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  return value;
}

// On false, out still holds whatever an earlier call put there, so the result must be tested
// first. On Interrupted it may already have been overwritten.
Result<bool, StorageError> ReadTxn::get_into(std::string_view name, ByteView key,
                                             std::vector<std::uint8_t>& out) {
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  const TableEntry entry = VIDU_TRY(open_table(name));
  LeafCell cell{};
  bool found = false;
  VIDU_TRY(lookup_leaf_cell(entry.root, key, cell, found));
  if (!found || cell.value_type == ValueType::Tombstone) return false;
  VIDU_TRY(materialize(cell, out));
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  return true;
}

Result<std::optional<std::pair<PageId, std::uint64_t>>, StorageError> ReadTxn::table_root(
    std::string_view name) {
  using Out = std::optional<std::pair<PageId, std::uint64_t>>;
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  auto entry = open_table(name);
  if (!entry.ok()) {
    // Only a missing table becomes none; corruption, cancellation and page errors are passed on.
    if (entry.error().is(StorageError::Kind::TableNotFound)) return Out();
    return Err{std::move(entry).error()};
  }
  const PageBuf* root = VIDU_TRY(page(entry->root));
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  return Out(std::pair{entry->root, Page::txn_id(root->span())});
}

Result<std::vector<SharedPage>, StorageError> ReadTxn::collect_tree_pages(std::string_view name) {
  const TableEntry entry = VIDU_TRY(open_table(name));
  TreeWalk walk(entry.root);
  std::vector<SharedPage> leaves;
  for (;;) {
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
    if (walk.stack.empty()) return leaves;
    const PageId id = walk.stack.back();
    walk.stack.pop_back();
    // A page reached twice means the tree has a cycle or a shared child. Refusing it also
    // guarantees that the walk ends.
    if (!walk.visited.insert(id)) return Err{StorageError::database_corrupted()};
    SharedPage page = VIDU_TRY(page_bytes(id));
    const ConstPageSpan b = page->span();
    const std::uint16_t type = Page::page_type(b);
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      push_children_key_order(walk.stack, b);
    } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      leaves.push_back(std::move(page));
    } else {
      return Err{StorageError::invalid_page_type(type, id)};
    }
  }
}

Result<std::vector<std::uint8_t>, StorageError> ReadTxn::read_overflow(PageId first, std::uint32_t length) {
  // A plain snapshot reads its chain straight from the file. A read view has to go through the
  // page map, because the file may hold other contents under the writer's page ids.
  if (!overlay_) return read_overflow_chain_verified(first, length);
  SnapshotPageSource source(*this);
  return read_overflow_value([&](PageId id) { return source.fetch(id); },
                             [&](PageId id) { return source.lookup(id); }, first, length, cancel_, budget_);
}

Result<std::vector<std::uint8_t>, StorageError> ReadTxn::read_overflow_chain_verified(PageId first,
                                                                                      std::uint32_t length) {
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  if (length > kMaxValueSize) {
    return Err{StorageError::corrupt_overflow_chain(
        fmt::format("declared length {} exceeds maximum {}", length, kMaxValueSize))};
  }
  // The length limit and the charge come before reserve, so a damaged length cannot cause a huge
  // allocation. The charge is not returned if the chain later proves bad.
  VIDU_TRY(charge_value_read(budget_, length));
  std::vector<std::uint8_t> out;
  out.reserve(length);
  if (snapshot_->merkle_scheme == kMerkleSchemeUnrecognised) return Err{StorageError::database_corrupted()};
  if (first == 0) {
    return Err{
        StorageError::corrupt_overflow_chain("overflow reference has an invalid first page or length")};
  }
  const std::uint64_t allowance = overflow_page_allowance(length);
  std::uint64_t pages = 0;
  std::uint64_t total = 0;
  PageSet visited;
  Blake3 hasher = overflow_digest_hasher(length);
  PayloadDigest stored{};
  PageBody body;
  const PageKeys keys = manager_->page_keys();
  for (PageId id = first; id != 0;) {
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
    // page_set_insert answers true when the id was already present, the opposite of
    // PageBitSet::insert.
    if (page_set_insert(visited, id)) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("overflow chain beginning at {} contains a cycle", page_id_text(first)))};
    }
    if (id >= snapshot_->high_water_mark) return Err{StorageError::page_out_of_bounds(id)};
    VIDU_TRY(read_page_body(manager_->io(), keys, id, body));
    const ConstPageSpan b(body);
    if (!page_identity_ok(b, id, snapshot_->txn_id)) return Err{StorageError::database_corrupted()};
    const std::uint16_t type = Page::page_type(b);
    if (type != static_cast<std::uint16_t>(PageType::Overflow))
      return Err{StorageError::invalid_page_type(type, id)};
    const std::uint32_t count = overflow_count(b);
    // Has to precede the view over the page's data, which would otherwise reach past the end of
    // the page.
    if (count > kOverflowMaxData) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("overflow page {} declares {} bytes", page_id_text(id), count))};
    }
    // An allowance of 3 admits three pages and fails on the fourth before its bytes are added,
    // which bounds the output even while the total is still unchecked.
    if (++pages > allowance) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("overflow chain beginning at {} has too many pages", page_id_text(first)))};
    }
    total += count;
    // The digest covers the whole payload and is stored in the first page, so it is kept until the
    // chain has been read through.
    if (id == first) std::copy_n(b.data() + kPageMerkleOffset, kMerkleRootSize, stored.begin());
    const ByteView data(b.data() + kOverflowDataOffset, count);
    hasher.update(data);
    out.insert(out.end(), data.begin(), data.end());
    id = Page::link(b);
  }
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  if (total != length) {
    return Err{StorageError::corrupt_overflow_chain(fmt::format(
        "overflow chain beginning at {} stores {} bytes, expected {}", page_id_text(first), total, length))};
  }
  const PayloadDigest computed = finish_payload_digest(hasher);
  // Under scheme 1 a missing digest is an error. Under the other recognised schemes the value is
  // returned on the strength of the chain and length checks alone.
  if (is_zero_digest(stored)) {
    if (snapshot_->merkle_scheme == 1) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("overflow head {} is missing its logical payload digest", page_id_text(first)))};
    }
    return out;
  }
  if (stored != computed) {
    return Err{StorageError::corrupt_overflow_chain(
        fmt::format("overflow head {} payload digest does not match its contents", page_id_text(first)))};
  }
  return out;
}

}  // namespace viduvurar::storage
