/*
 * Applies the transaction's rules for errors, pages, scans and savepoints. Reads look in the page
 * map first and fall back to load_page, which checks bounds and identity of committed pages.
 * Descents and tree walks go through node, so the committed pages they touch stay in the map,
 * while WriteCursorSource keeps references of its own and leaves the map alone. Freeing walks and
 * validates a whole structure before any of its pages goes back to the allocator. A savepoint
 * copies the small state and notes list lengths, and a rollback cuts the lists back to them.
 */
#include "storage/txn/write_txn.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "storage/page/branch_node.hpp"
#include "storage/page/overflow.hpp"
#include "storage/txn/leaf_run_ahead.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_ahead.hpp"

namespace viduvurar::storage {

// Members initialize in declaration order: alloc_ and default_state_ come before committed_, so
// they read `committed` before it is moved from. Declaring committed_ earlier would make them
// dereference a null pointer.
WriteTxn::WriteTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const CommitSlot> committed,
                   std::shared_ptr<SharedTableCache> shared_tables, FreeList free_list, PageMap pages,
                   std::uint64_t txn_id)
    : alloc_(std::move(free_list), committed->high_water_mark),
      default_state_(TreeState::at(committed->root, committed->tree_depth, committed->entry_count)),
      manager_(std::move(manager)),
      committed_(std::move(committed)),
      shared_tables_(std::move(shared_tables)),
      pages_(std::move(pages)),
      txn_id_(txn_id),
      page_version_(txn_id) {}

// The walks' state names trees by address, and a moved transaction's trees
// moved with it: the new transaction starts with none (o's held leaves go
// with o).
WriteTxn::WriteTxn(WriteTxn&& o) noexcept
    : alloc_(std::move(o.alloc_)),
      extension_(std::move(o.extension_)),
      default_state_(std::move(o.default_state_)),
      directory_(std::move(o.directory_)),
      manager_(std::move(o.manager_)),
      committed_(std::move(o.committed_)),
      shared_tables_(std::move(o.shared_tables_)),
      pages_(std::move(o.pages_)),
      tables_(std::move(o.tables_)),
      opened_at_(std::move(o.opened_at_)),
      name_cache_(std::move(o.name_cache_)),
      txn_id_(o.txn_id_),
      page_version_(o.page_version_),
      cancel_(std::move(o.cancel_)),
      budget_(std::move(o.budget_)),
      mutations_(o.mutations_),
      finished_(o.finished_),
      directory_dirty_(o.directory_dirty_),
      rewrite_flag_(o.rewrite_flag_),
      poison_(o.poison_),
      scratch_path_(std::move(o.scratch_path_)),
      present_keys_(std::move(o.present_keys_)),
      absent_table_(std::move(o.absent_table_)) {}

WriteTxn::~WriteTxn() { release(); }

// A null manager_ marks a transaction that was moved from or already released, so the writer gate
// is given back at most once through here.
void WriteTxn::release() noexcept {
  if (manager_ == nullptr) return;
  if (!finished_) manager_->release_writer_gate();
  walks_ahead_.reset();
  committed_.reset();
  shared_tables_.reset();
  pages_.clear();
  // Last: this may be the manager's final holder.
  manager_.reset();
}

// ---------------------------------------------------------------------------
// Entry check, poison rule, success epilogue
// ---------------------------------------------------------------------------

Result<void, StorageError> WriteTxn::poison_error() const {
  // Any value other than the three poison codes, kHealthy included, counts as no error.
  switch (poison_) {
    case kPoisonInterrupted: return Err{StorageError::interrupted()};
    case kPoisonTxnIdExhausted: return Err{StorageError::txn_id_exhausted()};
    case kPoisonFailed: return Err{StorageError::transaction_failed()};
    default: return {};
  }
}

Result<void, StorageError> WriteTxn::test_cancel() const {
  if (is_cancelled(cancel_)) return Err{StorageError::interrupted()};
  return {};
}

Result<void, StorageError> WriteTxn::entry_check() const {
  // A transaction that has committed or been dropped no longer holds the writer gate.
  if (manager_ == nullptr) return Err{StorageError::no_write_transaction()};
  VIDU_TRY(poison_error());
  return test_cancel();
}

// The first failure decides the poison: after a failed step (2), a later Interrupted leaves the 2
// in place. The error itself is returned unchanged, so a caller can poison and report in one
// expression.
StorageError WriteTxn::poison_with(StorageError error) {
  if (poison_ == kHealthy) {
    if (error.is(StorageError::Kind::TxnIdExhausted)) {
      poison_ = kPoisonTxnIdExhausted;
    } else if (error.is(StorageError::Kind::Interrupted)) {
      poison_ = kPoisonInterrupted;
    } else {
      poison_ = kPoisonFailed;
    }
  }
  return error;
}

// The mutation is counted before the token is read, because the change is already in the pages
// even when Interrupted is reported.
Result<void, StorageError> WriteTxn::success_epilogue() {
  ++mutations_;
  if (is_cancelled(cancel_)) {
    if (poison_ == kHealthy) poison_ = kPoisonInterrupted;
    return Err{StorageError::interrupted()};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Pages and descents
// ---------------------------------------------------------------------------

Result<SharedPage, StorageError> WriteTxn::load_page(PageId id) {
  const std::uint64_t committed_txn = committed_->txn_id;
  // The high water mark is one past the last committed page: with a mark of 10, page 9 loads and
  // page 10 is refused. Pages this transaction allocated live in the page map, which callers must
  // try first.
  if (id >= committed_->high_water_mark) return Err{StorageError::page_out_of_bounds(id)};
  SharedPage page = manager_->pool().get(id);
  if (!page) page = VIDU_TRY(manager_->pool().fetch(id));
  // Runs on pool hits as well as on pages just fetched.
  if (!page_identity_ok(page->span(), id, committed_txn)) return Err{StorageError::database_corrupted()};
  return page;
}

Result<void, StorageError> WriteTxn::ensure_page(PageId id) {
  if (pages_.contains(id)) return {};
  SharedPage page = VIDU_TRY(load_page(id));
  pages_.insert_or_assign(id, std::move(page));
  return {};
}

// The pointer is borrowed from the page the map holds, so it must not be used after that entry is
// erased or replaced.
Result<const PageBuf*, StorageError> WriteTxn::node_page(PageId id) {
  if (const PageBuf* p = page_map_get(pages_, id)) return p;
  SharedPage page = VIDU_TRY(load_page(id));
  return pages_.insert_or_assign(id, std::move(page)).get();
}

Result<ConstPageSpan, StorageError> WriteTxn::node(PageId id) {
  const PageBuf* page = VIDU_TRY(node_page(id));
  return page->span();
}

Result<const PageBuf*, StorageError> WriteTxn::find_leaf_page(PageId root, ByteView key, KeyBracket& bracket) {
  return storage::find_leaf_page(root, key, [&](PageId id) { return node_page(id); }, bracket);
}

Result<PageId, StorageError> WriteTxn::find_leaf(PageId root, ByteView key) {
  KeyBracket bracket;
  PageId leaf = root;  // the last page the descent asked for is the leaf
  VIDU_TRY(storage::find_leaf_page(
      root, key,
      [&](PageId id) {
        leaf = id;
        return node_page(id);
      },
      bracket));
  return leaf;
}

// Leaves in `path` each branch passed, root first, with the child index taken there. On an error
// the path holds only the part walked so far.
Result<PageId, StorageError> WriteTxn::descend_to_leaf(PageId root, ByteView key, TreePath& path) {
  path.clear();
  PageId current = root;
  for (;;) {
    const ConstPageSpan b = VIDU_TRY(node(current));
    if (VIDU_TRY(node_is_leaf(b, current))) return current;
    // A branch that is already on the path means the child links form a cycle, which would
    // otherwise keep the loop running forever. Scanning the path is cheap because it is only as
    // long as the tree is deep.
    for (const PathEntry& e : path) {
      if (e.page == current) return Err{StorageError::database_corrupted()};
    }
    const std::size_t i = branch_search(b, key);
    path.push_back({current, i});
    current = branch_child_at(b, i);
  }
}

Result<LeafLocation, StorageError> WriteTxn::locate(PageId root, ByteView key) {
  LeafLocation loc;
  loc.leaf = VIDU_TRY(descend_to_leaf(root, key, loc.path));
  return loc;
}

TreeState* WriteTxn::find_table_state(std::string_view name) {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

// The memos are dropped before the tree is opened, so they cannot outlive a write that fails
// later. The returned pointer refers to the entry in tables_, which a rollback replaces.
Result<TreeState*, StorageError> WriteTxn::begin_tree_write(std::string_view name, bool forget_cached_name) {
  if (forget_cached_name && !name_cache_.empty()) forget_name(name);
  forget_present_key(name);
  VIDU_TRY(ensure_table(name));
  TreeState* state = find_table_state(name);
  VIDU_ASSERT(state != nullptr, "ensure_table installed the requested tree");
  return state;
}

TreeState& WriteTxn::directory_state() {
  VIDU_ASSERT(directory_.has_value(), "the table directory is loaded");
  return *directory_;
}

Result<PageId, StorageError> WriteTxn::new_empty_leaf() {
  TreePages tp = tree_pages();
  return new_tree_page(tp, PageType::Leaf);
}

// ---------------------------------------------------------------------------
// Page sources
// ---------------------------------------------------------------------------

Result<void, StorageError> WriteTxnPageSource::load(PageId id) { return txn_.ensure_page(id); }
// Gives null for a page that is not in the map; a cursor has to call load first.
const PageBuf* WriteTxnPageSource::get(PageId id) const { return page_map_get(txn_.pages_, id); }

WriteCursorSource::WriteCursorSource(WriteTxn& txn)
    : txn_pages_(txn.pages_),
      manager_(*txn.manager_),
      committed_txn_(txn.committed_->txn_id),
      committed_hwm_(txn.committed_->high_water_mark),
      ahead_(txn.walks_ahead_.cursor) {
  // Read-ahead state left by an earlier scan is discarded here. The slot is shared by the whole
  // transaction, so the sources tell whose it is by ahead_.source.
  ahead_ = WalksAhead::Cursor{};
}

// A cursor needs, of the pages it passed, only the branches above it (it
// climbs through them to the next leaf): when it enters a leaf, the leaf and
// overflow pages of the one before are let go, so a walk holds the branches
// it passed and one leaf's pages, not every committed page of the table.
//
// The leaf a forward walk steps to next loads with the run of its committed
// siblings after it (LeafRunAhead), each entering the pool as a one-page
// load enters it; any other page loads alone.
Result<void, StorageError> WriteCursorSource::load(PageId id) {
  // The expectation is used up by the first load after keep_path, whether or not the id matches.
  // When another source owns the slot, the short circuit leaves its next_leaf untouched.
  const bool expected = ahead_.source == this && id == std::exchange(ahead_.next_leaf, kNoPage);
  if (own_.contains(id)) return {};
  // A page in the transaction's map wins over the committed one and is only borrowed: `page` stays
  // null, and the map must keep the page for as long as the entry is used.
  const PageBuf* body = page_map_get(txn_pages_, id);
  SharedPage page;
  if (body == nullptr) {
    if (id >= committed_hwm_) return Err{StorageError::page_out_of_bounds(id)};
    if (expected) {
      const CommittedReads from{manager_, txn_pages_, committed_hwm_, committed_txn_};
      page = ahead_.leaves.take(from, get(ahead_.branch), ahead_.child, id, true);
    }
    // Also the fallback when the read-ahead had no page to give.
    if (!page) page = VIDU_TRY(manager_.fetch_page(id));
    if (!page_identity_ok(page->span(), id, committed_txn_)) return Err{StorageError::database_corrupted()};
    body = page.get();
  }
  // Ids are gathered first and erased afterwards, so the map does not change while it is being
  // iterated. The new leaf is inserted only after this, or it would be dropped along with the old
  // pages.
  if (Page::page_type(body->span()) == static_cast<std::uint16_t>(PageType::Leaf)) {
    std::vector<PageId> passed;
    own_.for_each([&](PageId held, const Entry& e) {
      if (Page::page_type(e.body->span()) != static_cast<std::uint16_t>(PageType::Branch)) passed.push_back(held);
    });
    for (const PageId held : passed) own_.erase(held);
  }
  own_.insert_or_assign(id, Entry{body, std::move(page)});
  return {};
}

const PageBuf* WriteCursorSource::get(PageId id) const {
  const Entry* e = own_.find(id);
  return e == nullptr ? nullptr : e->body;
}

void WriteCursorSource::keep_path(const TreePath& path) {
  // The branches are few (the tree's depth): moved aside, the map emptied,
  // and put back.
  std::vector<std::pair<PageId, Entry>> kept;
  kept.reserve(path.size());
  for (const PathEntry& e : path)
    if (Entry* held = own_.find(e.page)) kept.emplace_back(e.page, std::move(*held));
  own_.clear();
  for (auto& [id, entry] : kept) own_.insert_or_assign(id, std::move(entry));
  // Called between leaves: a forward walk steps to the branch's next child
  // unless the leaf was its last (the step climbs). A backward walk steps to
  // another child, which is then loaded alone.
  if (ahead_.source != this) {
    // Another source has taken the slot since, so its leaves are dropped before this one claims
    // it.
    ahead_ = WalksAhead::Cursor{};
    ahead_.source = this;
  }
  ahead_.next_leaf = kNoPage;
  if (path.empty()) return;
  const PathEntry& last = path.back();
  const PageBuf* branch = get(last.page);
  // A branch with n cells has n + 1 children, numbered 0 to n. With 3 cells, standing at child 1
  // makes child 2 the expected leaf, while child 3 is the last and leaves nothing to expect.
  if (branch == nullptr || last.child >= Page::cell_count(branch->span())) return;
  ahead_.branch = last.page;
  ahead_.child = static_cast<std::size_t>(last.child) + 1;
  ahead_.next_leaf = branch_child_at(branch->span(), ahead_.child);
}

// ---------------------------------------------------------------------------
// Freeing trees and chains, loading subtrees
// ---------------------------------------------------------------------------

Result<std::vector<PageId>, StorageError> WriteTxn::walk_chain(PageId head, bool check_cancel) {
  // Follows the links from `head` until a link of 0, loading each page into the page map. A head
  // of 0 gives an empty chain.
  std::vector<PageId> chain;
  PageSet visited;
  for (PageId w = head; w != 0;) {
    if (check_cancel) VIDU_TRY(test_cancel());
    // page_set_insert answers true when the id was already there, so a looping chain ends in an
    // error instead of running on.
    if (page_set_insert(visited, w)) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("cycle or duplicate reference to page {}", page_id_text(w)))};
    }
    chain.push_back(w);
    VIDU_TRY(ensure_page(w));
    const PageBuf* page = page_map_get(pages_, w);
    if (page == nullptr) return Err{StorageError::page_out_of_bounds(w)};
    const std::uint16_t type = Page::page_type(page->span());
    if (type != static_cast<std::uint16_t>(PageType::Overflow))
      return Err{StorageError::invalid_page_type(type, w)};
    w = Page::link(page->span());
  }
  return chain;
}

// The chain is walked to its end before the first page is freed, so a corrupt chain frees nothing.
// A cancellation during the second loop can still leave it partly freed, and this method does not
// poison for that.
Result<void, StorageError> WriteTxn::free_page_chain(PageId head) {
  const std::vector<PageId> chain = VIDU_TRY(walk_chain(head, true));
  for (PageId id : chain) {
    VIDU_TRY(test_cancel());
    alloc_.free_page(id);
  }
  return {};
}

// The poisoning form of free_page_chain, for use inside a mutating step: any failure, even one
// found before a page was freed, poisons the transaction.
Result<void, StorageError> WriteTxn::free_overflow_chain(PageId head) {
  auto freed = free_page_chain(head);
  if (!freed.ok()) return Err{poison_with(std::move(freed).error())};
  return {};
}

// Works in three passes: collect the tree's pages and the heads of its overflow chains, walk the
// chains, then free everything. Errors in the first two passes leave the allocator and the poison
// unchanged.
Result<void, StorageError> WriteTxn::free_tree(PageId root) {
  std::vector<PageId> stack{root};
  PageSet visited;
  std::vector<PageId> tree_pages;
  std::vector<PageId> heads;
  while (!stack.empty()) {
    const PageId w = stack.back();
    stack.pop_back();
    VIDU_TRY(entry_check());
    // Reaching a page twice means two parents share it or the links loop; going on would free it
    // twice.
    if (page_set_insert(visited, w)) return Err{StorageError::database_corrupted()};
    tree_pages.push_back(w);
    const ConstPageSpan b = VIDU_TRY(node(w));
    const std::uint16_t type = Page::page_type(b);
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      push_children(stack, b);
    } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
        const LeafCell cell = leaf_cell_at(b, i);
        // Inline values and tombstones own no pages outside the leaf.
        if (cell.value_type != ValueType::Overflow) continue;
        VIDU_ASSERT(cell.value.size() >= kOverflowRefSize, "an overflow reference holds at least 8 bytes");
        heads.push_back(load_le32(cell.value.data()));
      }
    } else {
      return Err{StorageError::invalid_page_type(type, w)};
    }
  }
  std::vector<PageId> chain_pages;
  PageSet seen;
  for (PageId head : heads) {
    VIDU_TRY(entry_check());
    const std::vector<PageId> chain = VIDU_TRY(walk_chain(head, true));
    for (PageId x : chain) {
      // A chain page may belong neither to the tree itself nor to another chain. walk_chain only
      // finds repeats within one chain, so the sets here cover the rest.
      if (visited.contains(x) || page_set_insert(seen, x)) {
        return Err{StorageError::corrupt_overflow_chain(
            fmt::format("page {} is referenced more than once", page_id_text(x)))};
      }
      chain_pages.push_back(x);
    }
  }
  for (const std::vector<PageId>* ids : {&tree_pages, &chain_pages}) {
    for (PageId id : *ids) {
      // From here on pages are being given back, so stopping early leaves the tree half freed.
      // That is why this cancellation poisons, unlike the checks above.
      if (is_cancelled(cancel_)) {
        if (poison_ == kHealthy) poison_ = kPoisonInterrupted;
        return Err{StorageError::interrupted()};
      }
      alloc_.free_page(id);
    }
  }
  // The whole tree counts as one mutation, however many pages it had.
  return success_epilogue();
}

Result<void, StorageError> WriteTxn::collect_subtree_pages(PageId root) {
  std::vector<PageId> stack{root};
  PageSet visited;
  // A page not in the map loads with the walk's next ids (the end of the
  // stack): alone at first, then twice as many each time, up to a batch.
  std::size_t run = 1;
  while (!stack.empty()) {
    const PageId w = stack.back();
    stack.pop_back();
    if (page_set_insert(visited, w)) return Err{StorageError::database_corrupted()};
    VIDU_TRY(test_cancel());
    if (!pages_.contains(w)) {
      std::array<PageId, kLoadBatch> ids{w};
      std::size_t n = 1;
      // The top of the stack is what the walk pops next, so those ids are taken first. With a run
      // of 4 and a stack of a, b, c, d, the batch is w, d, c, b; the ids stay on the stack and are
      // visited in their turn.
      for (std::size_t k = stack.size(); k-- > 0 && n < run;) ids[n++] = stack[k];
      load_batch_into_map(*this, std::span<const PageId>(ids.data(), n));
      run = std::min(2 * run, kLoadBatch);
    }
    // Loads w singly, and reports the error, if the batch did not bring it into the map.
    const ConstPageSpan b = VIDU_TRY(node(w));
    if (!VIDU_TRY(node_is_leaf(b, w))) push_children(stack, b);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Savepoints
// ---------------------------------------------------------------------------

Result<Savepoint, StorageError> WriteTxn::savepoint() {
  if (manager_ == nullptr) return Err{StorageError::no_write_transaction()};
  // Reserved before anything is recorded, so running out of transaction ids fails with the
  // transaction unchanged.
  const std::uint64_t fresh = VIDU_TRY(manager_->reserve_txn_id());
  Savepoint s;
  s.default_state = default_state_;
  s.directory = directory_;
  s.tables = tables_;
  s.opened_at = opened_at_;
  s.free_list = alloc_.free_list();
  // Only lengths are kept for the freed and allocated lists: work done after the savepoint appends
  // to them, so cutting them back restores them.
  s.freed_len = alloc_.freed().size();
  s.allocated_len = alloc_.allocated().size();
  s.next_page_id = alloc_.next_page_id();
  if (extension_) s.extension_mark = extension_->mark();
  s.mutations = mutations_;
  s.directory_dirty = directory_dirty_;
  s.poison = poison_;
  // Pages written so far now carry an older id than page_version_, so the next change to one goes
  // to a copy and the bytes the savepoint relies on stay intact.
  page_version_ = fresh;
  return s;
}

Result<void, StorageError> WriteTxn::rollback_to_savepoint(Savepoint s) {
  if (manager_ == nullptr) return Err{StorageError::no_write_transaction()};
  // Taken before any state is restored. If it fails, nothing has been rolled back, and a healthy
  // transaction is poisoned so that it cannot carry on with the changes the caller wanted undone.
  auto fresh = manager_->reserve_txn_id();
  if (!fresh.ok()) {
    if (poison_ == kHealthy) poison_ = kPoisonTxnIdExhausted;
    return Err{std::move(fresh).error()};
  }
  std::vector<PageId>& allocated = alloc_.allocated();
  VIDU_ASSERT(allocated.size() >= s.allocated_len, "a savepoint is not older than the last rollback");
  // Must run before the list is cut, since the list names the pages to forget. With a mark of 3
  // and 5 ids allocated, the pages at positions 3 and 4 leave the map.
  for (std::size_t i = s.allocated_len; i < allocated.size(); ++i) pages_.erase(allocated[i]);
  default_state_ = std::move(s.default_state);
  alloc_.set_next_page_id(s.next_page_id);
  alloc_.free_list() = std::move(s.free_list);
  if (alloc_.freed().size() > s.freed_len) alloc_.freed().resize(s.freed_len);
  allocated.resize(s.allocated_len);
  tables_ = std::move(s.tables);
  // The walks' state refers to trees by address, and the line above has just replaced the contents
  // of tables_.
  walks_ahead_.forget_trees();
  directory_ = std::move(s.directory);
  directory_dirty_ = s.directory_dirty;
  opened_at_ = std::move(s.opened_at);
  // Restores the poison of the savepoint, so a failure that happened after it no longer blocks the
  // transaction, while one from before it still does.
  poison_ = s.poison;
  mutations_ = s.mutations;
  if (extension_) extension_->rollback_to(s.extension_mark);
  // Both memos may describe keys or names written after the savepoint, so they are emptied rather
  // than restored and fill again from later look-ups.
  present_keys_.clear();
  name_cache_.clear();
  // The pages that survive carry older ids, so each is copied again before it changes.
  page_version_ = *fresh;
  return {};
}

}  // namespace viduvurar::storage
