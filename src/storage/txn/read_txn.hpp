// ReadTxn: a read snapshot of the last commit at the moment it began. It
// sees that commit's default tree, table directory and named tables and
// nothing a later commit writes. Any number may be live at once on any
// threads; each registers its snapshot's transaction id with the manager
// for its whole life so that the pages it can reach are not reused, and
// holds the manager itself, so a snapshot stays readable (and ends cleanly)
// after the Database that began it has gone.
//
// Pages come through the snapshot's own page map (every page a cursor or a
// point read loads stays there until the transaction ends), else through
// the buffer pool, each passing the bounds check (below the snapshot's
// high-water mark) and the identity check (its own id, a transaction id not
// newer than the snapshot's).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "storage/buffer/cursor.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/txn/cursor_scan.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/overflow.hpp"
#include "storage/txn/pages_ahead.hpp"
#include "storage/txn/read_budget.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::storage {

// Whether a page may belong to a snapshot: its own id and a transaction id
// not newer than the snapshot's.
inline bool page_identity_ok(ConstPageSpan body, PageId id, std::uint64_t snapshot_txn) noexcept {
  return Page::page_id(body) == id && Page::txn_id(body) <= snapshot_txn;
}

// A page visited by a depth-first walk, kept as 64-bit words.
class PageBitSet {
 public:
  // True when the id was not in the set before.
  bool insert(PageId id) {
    std::uint64_t& word = *words_.try_emplace(id / 64).first;
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }
  std::size_t word_count() const noexcept { return words_.size(); }

 private:
  OpenMap<std::uint32_t, std::uint64_t> words_;
};

// The stack and visited set of a depth-first walk.
struct TreeWalk {
  std::vector<PageId> stack;
  PageBitSet visited;
  explicit TreeWalk(PageId root) : stack{root} {}
};

class ReadTxn;

// A committed page read straight from the file (not through the cache):
// cancellation, bounds, authentication, checksum, identity and structure
// checked. The replication digest walk reads pages this way.
struct VerifiedReadContext {
  TxnManager& manager;
  std::uint64_t committed_txn;
  PageId high_water_mark;
  CancelTokenRef cancel;
};
Result<PageBody, StorageError> read_page_verified(const VerifiedReadContext& context, PageId id);

// The fetch state of tree walks and of overflow reads on read views: leaves
// fetched ahead of need (the next expected last), overflow pages of the
// current leaf loaded ahead, and the current page. A leaf that misses the
// cache is loaded in one batch with the walk's next ids: alone until a
// leaf has been loaded, then with twice as many ids after each leaf loaded,
// up to kLoadBatch, so that a walk that stops early reads hardly more than
// the pages it uses. Once misses load full runs, a miss also posts the run
// after its own to a loader thread (LoadAheadThread), which the walk takes
// over when it reaches that run's first id (each page identity checked as
// any page served ahead), posting the run after that one in turn.
class SnapshotPageSource {
 public:
  explicit SnapshotPageSource(ReadTxn& txn) noexcept : txn_(txn) {}

  // The page for a walk, without entering it in the snapshot's page map;
  // `upcoming` is the walk's stack (the next id last).
  Result<SharedPage, StorageError> fetch_page(PageId id, std::span<const PageId> upcoming);
  // Makes a page available to lookup (the fetch step of chain reads).
  Result<void, StorageError> fetch(PageId id);
  const PageBuf* lookup(PageId id) const;
  std::size_t ahead_count() const noexcept { return ahead_.size(); }
  // As ReadPageSource's; the last chains of a leaf may be loaded together
  // with the first of the leaf fetched ahead to be read next.
  void load_chains_ahead(ConstPageSpan leaf, std::size_t cell);
  void end_leaf() noexcept { chains_.end_leaf(); }

 private:
  ReadTxn& txn_;
  std::vector<std::pair<PageId, SharedPage>> ahead_;
  PagesAhead chains_;
  SharedPage current_;
  std::size_t run_ids_ = 1;  // ids a miss loads together
  // Loads the walk's run after the one a miss loads (started by the first
  // full run posted), and the pages it hands over, one per id.
  std::unique_ptr<LoadAheadThread> loader_;
  LoadAheadThread::Held loader_run_;

  // The miss path of fetch_page: `id` and the next upcoming ids in one batch.
  Result<SharedPage, StorageError> load_run(PageId id, std::span<const PageId> upcoming);
  // Posts the walk's next ids (the end of `upcoming`) to the loader thread.
  void post_run(std::span<const PageId> upcoming);
};

// The page source of cursors over a snapshot: every page loaded enters the
// snapshot's page map (overflow pages loaded ahead only once they are read).
// A forward walk names the leaf it steps to next (expect_next_leaf); that
// leaf is then fetched as a table walk fetches its leaves, with the later
// leaves of the same branch as the walk's next ids: a miss loads them in
// one batch, alone at first and then in runs that double up to kLoadBatch
// (a walk that stops early, a LIMIT, reads hardly more than it uses), and a
// long walk loads its next run on the loader thread. Any other page, and
// every page of a read view of a writer, loads alone.
class ReadPageSource {
 public:
  explicit ReadPageSource(ReadTxn& txn) noexcept : txn_(txn), leaves_(txn) {}
  Result<void, StorageError> load(PageId id);
  const PageBuf* get(PageId id) const;
  // Loads ahead the overflow chains of `leaf`'s values from cell `cell` on
  // unless the first page of that cell's value is already at hand.
  void load_chains_ahead(ConstPageSpan leaf, std::size_t cell);
  void end_leaf() noexcept { chains_.clear(); }
  // A forward walk standing under the branch at the end of `path` is about
  // to move to the next leaf: that child and the siblings after it are the
  // walk's next pages. Nothing is expected when the step climbs (the leaf
  // was its branch's last child) or the branch is not in the page map.
  void expect_next_leaf(const TreePath& path);

 private:
  // The walk's ids after the expected leaf that a run looks at, at most.
  static constexpr std::size_t kUpcoming = 64;

  ReadTxn& txn_;
  PagesAhead chains_;
  SnapshotPageSource leaves_;
  PageId next_leaf_ = kNoPage;
  std::vector<PageId> upcoming_;  // the siblings after next_leaf_, the nearest last
};

class ReadTxn {
 public:
  ReadTxn(ReadTxn&& o) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ReadTxn(const ReadTxn&) = delete;
  ~ReadTxn();

  TxnManager& manager() const noexcept { return *manager_; }
  const CommitSlot& snapshot() const noexcept { return *snapshot_; }
  std::uint64_t snapshot_txn() const noexcept { return snapshot_->txn_id; }
  PageId high_water_mark() const noexcept { return snapshot_->high_water_mark; }
  std::uint64_t generation() const noexcept { return generation_; }
  PageMap& pages() noexcept { return pages_; }
  const PageMap& pages() const noexcept { return pages_; }

  const CancelTokenRef& cancel() const noexcept { return cancel_; }
  void set_cancel(CancelTokenRef token) noexcept { cancel_ = std::move(token); }
  const ReadBudgetRef& budget() const noexcept { return budget_; }
  // Replaces the budget; returns the previous one.
  ReadBudgetRef swap_budget(ReadBudgetRef budget) noexcept {
    return std::exchange(budget_, std::move(budget));
  }
  // Makes this a read view of an uncommitted writer: its pages replace the
  // snapshot's map, its tables and directory root take precedence.
  void set_overlay(std::unique_ptr<TableOverlay> overlay, PageMap writer_pages);
  bool has_overlay() const noexcept { return overlay_ != nullptr; }

  // Makes page `id` present in the snapshot's page map (bounds, pool and identity checks).
  Result<void, StorageError> load_page(PageId id);
  // load_page, then the page from the map (valid while the transaction lives).
  Result<const PageBuf*, StorageError> page(PageId id);
  // load_page, then a new reference to the page.
  Result<SharedPage, StorageError> page_bytes(PageId id);

  // The location of a named table: TableNotFound, NamedTableHashCollision, Interrupted, page errors.
  Result<TableEntry, StorageError> open_table(std::string_view name);

  // The value under a key of a named table, or none (absent or tombstone).
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> get(std::string_view name, ByteView key);
  // The same into a caller's buffer (reused across calls): false when absent.
  Result<bool, StorageError> get_into(std::string_view name, ByteView key, std::vector<std::uint8_t>& out);
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> lookup_from_root(PageId root, ByteView key);
  // The values under many keys of one named table, found once: for each i
  // below `count`, when key_at(i) holds a live entry, visit(key, value): an inline value in place in
  // its leaf, valid while the transaction lives (page()), an overflow value in `buffer`, reused, valid
  // during the call; the visitor answers ScanStep
  // or Result<ScanStep, E>, and Stop ends the lookups. A key between the
  // separators above the leaf the last one was looked up in is searched
  // there without a descent from the root.
  // The token is read before every key.
  template <class E = StorageError, class KeyAt, class Visitor>
  Result<void, E> get_each(std::string_view name, std::size_t count, KeyAt&& key_at,
                           std::vector<std::uint8_t>& buffer, Visitor&& visit);
  // The same for keys in ascending order, with `peek_key(j)` answering key j
  // without side effects: a descent that is about to load a leaf loads it in
  // one batch with the leaves of the same branch that the next keys fall in
  // (where batches pay), so the lane-wise tags serve runs of leaves instead
  // of one leaf at a time. Keys out of order are still found, only the
  // leaves loaded ahead for them may go unused.
  template <class E = StorageError, class KeyAt, class PeekKey, class Visitor>
  Result<void, E> get_each_ahead(std::string_view name, std::size_t count, KeyAt&& key_at, PeekKey&& peek_key,
                                 std::vector<std::uint8_t>& buffer, Visitor&& visit);
  // The root of a named table and the transaction id stamped in it; none when the table does not exist.
  Result<std::optional<std::pair<PageId, std::uint64_t>>, StorageError> table_root(std::string_view name);
  // Every leaf page of a named table, in key order (the pages enter the snapshot's map).
  Result<std::vector<SharedPage>, StorageError> collect_tree_pages(std::string_view name);

  // An overflow value: verified from the file, or through the page map of a read view.
  Result<std::vector<std::uint8_t>, StorageError> read_overflow(PageId first, std::uint32_t length);
  Result<std::vector<std::uint8_t>, StorageError> read_overflow_chain_verified(PageId first,
                                                                               std::uint32_t length);

  // The counters that apply to scans of this transaction on the calling thread.
  std::vector<ReadCounterRef> attach_read_counters() const;

  // Visits every entry with a key >= `start` in key order until the visitor
  // stops. The visitor gets (key, value) and answers ScanStep, or
  // Result<ScanStep, E> whose error ends the scan. Tombstones are counted
  // but not shown. The token is read before every entry, or only once per
  // leaf (ScanPoll::PerLeaf, the select stages' scans).
  template <class E = StorageError, ScanPoll Poll = ScanPoll::PerEntry, class Visitor>
  Result<void, E> for_each_from(std::string_view name, ByteView start, Visitor&& visitor);
  // The same in descending key order, from the last entry or the last at or
  // below a key (BackwardStart) to the first entry of the table.
  template <class E = StorageError, ScanPoll Poll = ScanPoll::PerEntry, class Visitor>
  Result<void, E> for_each_back(std::string_view name, const BackwardStart& start, Visitor&& visitor);

  // Visits every entry of the table in key order by a depth-first walk that
  // does not grow the snapshot's page map.
  template <class E = StorageError, class Visitor>
  Result<void, E> walk_entries(std::string_view name, Visitor&& visitor);

  // Loads the whole tree into the page map, then visits every entry in key order.
  template <class E = StorageError, class Visitor>
  Result<void, E> load_catalog_scan(std::string_view name, Visitor&& visitor);

  // Visits every entry of the given leaf pages (a table's leaves in key
  // order, from collect_tree_pages or a kept list of them) until the visitor
  // stops; the token is read before every leaf, inline values are charged to
  // the budget, overflow values read through the page map, tombstones
  // counted but not shown.
  template <class E = StorageError, class Visitor>
  Result<void, E> for_each_in_leaves(std::span<const SharedPage> leaves, Visitor&& visitor);

 private:
  // Runs `scan(source, root, cancel, budget, tally)`, a cursor scan of the
  // named table over a ReadPageSource, once the token and the table are checked.
  template <class E, class Scan>
  Result<void, E> cursor_walk(std::string_view name, Scan&& scan);
  friend class TxnManager;
  friend class ReadPageSource;
  friend class SnapshotPageSource;

  // A page loaded ahead that may be served as `id` (identity checked), or null.
  const SharedPage* held_ahead(const PagesAhead& ahead, PageId id) const;
  // Loads ahead the chains of `leaf`'s overflow values from `cell` on,
  // unless that cell's first page is in the page map or held already;
  // `next_leaf` (page id and page), when known, is the leaf read after it.
  void chains_ahead(PagesAhead& ahead, ConstPageSpan leaf, std::size_t cell,
                    const std::pair<PageId, SharedPage>* next_leaf = nullptr);

  ReadTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const CommitSlot> snapshot,
          std::shared_ptr<SharedTableCache> shared_tables, std::uint64_t generation,
          std::vector<ReadCounterWeak> counters);

  // Bounds check, pool fetch and identity check of a page not in the map.
  Result<SharedPage, StorageError> fetch_checked(PageId id);
  // Loads the pages of `ids` not in the page map in one batch into the map
  // (bounds and identity checked as fetch_checked does), when a batch pays;
  // a page that fails to load is left to the one-page path, which reports it.
  void load_batch_into_map(std::span<const PageId> ids);
  // The page under `id` when the buffer pool holds it (nothing is loaded),
  // entered into the page map as a load would; else null.
  const PageBuf* cached_into_map(PageId id);
  // The get_each descent's batch: `first`, the leaf about to be loaded, and
  // the leaves the next keys (from key `next` on, at most kLoadBatch pages
  // and 64 keys) fall in, each found by a descent from `root` through the
  // branches in the page map or the buffer pool (`leaf_depth` levels: a key
  // whose descent meets a branch in neither is passed over). Keys in any order
  // are served: the leaves of keys under other branches join the batch too.
  template <class PeekKey>
  void load_leaves_ahead(PageId root, std::size_t leaf_depth, PageId first, std::size_t next, std::size_t count,
                         PeekKey& peek_key);
  Result<const PageBuf*, StorageError> lookup_leaf_cell(PageId root, ByteView key, LeafCell& cell,
                                                        bool& found);
  // An inline or overflow value of a leaf cell, charged to the budget.
  Result<void, StorageError> materialize(const LeafCell& cell, std::vector<std::uint8_t>& out);
  // Shows a leaf cell's value to the visitor: inline in place; an overflow
  // value by the verified chain reader without `source`, else through the
  // page map by `source`.
  template <class E, class Visitor>
  Result<ScanStep, E> visit_cell(const LeafCell& cell, Visitor& visitor, ReadPageSource* source);

  // First, so that it is released last: everything below may still refer
  // to the manager while it is torn down.
  std::shared_ptr<TxnManager> manager_;
  std::vector<ReadCounterWeak> read_counters_;
  std::shared_ptr<const CommitSlot> snapshot_;
  std::shared_ptr<SharedTableCache> shared_tables_;
  PageMap pages_;
  NameMap<TableEntry> table_cache_;
  std::uint64_t generation_;
  std::unique_ptr<TableOverlay> overlay_;
  CancelTokenRef cancel_;
  ReadBudgetRef budget_;
  // The branch path of the last for_each_from, kept for the next one's
  // cursor (a count per outer row seeks once a row).
  TreePath cursor_path_;
};

// The key peek of a get_each that loads no leaves ahead.
struct NoKeyPeek {};

template <class E, class KeyAt, class Visitor>
Result<void, E> ReadTxn::get_each(std::string_view name, std::size_t count, KeyAt&& key_at,
                                  std::vector<std::uint8_t>& buffer, Visitor&& visit) {
  return get_each_ahead<E>(name, count, std::forward<KeyAt>(key_at), NoKeyPeek{}, buffer,
                           std::forward<Visitor>(visit));
}

template <class PeekKey>
void ReadTxn::load_leaves_ahead(PageId root, std::size_t leaf_depth, PageId first, std::size_t next, std::size_t count,
                                PeekKey& peek_key) {
  constexpr std::size_t kPeekKeys = 64;
  if (pages_.contains(first)) return;
  std::array<PageId, kLoadBatch> ids{first};
  std::size_t n = 1;
  PageId last = first;
  // The separators around the last leaf a peeked key's descent reached
  // (none yet: `first` came from the caller's descent). A key between them
  // falls in that leaf again, so it needs no descent of its own: ascending
  // keys meet each leaf in a run.
  KeyBracket around_last;
  bool bracketed = false;
  for (std::size_t j = next; j < count && j - next < kPeekKeys && n < kLoadBatch; ++j) {
    const ByteView key = peek_key(j);
    if (bracketed && (!around_last.has_low || compare_keys(key, around_last.low) >= 0) &&
        (!around_last.has_high || compare_keys(key, around_last.high) < 0))
      continue;
    PageId id = root;
    std::size_t depth = 0;
    KeyBracket bracket;
    for (; depth < leaf_depth; ++depth) {
      const PageBuf* branch = page_map_get(pages_, id);
      if (branch == nullptr) branch = cached_into_map(id);
      if (branch == nullptr) break;
      const auto leaf = node_is_leaf(branch->span(), id);
      if (!leaf.ok() || *leaf) break;
      const std::size_t child = branch_search(branch->span(), key);
      bracket.narrow(branch->span(), child);
      id = branch_child_at(branch->span(), child);
    }
    bracketed = depth == leaf_depth;
    if (!bracketed) continue;
    around_last = bracket;
    if (id == last) continue;
    last = id;
    if (pages_.contains(id) || std::find(ids.begin(), ids.begin() + n, id) != ids.begin() + n) continue;
    ids[n++] = id;
  }
  load_batch_into_map(std::span<const PageId>(ids.data(), n));
}

template <class E, class KeyAt, class PeekKey, class Visitor>
Result<void, E> ReadTxn::get_each_ahead(std::string_view name, std::size_t count, KeyAt&& key_at, PeekKey&& peek_key,
                                        std::vector<std::uint8_t>& buffer, Visitor&& visit) {
  constexpr bool kAhead = !std::is_same_v<std::decay_t<PeekKey>, NoKeyPeek>;
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  const TableEntry entry = VIDU_TRY(open_table(name));
  const PageBuf* leaf = nullptr;
  KeyBracket bracket;
  // The level of the leaves below the root (0: the root is a leaf): at first
  // the one the table's recorded depth gives, so that the first descent's
  // leaf is loaded in a batch too; then the level a descent reached. (A
  // recorded depth that were wrong would only load pages ahead unused.)
  [[maybe_unused]] std::size_t leaf_depth = entry.depth >= 1 ? std::size_t{entry.depth} - 1 : ~std::size_t{0};
  for (std::size_t i = 0; i < count; ++i) {
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
    const ByteView key = key_at(i);
    // The separators the last descent passed bound its leaf: a key between
    // them is in that leaf or nowhere (ascending keys often share a leaf).
    if (leaf && ((bracket.has_low && compare_keys(key, bracket.low) < 0) ||
                 (bracket.has_high && compare_keys(key, bracket.high) >= 0)))
      leaf = nullptr;
    if (!leaf) {
      bracket = KeyBracket{};
      if constexpr (kAhead) {
        // Pages fetched so far by this descent, and the last of them.
        std::size_t depth = 0;
        const PageBuf* above = nullptr;
        leaf = VIDU_TRY(find_leaf_page(
            entry.root, key,
            [&](PageId p) -> Result<const PageBuf*, StorageError> {
              if (above != nullptr && depth == leaf_depth) load_leaves_ahead(entry.root, leaf_depth, p, i + 1, count, peek_key);
              const PageBuf* got = VIDU_TRY(this->page(p));
              above = got;
              ++depth;
              return got;
            },
            bracket));
        leaf_depth = depth - 1;
      } else {
        leaf = VIDU_TRY(find_leaf_page(entry.root, key, [&](PageId p) { return this->page(p); }, bracket));
      }
    }
    const LeafSearch at = leaf_search(leaf->span(), key, bracket);
    if (!at.found) continue;
    const LeafCell cell = leaf_cell_at(leaf->span(), at.index);
    if (cell.value_type == ValueType::Tombstone) continue;
    ByteView value = cell.value;
    if (cell.value_type == ValueType::Inline) {
      VIDU_TRY(charge_value_read(budget_, cell.value.size()));
    } else {
      VIDU_TRY(materialize(cell, buffer));
      value = buffer;
    }
    using R = std::invoke_result_t<Visitor&, ByteView, ByteView>;
    ScanStep step = ScanStep::Continue;
    if constexpr (std::is_same_v<R, ScanStep>) step = visit(key, value);
    else step = VIDU_TRY(visit(key, value));
    if (step == ScanStep::Stop) return {};
  }
  return {};
}

template <class E, class Visitor>
Result<ScanStep, E> ReadTxn::visit_cell(const LeafCell& cell, Visitor& visitor, ReadPageSource* source) {
  using R = std::invoke_result_t<Visitor&, ByteView, ByteView>;
  auto call = [&](ByteView key, ByteView value) -> Result<ScanStep, E> {
    if constexpr (std::is_same_v<R, ScanStep>) {
      return visitor(key, value);
    } else {
      return visitor(key, value);
    }
  };
  if (cell.value_type == ValueType::Inline) {
    VIDU_TRY(charge_value_read(budget_, cell.value.size()));
    return call(cell.key, cell.value);
  }
  VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
  const PageId first = load_le32(cell.value.data());
  const std::uint32_t length = load_le32(cell.value.data() + 4);
  const std::vector<std::uint8_t> key(cell.key.begin(), cell.key.end());
  std::vector<std::uint8_t> value;
  if (source == nullptr) {
    value = VIDU_TRY(read_overflow(first, length));
  } else {
    value = VIDU_TRY(read_overflow_value([&](PageId id) { return source->load(id); },
                                         [&](PageId id) { return source->get(id); }, first, length, cancel_,
                                         budget_));
  }
  return call(key, value);
}

template <class E, class Scan>
Result<void, E> ReadTxn::cursor_walk(std::string_view name, Scan&& scan) {
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  const TableEntry entry = VIDU_TRY(open_table(name));
  const CancelTokenRef cancel = cancel_;
  const ReadBudgetRef budget = budget_;
  ScanTally tally(attach_read_counters(), manager_->entries_read());
  ReadPageSource source(*this);
  return scan(source, entry.root, cancel, budget, tally);
}

template <class E, ScanPoll Poll, class Visitor>
Result<void, E> ReadTxn::for_each_from(std::string_view name, ByteView start, Visitor&& visitor) {
  return cursor_walk<E>(name, [&](ReadPageSource& source, PageId root, const CancelTokenRef& cancel,
                                  const ReadBudgetRef& budget, ScanTally& tally) -> Result<void, E> {
    // The path storage of the last read taken and handed back (a read
    // nested in the visitor finds none and allocates its own).
    Cursor cursor = VIDU_TRY(Cursor::seek(source, root, start, std::exchange(cursor_path_, TreePath())));
    Result<void, E> walked = cursor_walk_leaves<E, Poll, true>(source, cursor, cancel, budget, tally, visitor);
    cursor_path_ = std::move(cursor.path);
    return walked;
  });
}

template <class E, ScanPoll Poll, class Visitor>
Result<void, E> ReadTxn::for_each_back(std::string_view name, const BackwardStart& start, Visitor&& visitor) {
  return cursor_walk<E>(name, [&](ReadPageSource& source, PageId root, const CancelTokenRef& cancel,
                                  const ReadBudgetRef& budget, ScanTally& tally) {
    return cursor_scan_back<E, Poll>(source, root, start, cancel, budget, tally, visitor);
  });
}

template <class E, class Visitor>
Result<void, E> ReadTxn::walk_entries(std::string_view name, Visitor&& visitor) {
  const TableEntry entry = VIDU_TRY(open_table(name));
  TreeWalk walk(entry.root);
  ScanTally tally(attach_read_counters(), manager_->entries_read());
  SnapshotPageSource source(*this);
  OverflowScratch scratch;
  for (;;) {
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
    if (walk.stack.empty()) return {};
    const PageId id = walk.stack.back();
    walk.stack.pop_back();
    if (!walk.visited.insert(id)) return Err{StorageError::database_corrupted()};
    const SharedPage page = VIDU_TRY(source.fetch_page(id, walk.stack));
    const ConstPageSpan b = page->span();
    const std::uint16_t type = Page::page_type(b);
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      push_children_key_order(walk.stack, b);
      continue;
    }
    if (type != static_cast<std::uint16_t>(PageType::Leaf))
      return Err{StorageError::invalid_page_type(type, id)};
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
    const std::size_t n = Page::cell_count(b);
    for (std::size_t i = 0; i < n; ++i) {
      const LeafCell cell = leaf_cell_at(b, i);
      tally.count();
      if (cell.value_type == ValueType::Tombstone) continue;
      ScanStep step;
      if (cell.value_type == ValueType::Inline) {
        step = VIDU_TRY(visit_cell<E>(cell, visitor, nullptr));
      } else {
        VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
        scratch.key.assign(cell.key.begin(), cell.key.end());
        source.load_chains_ahead(b, i);
        // A one-page value is viewed in its page (the source's current page until the next fetch).
        const ByteView value = VIDU_TRY(read_overflow_value_view(
            [&](PageId p) { return source.fetch(p); }, [&](PageId p) { return source.lookup(p); },
            load_le32(cell.value.data()), load_le32(cell.value.data() + 4), cancel_, budget_, scratch.value));
        using R = std::invoke_result_t<Visitor&, ByteView, ByteView>;
        if constexpr (std::is_same_v<R, ScanStep>) {
          step = visitor(ByteView(scratch.key), value);
        } else {
          step = VIDU_TRY(visitor(ByteView(scratch.key), value));
        }
        scratch.done_with_entry();
      }
      if (step == ScanStep::Stop) return {};
    }
    source.end_leaf();
  }
}

template <class E, class Visitor>
Result<void, E> ReadTxn::load_catalog_scan(std::string_view name, Visitor&& visitor) {
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  const TableEntry entry = VIDU_TRY(open_table(name));
  {
    TreeWalk walk(entry.root);
    while (!walk.stack.empty()) {
      const PageId id = walk.stack.back();
      walk.stack.pop_back();
      if (!walk.visited.insert(id)) return Err{StorageError::database_corrupted()};
      if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
      const PageBuf* page = VIDU_TRY(this->page(id));
      const ConstPageSpan b = page->span();
      const std::uint16_t type = Page::page_type(b);
      if (type == static_cast<std::uint16_t>(PageType::Branch)) {
        push_children(walk.stack, b);
      } else if (type != static_cast<std::uint16_t>(PageType::Leaf)) {
        return Err{StorageError::invalid_page_type(type, id)};
      }
    }
  }
  ScanTally tally(attach_read_counters(), manager_->entries_read());
  // The visit runs entirely within the page map.
  MapPageSource source{pages_};
  Cursor cursor = VIDU_TRY(Cursor::seek(source, entry.root, ByteView()));
  if (!cursor.on_cell) return {};
  for (;;) {
    const ConstPageSpan b = source.get(cursor.leaf)->span();
    const std::size_t n = Page::cell_count(b);
    for (std::size_t i = cursor.index; i < n; ++i) {
      if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
      const LeafCell cell = leaf_cell_at(b, i);
      tally.count();
      if (cell.value_type == ValueType::Tombstone) continue;
      const ScanStep step = VIDU_TRY(visit_cell<E>(cell, visitor, nullptr));
      if (step == ScanStep::Stop) return {};
    }
    cursor.index = static_cast<std::uint16_t>(n);
    const bool more = VIDU_TRY(cursor.next_leaf(source));
    if (!more) return {};
  }
}

template <class E, class Visitor>
Result<void, E> ReadTxn::for_each_in_leaves(std::span<const SharedPage> leaves, Visitor&& visitor) {
  ScanTally tally(attach_read_counters(), manager_->entries_read());
  ReadPageSource source(*this);
  for (const SharedPage& leaf : leaves) {
    if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
    const ConstPageSpan b = leaf->span();
    const std::size_t n = Page::cell_count(b);
    for (std::size_t i = 0; i < n; ++i) {
      const LeafCell cell = leaf_cell_at(b, i);
      tally.count();
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type == ValueType::Overflow) source.load_chains_ahead(b, i);
      const ScanStep step = VIDU_TRY(visit_cell<E>(cell, visitor, &source));
      if (step == ScanStep::Stop) return {};
    }
    source.end_leaf();
  }
  return {};
}

}  // namespace viduvurar::storage
