// WriteTxn: the single write transaction of a data file. It collects every
// change in its page map and writes nothing to the file before the commit;
// dropping it without committing discards all its work and releases the
// writer gate. While live it holds the manager, so it can be dropped, or
// committed, after the Database that began it has gone (the data file, its
// lock and the keys stay until then); a commit or a drop lets go of it.
//
// Copy-on-write rests on one rule: a page is changed in place only when its
// txn id equals the transaction's current `page_version`; any other page is
// first copied to a newly allocated id and the old id recorded as freed.
// A savepoint moves `page_version` to a fresh id, so every page present then
// is copied again before it changes, and rolling back forgets the pages
// allocated since.
//
// Table operations open with the entry check (a poisoned or cancelled
// transaction refuses), apply the poison rule when their mutating step
// fails (255 healthy; 0 interrupted, 1 transaction ids exhausted, 2 any
// other failure: the transaction only rolls back or drops from then on) and
// end with the success epilogue (count the mutation; a cancellation seen
// now poisons and reports Interrupted, the change staying in the pages).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "storage/buffer/btree.hpp"
#include "storage/buffer/cursor.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/txn/cursor_scan.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/read_budget.hpp"
#include "storage/txn/tables.hpp"
#include "storage/txn/txn_extension.hpp"
#include "storage/txn/walks_ahead.hpp"

namespace viduvurar::storage {

inline constexpr std::uint8_t kPoisonInterrupted = 0;
inline constexpr std::uint8_t kPoisonTxnIdExhausted = 1;
inline constexpr std::uint8_t kPoisonFailed = 2;
inline constexpr std::uint8_t kHealthy = 255;

// What an upsert did with one key.
enum class UpsertOutcome : std::uint8_t { Inserted, Updated, Unchanged };

// (root, depth) of a table when the transaction opened it.
struct OpenedAt {
  PageId root;
  std::uint16_t depth;
};

// The small state a rollback restores; pages are protected by copy-on-write.
struct Savepoint {
  TreeState default_state;
  std::optional<TreeState> directory;
  NameMap<TreeState> tables;
  NameMap<OpenedAt> opened_at;
  FreeList free_list;
  std::size_t freed_len = 0;
  std::size_t allocated_len = 0;
  std::uint32_t next_page_id = 0;
  TxnExtensionMark extension_mark;
  std::uint64_t mutations = 0;
  bool directory_dirty = false;
  std::uint8_t poison = kHealthy;
};

// A staged value: the caller's bytes (inline) or an owned 8-byte overflow reference.
struct StagedValue {
  ValueType type;
  ByteView bytes;
  std::array<std::uint8_t, kOverflowRefSize> reference{};
};

// The value of a leaf cell as found (borrowed from the page).
struct FoundValue {
  ValueType type;
  ByteView bytes;
};

class WriteTxn;

// The page source of cursors that walk the transaction's own pages,
// loading committed pages into the transaction's page map.
class WriteTxnPageSource {
 public:
  explicit WriteTxnPageSource(WriteTxn& txn) noexcept : txn_(txn) {}
  Result<void, StorageError> load(PageId id);
  const PageBuf* get(PageId id) const;

 private:
  WriteTxn& txn_;
};

// The page source of one scan over a write transaction: the transaction's
// pages borrowed, committed pages held by reference in a map of its own;
// the transaction's map is not grown. Entering a leaf lets go of the leaf
// and overflow pages held before (load), and between leaves the scan lets
// go of every page but the branches on its cursor's path (keep_path), so the
// pages held stay within the tree's depth plus one leaf and its overflow
// pages, however long the scan.
class WriteCursorSource {
 public:
  explicit WriteCursorSource(WriteTxn& txn);
  Result<void, StorageError> load(PageId id);
  const PageBuf* get(PageId id) const;
  // Drops every page held except the branches on `path`.
  void keep_path(const TreePath& path);
  // The pages held now (borrowed or committed).
  std::size_t held() const noexcept { return own_.size(); }

 private:
  struct Entry {
    const PageBuf* body = nullptr;
    SharedPage owned;  // null for a borrowed page of the transaction
  };
  const PageMap& txn_pages_;
  TxnManager& manager_;
  std::uint64_t committed_txn_;
  PageId committed_hwm_;
  WalksAhead::Cursor& ahead_;  // the transaction's, taken over by this source
  OpenMap<std::uint32_t, Entry> own_;
};

class WriteTxn {
 public:
  WriteTxn(WriteTxn&& o) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  WriteTxn(const WriteTxn&) = delete;
  ~WriteTxn();

  // ---- identity and attachments ------------------------------------------
  TxnManager& manager() const noexcept { return *manager_; }
  std::uint64_t txn_id() const noexcept { return txn_id_; }
  std::uint64_t page_version() const noexcept { return page_version_; }
  std::uint8_t poison() const noexcept { return poison_; }
  std::uint64_t mutations() const noexcept { return mutations_; }
  bool finished() const noexcept { return finished_; }
  const CommitSlot& committed() const noexcept { return *committed_; }
  const CancelTokenRef& cancel() const noexcept { return cancel_; }
  void set_cancel(CancelTokenRef token) noexcept { cancel_ = std::move(token); }
  const ReadBudgetRef& budget() const noexcept { return budget_; }
  ReadBudgetRef swap_budget(ReadBudgetRef budget) noexcept {
    return std::exchange(budget_, std::move(budget));
  }

  // ---- the rules every table operation follows ---------------------------
  // Poison first, then cancellation.
  Result<void, StorageError> entry_check() const;
  // Records a failure of a mutating step in `poison` (when healthy) and returns it.
  StorageError poison_with(StorageError error);
  // Counts a mutation; a cancellation seen now poisons and reports Interrupted.
  Result<void, StorageError> success_epilogue();
  // The epilogue that counts the mutation only when `counted`.
  Result<void, StorageError> finish_mutation(bool counted);

  // ---- pages ---------------------------------------------------------------
  PageMap& pages() noexcept { return pages_; }
  PageAllocator& allocator() noexcept { return alloc_; }
  TreePages tree_pages() noexcept { return TreePages{pages_, alloc_, page_version_}; }
  // A page of the last commit: bounds, pool (not inserted on a miss), identity.
  Result<SharedPage, StorageError> load_page(PageId id);
  // Makes a page present in the page map.
  Result<void, StorageError> ensure_page(PageId id);
  // ensure_page, then the page (one probe of the page map when present).
  Result<const PageBuf*, StorageError> node_page(PageId id);
  // node_page's body.
  Result<ConstPageSpan, StorageError> node(PageId id);
  // The leaf covering `key` (Brent's cycle guard, no visited set).
  Result<PageId, StorageError> find_leaf(PageId root, ByteView key);
  // The same leaf's page, with the separators above it in `bracket`.
  Result<const PageBuf*, StorageError> find_leaf_page(PageId root, ByteView key, KeyBracket& bracket);
  // The leaf covering `key` with the branches above it in `path`.
  Result<PageId, StorageError> descend_to_leaf(PageId root, ByteView key, TreePath& path);
  Result<LeafLocation, StorageError> locate(PageId root, ByteView key);
  // Whether the leaf the last delete of `s` used is still in this
  // transaction's page map and its keys span `key`.
  bool last_leaf_covers(const TreeState& s, ByteView key) const;

  // ---- trees ---------------------------------------------------------------
  TreeState& default_tree() noexcept { return default_state_; }
  TreeState* find_table_state(std::string_view name);
  const std::optional<TreeState>& directory() const noexcept { return directory_; }
  bool directory_dirty() const noexcept { return directory_dirty_; }

  // ---- named tables --------------------------------------------------------
  Result<void, StorageError> ensure_table(std::string_view name);
  Result<void, StorageError> open_table(std::string_view name) { return ensure_table(name); }
  // The entry check, then ensure_table: the named table's tree state, never
  // null (TableNotFound when there is no such table).
  Result<TreeState*, StorageError> checked_table_state(std::string_view name);
  Result<void, StorageError> create_table(std::string_view name);
  Result<void, StorageError> drop_table(std::string_view name);
  Result<void, StorageError> rename_table(std::string_view from, std::string_view to);
  Result<std::uint64_t, StorageError> clear_table(std::string_view name);
  Result<std::uint64_t, StorageError> table_entry_count(std::string_view name);
  Result<std::optional<std::pair<PageId, std::uint64_t>>, StorageError> table_root(std::string_view name);
  Result<void, StorageError> load_directory();
  Result<std::optional<std::pair<ValueType, std::vector<std::uint8_t>>>, StorageError> directory_lookup(
      std::string_view name);
  Result<void, StorageError> check_name_collision(std::string_view name,
                                                  std::optional<std::string_view> other);

  // ---- keys and values -----------------------------------------------------
  // Inserts or replaces; true for a new key.
  Result<bool, StorageError> insert(std::string_view name, ByteView key, ByteView value,
                                    bool invalidate = true);
  // `insert` of each pair of a batch in ascending key order, with one
  // descent per leaf the batch lands on (write_txn_batch.cpp): the same
  // tree contents and entry count as inserting the pairs one by one.
  // Returns the number of new keys. A failure past the limit checks
  // poisons the transaction.
  Result<std::uint64_t, StorageError> insert_sorted_batch(std::string_view name,
                                                          std::span<const std::pair<ByteView, ByteView>> pairs);
  // Inserts when no live entry holds the key; otherwise writes nothing and
  // returns the existing value in full.
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> insert_or_get(std::string_view name,
                                                                               ByteView key, ByteView value);
  // True when the key held a live entry and was removed.
  Result<bool, StorageError> delete_key(std::string_view name, ByteView key);
  // The value as this transaction sees it, or none.
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> get(std::string_view name, ByteView key);
  // Lookups of many keys of one named table, found once: the root of its
  // tree as this transaction sees it now (valid until the transaction next
  // writes), and the value under a key of that tree into a buffer reused
  // across calls (false when absent). Each lookup tests the transaction as
  // `get` does.
  Result<PageId, StorageError> lookup_root(std::string_view name);
  Result<bool, StorageError> lookup_into(PageId root, ByteView key, std::vector<std::uint8_t>& out);
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> materialize_leaf_value(
      std::optional<FoundValue> value);

  // The pieces of a row update: no location when the append fast path takes the key.
  Result<std::optional<LeafLocation>, StorageError> locate_unless_append(TreeState& state, ByteView key,
                                                                         std::size_t value_len);
  Result<std::optional<FoundValue>, StorageError> leaf_lookup(TreeState& state, LeafLocation* location,
                                                              ByteView key);
  Result<bool, StorageError> stage_value(std::string_view name, ByteView key, ByteView value,
                                         std::optional<LeafLocation> location);
  Result<StagedValue, StorageError> stage_overflow_chain(ByteView value);
  Result<PutOutcome, StorageError> stage_inline_value(TreeState& state, ByteView key, ValueType type,
                                                      ByteView bytes, std::optional<LeafLocation> location);
  Result<bool, StorageError> put_in_tree(TreeState& state, ByteView key, ByteView value);
  Result<void, StorageError> free_overflow_chain(PageId head);
  Result<std::vector<std::uint8_t>, StorageError> read_overflow(PageId head, std::uint32_t length);

  // ---- row writes (write_txn_rows.cpp, write_rows.hpp) -----------------------
  // Inserts only when no live entry holds the key (a tombstone is replaced
  // and counts as an insertion); false, with nothing written or left
  // allocated, when a live entry holds it.
  Result<bool, StorageError> insert_row(std::string_view name, ByteView key, ByteView value);
  // Insert-or-update of one key in one descent: an absent key gets
  // `proposed`; a present key's current value is handed to
  // `build(current, out)`, which answers Result<bool, E>: true with the new
  // value in `out` (written in place of the old one), false to leave the
  // row as it is. `current` is the caller's reusable buffer. The builder
  // must not use the transaction.
  template <class E, class Builder>
  Result<UpsertOutcome, E> upsert(std::string_view name, ByteView key, ByteView proposed,
                                  std::vector<std::uint8_t>& current, std::vector<std::uint8_t>& out,
                                  Builder&& build);
  // Point update of an existing key: `build(current, out)` answers
  // Result<void, E> with the new value in `out`. False when the key is absent.
  template <class E, class Builder>
  Result<bool, E> update_put_by_key(std::string_view name, ByteView key, std::vector<std::uint8_t>& current,
                                    std::vector<std::uint8_t>& out, Builder&& build);
  // Replaces the values of existing keys, given in ascending key order, in
  // one left-to-right pass; pairs whose key is absent write nothing.
  // Returns the number of pairs given.
  Result<std::uint64_t, StorageError> replace_batch(std::string_view name,
                                                    std::span<const std::pair<ByteView, ByteView>> pairs);

  // ---- in-place rewrite of a key range (write_rewrite.hpp) -------------------
  // What the cell step of a rewrite answers for one cell.
  enum class CellRewrite : std::uint8_t { Leave = 0, Patched = 1, Stop = 2 };
  // Walks the table's live cells from `start` in key order, handing
  // `step(key, value)` a writable copy of each value (an overflow value
  // read whole). The step answers Result<CellRewrite, E>; it may change the
  // value bytes but never their length, and must not use the transaction.
  // A Patched inline value is written over the cell's value bytes in its
  // leaf, which is made writable (copy-on-write) on its first patch, so a
  // leaf without a patched cell is neither copied nor dirtied; a Patched
  // overflow value is stored as a new chain of the same length (the old
  // one freed) and the leaf's reference to it rewritten.
  // Stops on Stop or at the end of the table; returns the cells patched.
  // A failure of the walk or of the step poisons the transaction: cells
  // already patched stay patched until the caller rolls back.
  template <class E, class Step>
  Result<std::uint64_t, E> rewrite_in_place(std::string_view name, ByteView start, Step&& step);
  // The same walk without a copy per cell: `decide(key, value)` (answering
  // Result<CellRewrite, E>) reads the value where it lies (an overflow value
  // read whole), the views valid during the call only; on Patched the leaf
  // is made writable and `write(bytes)` (which cannot fail) is handed the
  // value's bytes, equal to those `decide` read, to change without changing
  // their length. An overflow value is then stored as rewrite_in_place does.
  template <class E, class Decide, class Write>
  Result<std::uint64_t, E> patch_in_place(std::string_view name, ByteView start, Decide&& decide, Write&& write);
  // patch_in_place, then the rows the steps queued in `queued` (ascending
  // keys, values whose length changed) applied with replace_batch; returns
  // the cells patched plus the pairs the batch was given.
  template <class E, class Decide, class Write>
  Result<std::uint64_t, E> rewrite_in_place_compiled(
      std::string_view name, ByteView start, std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& queued,
      Decide&& decide, Write&& write);

  // ---- removal of a key range (write_range_delete.hpp) -----------------------
  // What the key step of a range removal answers for one live key.
  enum class RangeCell : std::uint8_t { Keep = 0, Remove = 1, Stop = 2 };
  // Removes the live entries from `start` on whose key `classify(key)`
  // (answering Result<RangeCell, E>) marks Remove, leaf by leaf, until Stop
  // or the end of the table; returns the entries removed. A leaf losing
  // every cell is unlinked and freed without being copied; a leaf losing
  // some is made writable once and edited once. Overflow chains of removed
  // values are freed. The step must not use the transaction.
  template <class E, class Classify>
  Result<std::uint64_t, E> delete_range(std::string_view name, ByteView start, Classify&& classify);

  // ---- the present-key memo ------------------------------------------------
  // Per tree, the last key a lookup found present. Any write into a tree,
  // dropping, clearing or renaming it, forgets its entry; a savepoint
  // rollback forgets all.
  bool key_known_present(std::string_view tree, ByteView key) const;
  void remember_present_key(std::string_view tree, ByteView key);
  void forget_present_key(std::string_view tree) {
    if (present_keys_.empty()) return;
    if (auto it = present_keys_.find(tree); it != present_keys_.end()) present_keys_.erase(it);
  }

  // ---- the extension slot (storage/txn/txn_extension.hpp) -------------------
  // The state a layer above keeps for this transaction, or null.
  TxnExtension* extension() noexcept { return extension_.get(); }
  const TxnExtension* extension() const noexcept { return extension_.get(); }
  // Fills the slot, replacing what it held.
  TxnExtension& attach_extension(std::unique_ptr<TxnExtension> extension) noexcept {
    extension_ = std::move(extension);
    return *extension_;
  }

  // ---- scans (storage/txn/write_scan.hpp) -----------------------------------
  // Visits every entry with a key >= `start` in key order, as this
  // transaction sees it, until the visitor stops; the visitor answers
  // ScanStep or Result<ScanStep, E>. The token is read before every entry,
  // or once per leaf (ScanPoll::PerLeaf). The walk holds only the pages
  // under its cursor (a committed leaf it has passed is let go of), so a
  // walk of a table larger than memory runs in bounded memory.
  template <class E = StorageError, ScanPoll Poll = ScanPoll::PerEntry, class Visitor>
  Result<void, E> for_each_from(std::string_view name, ByteView start, Visitor&& visitor);
  // The same in descending key order, from the last entry or the last at or
  // below a key (BackwardStart) to the first entry of the table.
  template <class E = StorageError, ScanPoll Poll = ScanPoll::PerEntry, class Visitor>
  Result<void, E> for_each_back(std::string_view name, const BackwardStart& start, Visitor&& visitor);
  // Loads the whole tree into the page map, then visits every entry; the
  // visitor answers nothing or Result<void, E> and cannot stop the scan.
  template <class E = StorageError, class Visitor>
  Result<void, E> for_each_preloaded(std::string_view name, Visitor&& visitor);

  // ---- whole structures ----------------------------------------------------
  Result<void, StorageError> free_tree(PageId root);
  Result<void, StorageError> free_page_chain(PageId head);
  Result<void, StorageError> collect_subtree_pages(PageId root);

  // ---- savepoints ------------------------------------------------------------
  Result<Savepoint, StorageError> savepoint();
  Result<void, StorageError> rollback_to_savepoint(Savepoint savepoint);
  void forget_name(std::string_view name) { name_cache_.erase(std::string(name)); }

  // ---- single-caller operations --------------------------------------------
  Result<void, StorageError> refresh_tables(std::span<const std::string_view> names);
  Result<void, StorageError> store_node_id(std::span<const std::uint8_t, 8> value);

  // ---- the end -------------------------------------------------------------
  // Writes the changed table records into the directory, hands everything to
  // the manager's commit and ends the transaction (in every case). Returns
  // the new commit generation.
  Result<std::uint64_t, StorageError> commit();
  Result<bool, StorageError> tables_fit_slot();

 private:
  // Runs `scan(source, root, cancel, budget, tally)`, a cursor scan of the
  // named table over a WriteCursorSource, after the entry check.
  template <class E, class Scan>
  Result<void, E> cursor_walk(std::string_view name, Scan&& scan);
  friend class TxnManager;
  friend class CommitRun;
  friend class WriteTxnPageSource;
  friend class WriteCursorSource;
  // Keeps absent_table_ (drop_if_present.hpp).
  friend Result<bool, StorageError> drop_table_if_present(WriteTxn& txn, std::string_view name);

  WriteTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const CommitSlot> committed,
           std::shared_ptr<SharedTableCache> shared_tables, FreeList free_list, PageMap pages,
           std::uint64_t txn_id);

  Result<void, StorageError> poison_error() const;
  Result<void, StorageError> test_cancel() const;
  void release() noexcept;
  // The start of every write into the named tree `name`: forgets the cached
  // name look-up (unless `forget_cached_name` is false) and the tree's
  // present-key memo, opens the tree, and returns its state.
  Result<TreeState*, StorageError> begin_tree_write(std::string_view name, bool forget_cached_name = true);
  // The directory's state once loaded.
  TreeState& directory_state();
  // A new empty leaf under a fresh id (tables and the directory root).
  Result<PageId, StorageError> new_empty_leaf();
  // The pages of one overflow chain, validated, without freeing them.
  Result<std::vector<PageId>, StorageError> walk_chain(PageId head, bool check_cancel);
  // The directory's record of table `name` as the table opens from it
  // (before the commit slot's entry): TableNotFound when the directory has
  // none, DatabaseCorrupted when the value is not a table record.
  Result<TableEntry, StorageError> directory_record(std::string_view name);
  // Writes one (name, record) into the table directory.
  Result<void, StorageError> write_directory_record(std::string_view name, ByteView record);
  Result<PageId, StorageError> commit_directory(std::unordered_set<std::uint32_t>& changed_hashes);

  // The allocator first, as the commit takes it over.
  PageAllocator alloc_;
  std::unique_ptr<TxnExtension> extension_;
  TreeState default_state_;
  std::optional<TreeState> directory_;
  // Null once the transaction has ended (committed, failed or dropped).
  std::shared_ptr<TxnManager> manager_;
  std::shared_ptr<const CommitSlot> committed_;
  // The directory resolutions of committed_'s directory root, shared with
  // the readers of that commit: while the transaction has not changed the
  // directory (directory_dirty_ false), a name found there opens without a
  // directory descent.
  std::shared_ptr<SharedTableCache> shared_tables_;
  PageMap pages_;
  NameMap<TreeState> tables_;
  NameMap<OpenedAt> opened_at_;
  NameMap<std::vector<std::uint8_t>> name_cache_;
  std::uint64_t txn_id_;
  std::uint64_t page_version_;
  CancelTokenRef cancel_;
  ReadBudgetRef budget_;
  std::uint64_t mutations_ = 0;
  bool finished_ = false;
  bool directory_dirty_ = false;
  bool rewrite_flag_ = false;
  std::uint8_t poison_ = kHealthy;
  TreePath scratch_path_;
  NameMap<std::vector<std::uint8_t>> present_keys_;
  // The leaves the cursor scans and the key-range walks loaded ahead.
  WalksAhead walks_ahead_;
  // The last name drop_table_if_present found absent from the committed
  // directory. Read and written only while directory_dirty_ is false, when
  // the transaction's directory is the one it began from.
  std::optional<std::string> absent_table_;

  // The probe of an upsert or point update: the location (none when the
  // append fast path takes the key) and the live value found there.
  struct RowProbe {
    std::optional<LeafLocation> location;
    std::optional<FoundValue> found;
  };
  Result<RowProbe, StorageError> probe_row(std::string_view name, ByteView key, std::size_t value_len);
  // The current value of a probed key into `out` (inline: charged and
  // copied; overflow: read whole).
  Result<void, StorageError> read_current(const FoundValue& found, std::vector<std::uint8_t>& out);

  // One leaf of a rewrite: the leaf covering `seek` with its path, and the
  // key that leads to the next leaf (none after the right-most one). A
  // committed leaf the transaction did not hold yet is held here, outside
  // the page map, until a cell of it is patched: leaves the walk only
  // visits never grow the map.
  struct RewriteLeaf {
    PageId leaf = kNoPage;
    TreePath path;
    std::optional<std::vector<std::uint8_t>> next;
    SharedPage held;                // the committed leaf, when not in the page map
    const PageBuf* body = nullptr;  // the leaf's bytes (held, or in the page map)
    bool writable = false;
  };
  Result<RewriteLeaf, StorageError> rewrite_leaf_for(TreeState& state, ByteView seek);
  // Makes the leaf writable (copy-on-write; the tree's root and cached
  // positions follow a copy). A held committed leaf that was copied leaves
  // the page map and, while no reader is registered, the buffer pool: its
  // bytes stay in the file for any later reader, and memory holds one copy.
  Result<void, StorageError> make_leaf_writable(TreeState& state, RewriteLeaf& at);
  // Removes the cells of the leaf `at` flagged in `marks` (`marked` of
  // them): the whole leaf unlinked and freed when every cell goes and it is
  // not the root, else the leaf made writable and edited in place. Returns
  // the live entries removed; the overflow heads of removed values go to
  // `heads`.
  Result<std::uint64_t, StorageError> remove_marked_cells(TreeState& state, RewriteLeaf& at,
                                                          std::span<const std::uint8_t> marks, std::size_t marked,
                                                          std::vector<PageId>& heads);
  // Stores a patched overflow value of cell `index` as a new chain and frees
  // the old one.
  Result<void, StorageError> restage_overflow_cell(PageId leaf, std::size_t index, ByteView value,
                                                   PageId old_head);
};

}  // namespace viduvurar::storage

#include "storage/txn/write_range_delete.hpp"  // IWYU pragma: export
#include "storage/txn/write_rewrite.hpp"  // IWYU pragma: export
#include "storage/txn/write_rows.hpp"  // IWYU pragma: export
#include "storage/txn/write_scan.hpp"  // IWYU pragma: export
