// Database: the open storage engine of one data file (or of one in-memory
// database), shared by counted references between everything that works on
// it. It owns the transaction manager and the audit log, holds the key-file
// state and the key stores, begins every read snapshot and write transaction
// under the cancellation token in force, and runs the maintenance
// operations (backup, compaction, passphrase change and verification, key
// backup export).
//
// Made by open_database, create_database and create_in_memory (open.hpp).
// The transaction manager is shared with the transactions: one that
// outlives the Database keeps the data file open, locked and readable under
// its keys until it ends (see manager.hpp).
//
// Locks, each taken alone unless said otherwise: the key-file mutex (never
// with the audit mutex), the audit mutex (inside GuardedAuditLog), the
// region-store mutex and the atom-store mutex (the backup holds its backup
// mutex and takes the region-store mutex, then the atom-store mutex, while it
// copies the stores), the region-use and atom-use mutexes, the two listener
// mutexes and the token mutex. Listeners are called with none of them held.
//
// For the memory store it also keeps two byte locks and a counter, shared by
// every memory engine over the database: the memory-operation lock (taken
// first; backup and compaction hold it for their whole run), the memory
// write lock (taken after it when both are held), and `sealed_epoch`, the
// count of changes to sealed content, raised before and after every
// destruction of atom keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/audit/guarded_audit_log.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/db/atom_store.hpp"
#include "storage/db/byte_lock.hpp"
#include "storage/db/listeners.hpp"
#include "storage/db/region_store.hpp"
#include "storage/error.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

class Database;

// A map from text keys to shared objects, handed to every SQL connection of
// one database; its contents belong to those connections.
class SharedRegistry {
 public:
  std::shared_ptr<void> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }
  void put(const std::string& key, std::shared_ptr<void> value) {
    std::lock_guard lock(mu_);
    items_[key] = std::move(value);
  }
  // The object under `key`, made by `make` when there is none yet.
  template <class F>
  std::shared_ptr<void> get_or_insert(const std::string& key, F&& make) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = items_.try_emplace(key);
    if (inserted) it->second = make();
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<void>> items_;
};

// A registered use of a region: while one is held the region cannot be forgotten.
class RegionUseGuard {
 public:
  RegionUseGuard(std::shared_ptr<Database> database, std::uint64_t region_id)
      : database_(std::move(database)), region_id_(region_id) {}
  RegionUseGuard(RegionUseGuard&& o) noexcept = default;
  RegionUseGuard& operator=(RegionUseGuard&&) = delete;
  RegionUseGuard(const RegionUseGuard&) = delete;
  ~RegionUseGuard();

  std::uint64_t region_id() const noexcept { return region_id_; }

 private:
  std::shared_ptr<Database> database_;
  std::uint64_t region_id_;
};

// Registered uses of atoms: while one is held none of them can be erased.
class AtomUseGuard {
 public:
  AtomUseGuard(std::shared_ptr<Database> database, std::vector<std::uint64_t> atom_ids)
      : database_(std::move(database)), atom_ids_(std::move(atom_ids)) {}
  AtomUseGuard(AtomUseGuard&& o) noexcept = default;
  AtomUseGuard& operator=(AtomUseGuard&&) = delete;
  AtomUseGuard(const AtomUseGuard&) = delete;
  ~AtomUseGuard();

  const std::vector<std::uint64_t>& atom_ids() const noexcept { return atom_ids_; }

 private:
  std::shared_ptr<Database> database_;
  std::vector<std::uint64_t> atom_ids_;
};

// One row of the memory store's maintenance pass over atom keys.
struct AtomMaintenanceRow {
  std::uint64_t atom_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t expected_generation = 0;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Appends "Database closed" (failures ignored), lets go of the transaction
  // manager, zeroes the database's own key copies and closes the audit log.
  // The manager goes with the last transaction still holding it (at once
  // when there is none): only then are its keys zeroed and the data file
  // closed, which releases the file lock.
  ~Database();

  // ---- identity ------------------------------------------------------------
  // The data file path; empty for an in-memory database.
  const std::filesystem::path& path() const noexcept { return path_; }
  // The key file path; empty for an in-memory database.
  const std::filesystem::path& key_file_path() const noexcept { return key_file_path_; }
  bool in_memory() const noexcept { return path_.empty(); }
  std::uint64_t file_id() const noexcept { return file_id_; }
  // Whether per-region keys were chosen when the database was created.
  bool region_keys_enabled() const noexcept { return region_keys_.has_value(); }
  TxnManager& txn_manager() noexcept { return *manager_; }
  const std::shared_ptr<SharedRegistry>& shared_registry() const noexcept { return registry_; }

  // ---- transactions ----------------------------------------------------------
  // A snapshot of the last commit carrying current_cancel_token(); never fails.
  ReadTxn begin_read();
  // The one write transaction (WriteTransactionActive, ReopenRequired,
  // TxnIdExhausted), carrying current_cancel_token().
  Result<WriteTxn, StorageError> begin_write();
  // The same writer in its own allocation (see TxnManager::begin_write_boxed).
  Result<std::unique_ptr<WriteTxn>, StorageError> begin_write_boxed();
  // The innermost token scoped on the calling thread for this database, else
  // the database-wide token, else none.
  CancelTokenRef current_cancel_token() const;
  // Replaces the database-wide token; none clears it.
  void set_cancel_token(CancelTokenRef token);

  // The names of the named tables of the last commit, in listing order.
  Result<std::vector<std::string>, StorageError> named_table_names();
  // The same list, under the name the storage foundations know it by.
  Result<std::vector<std::string>, StorageError> table_names() { return named_table_names(); }

  // ---- atom keys -----------------------------------------------------------
  // A new Live key for the atom (the store is created on first use).
  Result<SlotGeneration, StorageError> write_atom_key(std::uint64_t atom_id, const WrappedKey& wrapped);
  Result<std::vector<SlotGeneration>, StorageError> write_atom_key_batch(std::span<const AtomKeyWrite> items);
  // Destroys a batch of keys. Refused with AtomInUse (nothing done, no
  // listener called) when a guard holds one of the atoms; otherwise the atom
  // listeners are told of every id of the batch whatever the outcome, and
  // what they return goes to `pending`.
  Result<std::vector<ErasureRecord>, StorageError> tombstone_atom_slots(PendingListenerResults& pending,
                                                                        std::span<const AtomBatchItem> items);
  // The single-key form; a slot Live for another atom is an error here.
  Result<void, StorageError> forget_atom_key(PendingListenerResults& pending, std::uint32_t slot,
                                             std::uint64_t atom_id, std::uint64_t expected_generation);
  // One record per slot in request order, or the first failure.
  Result<std::vector<SlotRecord>, StorageError> read_atom_slots(std::span<const std::uint32_t> slots);
  // One result per slot; only failures of the whole read fail the call.
  Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> atom_store_read(
      std::span<const std::uint32_t> slots);
  // Per row, whether the slot's key is Live, owned by the atom and at the
  // expected generation; the first unreadable slot ends the pass.
  Result<std::vector<bool>, StorageError> atom_maintenance_check(std::span<const AtomMaintenanceRow> rows);
  Result<std::vector<LiveAtomSlot>, StorageError> live_atom_slots();
  Result<void, StorageError> reconcile_atom_tombstones();
  AtomUseGuard acquire_atom_uses(std::vector<std::uint64_t> atom_ids);
  Result<void, StorageError> check_atoms_not_in_use(std::span<const std::uint64_t> atom_ids) const;
  // The atom ids a use is registered for now, ascending.
  std::vector<std::uint64_t> atom_uses_snapshot() const;
  void add_atom_listener(std::weak_ptr<AtomListener> listener);
  // Calls every live atom listener with the ids; their results, concatenated.
  std::vector<ListenerResult> notify_atom_listeners(std::span<const std::uint64_t> atom_ids);

  // ---- region keys ---------------------------------------------------------
  // A new region content key (wrapped under the region wrap key) in the
  // region key store, created on first use: (slot, generation).
  Result<std::pair<std::uint32_t, std::uint64_t>, StorageError> create_region_key(std::uint64_t region_id,
                                                                                  const WrappedKey& wrapped);
  // Destroys the region's key. RegionInUse (nothing done, no listener
  // called) while a use is registered; otherwise the region listeners are
  // told whatever the outcome, and what they return goes to `pending`.
  Result<void, StorageError> forget_region_key(PendingListenerResults& pending, std::uint32_t slot,
                                               std::uint64_t region_id, std::uint64_t generation);
  Result<SlotRecord, StorageError> read_region_slot(std::uint32_t slot);
  Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> region_slot_inventory(
      std::span<const std::uint32_t> slots);
  Result<std::vector<LiveRegionSlot>, StorageError> live_region_slots();
  // A region content key wrapped under the region wrap key, and back.
  Result<WrappedKey, StorageError> wrap_region_key(const SecretKey32& content_key) const;
  Result<SecretKey32, StorageError> unwrap_region_key(const WrappedKey& wrapped) const;
  bool region_in_use(std::uint64_t region_id) const;
  RegionUseGuard acquire_region_use(std::uint64_t region_id);
  void release_region_use(std::uint64_t region_id);
  void add_region_listener(std::weak_ptr<RegionListener> listener);
  std::vector<ListenerResult> notify_region_listeners(std::uint64_t region_id);
  // The entries of the atom (else region) listener list, dead ones included
  // until the next registration or notification prunes them.
  std::size_t listener_entries(bool atoms);

  // ---- memory-store state ------------------------------------------------
  // Held by every memory-store operation while it validates its region, and
  // for their whole run by sealed operations, key erasure and the open-time
  // recoveries; backup and compact hold it too.
  ByteLock& memory_operation_lock() noexcept { return memory_operation_lock_; }
  // One writer of atoms, edges or keys at a time, from before its BEGIN
  // until its clean-up is done; never taken before the operation lock.
  ByteLock& memory_write_lock() noexcept { return memory_write_lock_; }
  // The sealed-content change counter.
  std::atomic<std::uint64_t>& sealed_epoch() noexcept { return sealed_epoch_; }
  // Whether the key store file exists: stat succeeds (true), reports that
  // nothing is there (false), or fails otherwise (Io, which callers must not
  // read as a missing store). RegionKeysRequireFile for an in-memory database.
  Result<bool, StorageError> region_store_exists() const;
  Result<bool, StorageError> atom_store_exists() const;

  // ---- maintenance ---------------------------------------------------------
  // A complete copy (data file, key file, key stores) at `destination`,
  // which must not exist nor have side files; audit event "Backup created".
  Result<void, StorageError> backup(const std::filesystem::path& destination);
  // The same with only the live pages, renumbered; "Compaction performed".
  Result<void, StorageError> compact(const std::filesystem::path& destination);
  // Re-wraps the root key under the new passphrase and rewrites the key file.
  Result<void, StorageError> change_passphrase(Passphrase old_passphrase, Passphrase new_passphrase);
  // Whether the passphrase unlocks the key file; nothing is written.
  Result<bool, StorageError> verify_passphrase(Passphrase passphrase);
  // Writes a key backup of the root key under `backup_passphrase`.
  Result<void, StorageError> export_key_backup(Passphrase passphrase, Passphrase backup_passphrase,
                                               const std::filesystem::path& destination);
  // The key file for the shell's format-policy upgrade (the validated read),
  // and the upgraded one written back (the cached copy follows it).
  Result<KeyFile, StorageError> read_key_file_for_upgrade();
  Result<void, StorageError> write_upgraded_key_file(const KeyFile& key_file);

  // The one-way move of the file to the authenticated format, under the
  // maintenance lock and (file databases) the key-file lock: every named
  // table's directory entry is written again and a second, empty commit
  // follows, so that both commit slots hold the authenticated form; the
  // audit log is upgraded to its second version; then, with the writer gate
  // held, both slots are verified (DatabaseCorrupted otherwise), the key
  // file is given the policy flags it lacks (data-MAC scheme, and the
  // authenticated audit header when there is a log) and the header's flag
  // for authenticated slots is latched. WriteTransactionActive while a
  // writer runs. Work finished before a failing step stays.
  struct FormatUpgrade {
    std::size_t tables_refreshed = 0;
    bool slots_sealed = false;    // the header demands authenticated slots
    bool audit_upgraded = false;  // the log moved to its second version now
  };
  Result<FormatUpgrade, StorageError> upgrade_format();

  // The label ("data file", "key file", "audit log", ...) of this
  // database's own file that has this device and inode, or none (always
  // none in memory).
  std::optional<std::string_view> own_file_label(std::uint64_t device, std::uint64_t inode) const;

  // The whole-file integrity check under the token in force; findings are
  // part of the report. Unless `quiet`, "Integrity check performed" is
  // appended with the number of findings; a failed append discards the
  // report (AuditFailureAfterOperation "integrity check").
  Result<IntegrityReport, StorageError> integrity_check(bool quiet = false);

  // ---- audit ---------------------------------------------------------------
  bool audit_enabled() const { return audit_.enabled(); }
  // Every generation of the audit history, verified.
  Result<std::vector<AuditGenerationReport>, StorageError> verify_audit_log() const;
  // The live segment alone, under the audit mutex; Io "audit logging is not
  // enabled" without a log.
  Result<SegmentVerification, StorageError> verify_live_audit_segment() const { return audit_.verify_live(); }
  // The audit key, the open-time shortfall and every generation opened
  // for reading, taken together under the audit mutex; none without a log.
  Result<std::optional<AuditListingStart>, StorageError> audit_listing_start() const {
    return audit_.listing_start(path_);
  }
  // The audit writer's declared-count shortfall, or none without a log.
  std::optional<std::uint64_t> audit_writer_counter() const { return audit_.declared_shortfall(); }

 private:
  friend class DatabaseFactory;
  friend class RegionUseGuard;
  friend class AtomUseGuard;

  // The validated key-file state: the cached key file as this database last
  // read or wrote it, and its data-MAC key.
  struct KeyFileState {
    std::mutex mu;
    SecretKey32 data_mac_key;
    KeyFile cached;
  };

  explicit Database(std::optional<AuditLog> log) : audit_(std::move(log)) {}

  // The validated read: a regular file of exactly 172 bytes, well formed and
  // byte for byte the cached key file; with its permission bits. Called with
  // the key-file mutex held.
  Result<std::pair<KeyFile, std::uint32_t>, StorageError> read_key_file_locked();
  // Replaces the key file and, once it is in place, the cached copy; the
  // directory-flush failure when the entry's durability is unknown.
  Result<std::optional<IoError>, StorageError> write_key_file_locked(const KeyFile& key_file);
  // This database's own files with their labels (data file, key file, key
  // stores, audit log, its rotation journal and upgrade image).
  std::vector<std::pair<std::string_view, std::filesystem::path>> own_files() const;
  // Refuses a key backup destination that is one of this database's own
  // files (data file, key file, key stores, audit files).
  Result<void, StorageError> refuse_own_file(const std::filesystem::path& destination) const;
  // Appends an event with a path detail (events 5 to 7).
  Result<void, StorageError> append_path_event(AuditEvent event, const std::filesystem::path& path);
  // The shared procedure of backup and compaction.
  Result<void, StorageError> copy_database(const std::filesystem::path& destination, bool compact);
  Result<void, StorageError> copy_key_stores(const std::filesystem::path& destination,
                                             std::vector<std::filesystem::path>& created);

  // The region key store, opened on first use under region_mu_.
  Result<RegionKeyStore*, StorageError> region_store_locked(bool create);
  // The atom key store, opened on first use under atom_mu_.
  Result<AtomKeyStore*, StorageError> atom_store_locked(bool create);
  const SecretKey32& store_mac_key() const { return region_keys_->store_mac_key; }
  std::filesystem::path region_store_path() const;
  std::filesystem::path atom_store_path() const;
  void release_atom_uses(std::span<const std::uint64_t> atom_ids);

  GuardedAuditLog audit_;
  std::filesystem::path path_;
  std::filesystem::path key_file_path_;
  std::shared_ptr<TxnManager> manager_;
  std::shared_ptr<SharedRegistry> registry_ = std::make_shared<SharedRegistry>();
  std::uint64_t file_id_ = 0;
  KeyFileState key_file_;

  std::mutex region_mu_;
  std::optional<RegionKeyStore> region_store_;
  std::mutex atom_mu_;
  std::optional<AtomKeyStore> atom_store_;

  mutable std::mutex region_use_mu_;
  std::unordered_map<std::uint64_t, std::uint64_t> region_uses_;
  std::mutex region_listener_mu_;
  std::vector<std::weak_ptr<RegionListener>> region_listeners_;
  std::mutex atom_listener_mu_;
  std::vector<std::weak_ptr<AtomListener>> atom_listeners_;
  mutable std::mutex atom_use_mu_;
  std::unordered_map<std::uint64_t, std::uint64_t> atom_uses_;

  mutable std::mutex token_mu_;
  CancelTokenRef token_;
  std::optional<RegionKeys> region_keys_;
  std::mutex backup_mu_;
  ByteLock memory_operation_lock_;
  ByteLock memory_write_lock_;
  std::atomic<std::uint64_t> sealed_epoch_{0};
};

}  // namespace viduvurar::storage
