// TxnManager: the in-memory owner of one open data file. It owns the page
// store, the page keys, the buffer pool, the committed state (the last
// commit slot, the reader registry, the free list, the pending-free index),
// the writer gate and the named-table collision index.
//
// Shared ownership: the factories return a shared_ptr, and every ReadTxn and
// WriteTxn holds one, taken once when it begins (page reads leave the count
// alone). The Database holds another. So a transaction that outlives
// its Database still has its file mapping, its file lock and its page keys;
// the keys are zeroed and the file closed (releasing the lock) only when the
// manager itself goes, after the last transaction has ended. Nothing zeroes
// the keys earlier: a transaction never reads or writes under wiped keys.
//
// Locks, each held alone and briefly: `state_mu_` (committed state, reader
// registry), the pool mutex (single cache calls), `scratch_mu_` (the
// commit's encryption buffer) and `collision_mu_` (building the collision
// index, which takes the others inside). No lock is held during file I/O
// except the scratch mutex around the page flush.
//
// The writer gate is a test-and-set flag: a second writer (or a backup,
// compaction or integrity check while a writer runs) fails at once with
// WriteTransactionActive instead of waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/buffer/allocator.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/crypto/aes_ctr.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/error.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/page_io.hpp"
#include "storage/txn/integrity_finding.hpp"
#include "storage/txn/merkle_branch_cache.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::storage {

class ReadTxn;
class WriteTxn;
struct CommittedPendingFree;

enum class SyncMode : std::uint8_t { Full = 0, Normal = 1, Off = 2 };

using KeyCheck = std::array<std::uint8_t, kKeyCheckSize>;

class TxnManager : public std::enable_shared_from_this<TxnManager> {
 public:
  TxnManager(const TxnManager&) = delete;
  TxnManager& operator=(const TxnManager&) = delete;
  // Zeroes the key material and closes the page store (the data file and
  // its lock). Runs once nothing holds the manager.
  ~TxnManager();

  // Opens an existing data file: validates the header, chooses the commit
  // slot, refuses a downgrade to unauthenticated slots, recovers a commit
  // that was in flight, latches the authenticated-slot policy. The caller
  // has locked and mapped the file; `io` is dropped on failure.
  static Result<std::shared_ptr<TxnManager>, StorageError> open_file(
      std::unique_ptr<PageIo> io, const SecretKey32& dek, const SecretKey32& mac_key,
      std::uint32_t mac_domain, std::uint64_t cache_size, SyncMode sync_mode,
      bool key_file_requires_authenticated);

  // Lays down a new data file holding one commit (transaction 1, an empty
  // default tree whose root leaf is page 0) over an empty page store.
  static Result<std::shared_ptr<TxnManager>, StorageError> create_file(
      std::unique_ptr<PageIo> io, const SecretKey32& dek, const SecretKey32& mac_key,
      std::uint32_t mac_domain, std::uint64_t file_id, const KeyCheck& key_check, std::uint64_t cache_size,
      SyncMode sync_mode);

  // A snapshot of the last commit; never fails.
  ReadTxn begin_read();
  // The single write transaction: WriteTransactionActive when the gate is
  // taken, ReopenRequired after a commit of unknown durability,
  // TxnIdExhausted when the id space is used up.
  Result<WriteTxn, StorageError> begin_write();
  // The same writer built in its own allocation, for owners that keep it
  // behind a pointer: the transaction is never moved on its way there.
  Result<std::unique_ptr<WriteTxn>, StorageError> begin_write_boxed();
  // A conditional writer: no transaction when a commit happened since the
  // caller observed `expected_generation`.
  Result<std::optional<WriteTxn>, StorageError> begin_write_if(std::uint64_t expected_generation);

  // A copy of the last commit slot.
  CommitSlot committed_state() const;
  std::shared_ptr<const CommitSlot> committed_slot() const;

  // The page through the buffer pool, loaded from the file on a miss and
  // cached. Checks neither bounds nor identity; callers do.
  Result<SharedPage, StorageError> fetch_page(PageId page);
  // A page read from the file (authenticated, decrypted, checked) and
  // entered into the buffer pool; the pool is not consulted first. Another
  // thread's copy inserted meanwhile stays cached, this one is returned.
  Result<SharedPage, StorageError> load_page_from_file(PageId page);

  // Every named table of the last commit's directory (builds the collision
  // index on the way when it is not built yet).
  Result<std::vector<NamedTableInfo>, StorageError> list_named_tables();

  // NamedTableHashCollision when another committed directory name shares
  // the name's hash; builds the collision index on first use.
  Result<void, StorageError> find_name_collision(std::string_view name, const CancelTokenRef& cancel);

  // Walks the committed table directory from `catalog_root`, verifying each
  // page read from the file, adds its pages to `pages` and returns the roots
  // of the tables it lists, leaving out those the commit slot's entries
  // locate (their records may name a stale root).
  Result<std::vector<PageId>, StorageError> collect_catalog_roots(PageId catalog_root,
                                                                  std::unordered_set<PageId>& pages);

  Result<bool, StorageError> latch_slot_policy();
  Result<void, StorageError> confirm_authenticated_slots();

  // A compacted copy of the last commit into `destination` (dense page ids,
  // fresh IVs, recomputed digests). Holds the writer gate throughout.
  Result<void, StorageError> compact_into(PageIo& destination);
  // A verified page-for-page copy of the last commit into `destination`.
  Result<void, StorageError> backup_into(PageIo& destination);
  // Checks the whole file against itself: header, both commit slots and
  // everything each usable slot reaches, read straight from the file. Holds
  // the writer gate throughout (see integrity.cpp).
  Result<IntegrityReport, StorageError> integrity_check(const CancelTokenRef& cancel = nullptr);

  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  std::uint64_t manager_id() const noexcept { return manager_id_; }
  std::atomic<std::uint64_t>& entries_read() noexcept { return entries_read_; }
  std::uint64_t next_txn_id() const noexcept { return next_txn_id_.load(std::memory_order_acquire); }
  bool durability_unknown() const noexcept { return durability_unknown_.load(std::memory_order_acquire); }
  bool require_authenticated_slots() const noexcept { return require_authenticated_.load(); }
  bool writer_active() const noexcept { return writer_active_.load(std::memory_order_acquire); }
  SyncMode sync_mode() const noexcept { return sync_mode_; }
  bool secure_delete() const noexcept { return secure_delete_; }
  void set_secure_delete(bool on) noexcept { secure_delete_ = on; }
  std::uint32_t mac_domain() const noexcept { return mac_domain_; }
  unsigned active_slot() const;
  std::uint8_t header_flags() const;
  // Snapshot ids of the live read transactions with their counts.
  std::map<std::uint64_t, std::uint64_t> readers() const;

  PageIo& io() noexcept { return *io_; }
  BufferPool& pool() noexcept { return pool_; }
  PageKeys page_keys() const noexcept { return PageKeys{dek_, page_mac_, &page_aes_}; }
  const SecretKey32& dek() const noexcept { return dek_; }
  const SecretKey32& mac_key() const noexcept { return mac_key_; }

  // Takes the writer gate for a copy of the committed state; false when taken.
  bool try_take_writer_gate() noexcept;
  void release_writer_gate() noexcept { writer_active_.store(false, std::memory_order_release); }

  // Reserves a fresh transaction id (savepoints); TxnIdExhausted past 2^63 - 1.
  Result<std::uint64_t, StorageError> reserve_txn_id();

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  friend class CommitRun;

  struct State {
    std::shared_ptr<const CommitSlot> committed;
    std::shared_ptr<SharedTableCache> shared_tables;
    unsigned active_slot = 0;
    std::uint64_t file_len = 0;
    std::map<std::uint64_t, std::uint64_t> readers;
    FreeList free_list;
    std::unique_ptr<CommittedPendingFree> pending_free;
    std::uint64_t scrub_waiting = 0;
    std::uint64_t scrub_ready = 0;
    std::optional<PageMap> spare_pages;
    std::uint8_t header_flags = 0;
  };

  TxnManager(std::unique_ptr<PageIo> io, const SecretKey32& dek, const SecretKey32& mac_key,
             std::uint32_t mac_domain, std::uint64_t cache_size, SyncMode sync_mode);

  // What a new writer starts from, taken with the writer gate held.
  struct WriterStart {
    std::shared_ptr<const CommitSlot> committed;
    // The directory resolutions of that commit's directory root.
    std::shared_ptr<SharedTableCache> shared_tables;
    FreeList free_list;
    PageMap pages;
    std::uint64_t txn_id = 0;
  };
  // Takes the gate and the start of a writer; none (gate released) when a
  // conditional writer finds a newer generation than `expected`.
  Result<std::optional<WriterStart>, StorageError> start_writer(bool conditional, std::uint64_t expected);
  Result<std::optional<WriteTxn>, StorageError> begin_write_impl(bool conditional, std::uint64_t expected);
  void release_reader(std::uint64_t snapshot_txn);
  // Overwrites the key material with zeros; only the destructor calls it,
  // since any live transaction may still read or write pages under the keys.
  void zeroize_keys() noexcept;
  Result<void, StorageError> build_collision_index(const CancelTokenRef& cancel);
  // The manager's commit of a write transaction (see commit.cpp), and its
  // steps in order. A step that fails ends the commit with its error; the
  // committed state changes only in publish_commit.
  Result<std::uint64_t, StorageError> commit(WriteTxn& txn, PageId directory_root,
                                             const std::unordered_set<std::uint32_t>& changed_hashes);
  struct WriteItem {
    std::uint64_t offset;
    PageId page;
  };
  struct CommitRun;
  bool nothing_to_commit(const WriteTxn& txn, PageId directory_root) const;
  void take_commit_snapshot(CommitRun& run);
  Result<void, StorageError> mark_commit_in_flight(const CommitRun& run);
  void build_write_list(CommitRun& run);
  Result<void, StorageError> compute_page_digests(CommitRun& run);
  void store_checksums(CommitRun& run);
  // Keeps committed_digests_ in step with what publish_commit makes committed.
  void remember_digests(const CommitRun& run);
  Result<void, StorageError> grow_for_writes(CommitRun& run);
  Result<void, StorageError> flush_frames(CommitRun& run);
  Result<void, StorageError> scrub_released_pages(CommitRun& run);
  Result<CommitSlot, StorageError> assemble_commit_slot(CommitRun& run,
                                                        const std::unordered_set<std::uint32_t>& changed_hashes);
  Result<void, StorageError> write_commit_slot(CommitRun& run, CommitSlot& slot);
  std::uint64_t publish_commit(CommitRun& run, CommitSlot slot);

  SecretKey32 dek_;
  SecretKey32 mac_key_;
  PageMacState page_mac_;
  // The start of every commit slot's tag (keyed once per open file).
  SlotMacState slot_mac_;
  // AES contexts keyed with dek_ for page loads, freed with the keys.
  Aes256CtrContexts page_aes_{dek_};
  std::uint32_t mac_domain_;
  std::unique_ptr<PageIo> io_;
  std::uint64_t manager_id_;
  BufferPool pool_;
  std::atomic<std::uint64_t> next_txn_id_{1};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> entries_read_{0};

  std::mutex collision_mu_;
  std::atomic<bool> collision_built_{false};
  CollisionIndex collision_index_;

  mutable std::mutex state_mu_;
  State state_;

  std::mutex scratch_mu_;
  std::vector<std::uint8_t> scratch_;
  // The commit's sealer, keyed once for the life of the manager (its AES key
  // schedule is wiped when the manager goes); used under scratch_mu_.
  PageSealer sealer_;

  // The stored digest of committed tree pages (Branch, Leaf, Overflow), by
  // page id, as the last commit that wrote each page left it; filled by
  // commits and by look-ups of older pages, entries of freed pages dropped.
  // Lets a commit digest a changed branch without fetching its unchanged
  // children. Touched only by the committing writer (under the writer gate).
  OpenMap<PageId, std::array<std::uint8_t, kMerkleRootSize>> committed_digests_;
  // The children's digests of committed branches (merkle_branch_cache.hpp),
  // kept in step with committed_digests_.
  BranchDigestCache branch_digests_;

  std::atomic<bool> writer_active_{false};
  std::atomic<bool> durability_unknown_{false};
  std::atomic<bool> require_authenticated_{false};
  bool secure_delete_ = false;
  SyncMode sync_mode_;
};

}  // namespace viduvurar::storage
