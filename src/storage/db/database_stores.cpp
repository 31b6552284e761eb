// The region and atom keys of a database: the key stores opened on first
// use, the key writes and erasures under the use guards, and the listener
// notifications that follow every erasure.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "storage/crypto/key_wrap.hpp"
#include "storage/db/database.hpp"
#include "storage/format.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

// The first failure of per-slot results, else the records.
Result<std::vector<SlotRecord>, StorageError> all_or_first_failure(
    std::vector<Result<SlotRecord, StorageError>> results) {
  std::vector<SlotRecord> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (!r.ok()) return Err{std::move(r).error()};
    out.push_back(std::move(r).value());
  }
  return out;
}

// Raises the sealed-content counter before a destruction of atom keys and
// again when it is over, whatever its outcome (a failed one may have
// written part of it); null for region keys, which seal no atom content.
class SealedEpochSpan {
 public:
  // Each span moves the counter by two, for example from 4 to 5 on entry and to 6 on exit, so a
  // value noted beforehand differs both during and after the destruction.
  explicit SealedEpochSpan(std::atomic<std::uint64_t>* epoch) : epoch_(epoch) {
    if (epoch_) epoch_->fetch_add(1, std::memory_order_acq_rel);
  }
  // A copy would run the destructor a second time and raise the counter once more than the span
  // calls for.
  SealedEpochSpan(const SealedEpochSpan&) = delete;
  SealedEpochSpan& operator=(const SealedEpochSpan&) = delete;
  ~SealedEpochSpan() {
    if (epoch_) epoch_->fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::uint64_t>* epoch_;
};

// The forget path of both key kinds: the in-use refusal, the erasure of the
// slot under the store's mutex, then the listeners, told whether or not the
// erasure succeeded (a failed one may still have destroyed the key).
template <class OpenStore, class Notify>
Result<void, StorageError> forget_key(PendingListenerResults& pending, Result<void, StorageError> not_in_use,
                                      std::mutex& mu, OpenStore&& open_store, std::uint32_t slot,
                                      std::uint64_t owner, std::uint64_t generation, Notify&& notify,
                                      std::atomic<std::uint64_t>* epoch) {
  // A refusal returns from forget_key itself: no lock is taken, the counter stays as it was and no
  // listener is told.
  VIDU_TRY(std::move(not_in_use));
  // The lambda bounds both the lock and the early returns. VIDU_TRY inside it leaves the lambda
  // and not forget_key, so a store that cannot be opened still ends up in the outcome and the
  // listeners are still told. The mutex is released before they run.
  Result<void, StorageError> outcome = [&]() -> Result<void, StorageError> {
    std::lock_guard lock(mu);
    auto* store = VIDU_TRY(open_store());
    // Declared after the lock, so it is destroyed first and the closing raise happens while the
    // mutex is still held. When the store fails to open, this line is not reached and the counter
    // does not move.
    SealedEpochSpan span(epoch);
    return store->forget_slot(slot, owner, generation);
  }();
  // Listener results go to the caller's pending collection. The return value speaks for the
  // erasure alone, so a listener's failure does not hide or replace it.
  auto borrow = pending.borrow();
  borrow.append(notify());
  return outcome;
}

}  // namespace

std::filesystem::path Database::region_store_path() const {
  return key_store_path(path_, kRegionStoreExtension);
}
std::filesystem::path Database::atom_store_path() const { return key_store_path(path_, kAtomStoreExtension); }

// The caller must hold region_mu_ and use the pointer under that same lock, since it points into
// the region_store_ member. The create flag matters only for the call that opens the store; once
// it is open the flag is ignored. A failed open leaves the member empty, so the next call tries
// again.
Result<RegionKeyStore*, StorageError> Database::region_store_locked(bool create) {
  if (!region_store_) {
    if (!region_keys_) return Err{StorageError::region_keys_disabled()};
    region_store_.emplace(
        VIDU_TRY(RegionKeyStore::open(region_store_path(), file_id_, store_mac_key(), create)));
  }
  return &*region_store_;
}

// Works as region_store_locked does, but under atom_mu_. Both stores depend on region_keys_, which
// supplies the MAC key, so atom keys are refused too when region keys are disabled.
Result<AtomKeyStore*, StorageError> Database::atom_store_locked(bool create) {
  if (!atom_store_) {
    if (!region_keys_) return Err{StorageError::region_keys_disabled()};
    atom_store_.emplace(VIDU_TRY(AtomKeyStore::open(atom_store_path(), file_id_, store_mac_key(), create)));
  }
  VIDU_ASSERT(atom_store_.has_value(), "atom store initialized above");
  return &*atom_store_;
}

namespace {

// Tells absence apart from a failed lookup: a not-found error gives false, while something like a
// denied permission is returned as an error, so the caller does not take an unreachable store for
// a missing one. stat follows symbolic links, so a dangling link counts as absent.
Result<bool, StorageError> file_exists(const std::filesystem::path& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  IoError error = IoError::from_errno(errno);
  if (error.is_not_found()) return false;
  return Err{StorageError::io(std::move(error))};
}

}  // namespace

// The empty path is answered before a store path is built from it, because the built path need not
// be empty itself.
Result<bool, StorageError> Database::region_store_exists() const {
  if (path_.empty()) return false;
  return file_exists(region_store_path());
}

Result<bool, StorageError> Database::atom_store_exists() const {
  if (path_.empty()) return false;
  return file_exists(atom_store_path());
}

// ---------------------------------------------------------------------------
// Region keys
// ---------------------------------------------------------------------------

Result<std::pair<std::uint32_t, std::uint64_t>, StorageError> Database::create_region_key(
    std::uint64_t region_id, const WrappedKey& wrapped) {
  std::lock_guard lock(region_mu_);
  // Passing true lets the first key create the store file. The erasing and listing methods pass
  // false, so they fail on a missing store instead of leaving a new one behind.
  RegionKeyStore* store = VIDU_TRY(region_store_locked(true));
  return store->create_key(region_id, wrapped);
}

Result<void, StorageError> Database::forget_region_key(PendingListenerResults& pending, std::uint32_t slot,
                                                       std::uint64_t region_id, std::uint64_t generation) {
  // The use check is made before region_mu_ is taken, and its result travels into forget_key as a
  // value, which returns it first.
  Result<void, StorageError> not_in_use{};
  if (region_in_use(region_id)) not_in_use = Err{StorageError::region_in_use(region_id)};
  return forget_key(
      pending, std::move(not_in_use), region_mu_, [&] { return region_store_locked(false); }, slot, region_id,
      generation, [&] { return notify_region_listeners(region_id); }, nullptr);
}

Result<SlotRecord, StorageError> Database::read_region_slot(std::uint32_t slot) {
  const std::uint32_t slots[] = {slot};
  // Two layers of failure are unwrapped: the inner one is that of the whole read, such as a file
  // that will not open, the outer one that of the slot itself. One request gives one result, so
  // front() below has a record.
  std::vector<SlotRecord> records = VIDU_TRY(all_or_first_failure(VIDU_TRY(region_slot_inventory(slots))));
  return records.front();
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> Database::region_slot_inventory(
    std::span<const std::uint32_t> slots) {
  // An empty request succeeds before the lock and before the region-keys check, so it also
  // succeeds on a database without region keys.
  if (slots.empty()) return std::vector<Result<SlotRecord, StorageError>>{};
  std::lock_guard lock(region_mu_);
  // An open store answers from its own state. Otherwise the file is read directly and
  // region_store_ stays empty, so a plain read does not bring about an open.
  if (region_store_) return region_store_->read_slots(slots);
  if (!region_keys_) return Err{StorageError::region_keys_disabled()};
  return read_region_slots_unopened(region_store_path(), file_id_, store_mac_key(), slots);
}

Result<std::vector<LiveRegionSlot>, StorageError> Database::live_region_slots() {
  std::lock_guard lock(region_mu_);
  // Unlike live_atom_slots, this listing opens the store when it is not open yet.
  RegionKeyStore* store = VIDU_TRY(region_store_locked(false));
  return store->live_slots();
}

Result<WrappedKey, StorageError> Database::wrap_region_key(const SecretKey32& content_key) const {
  // Works on the wrap key in memory alone, so it takes neither mutex and needs no store. The
  // result is what create_region_key expects.
  if (!region_keys_) return Err{StorageError::region_keys_disabled()};
  return aes_kw_wrap_key32(region_keys_->wrap_key, content_key);
}

Result<SecretKey32, StorageError> Database::unwrap_region_key(const WrappedKey& wrapped) const {
  if (!region_keys_) return Err{StorageError::region_keys_disabled()};
  return unwrap_key32(region_keys_->wrap_key, wrapped);
}

// ---------------------------------------------------------------------------
// Atom keys
// ---------------------------------------------------------------------------

Result<SlotGeneration, StorageError> Database::write_atom_key(std::uint64_t atom_id,
                                                              const WrappedKey& wrapped) {
  std::lock_guard lock(atom_mu_);
  // The lock spans both the opening and the write, so two first writers cannot both create the
  // store.
  AtomKeyStore* store = VIDU_TRY(atom_store_locked(true));
  return store->write_key(atom_id, wrapped);
}

Result<std::vector<SlotGeneration>, StorageError> Database::write_atom_key_batch(
    std::span<const AtomKeyWrite> items) {
  std::lock_guard lock(atom_mu_);
  AtomKeyStore* store = VIDU_TRY(atom_store_locked(true));
  return store->write_key_batch(items);
}

Result<std::vector<ErasureRecord>, StorageError> Database::tombstone_atom_slots(
    PendingListenerResults& pending, std::span<const AtomBatchItem> items) {
  // Nothing to erase means nothing to announce: the counter and the listeners are left alone.
  if (items.empty()) return std::vector<ErasureRecord>{};
  std::vector<std::uint64_t> ids;
  ids.reserve(items.size());
  for (const AtomBatchItem& item : items) ids.push_back(item.atom_id);
  // One atom in use refuses the whole batch, before a single slot is touched.
  VIDU_TRY(check_atoms_not_in_use(ids));
  // The same order as forget_key, written out because the batch returns erasure records. The
  // listeners below hear of each id in the batch even when the erasure failed, as part of it may
  // have been carried out.
  Result<std::vector<ErasureRecord>, StorageError> outcome =
      [&]() -> Result<std::vector<ErasureRecord>, StorageError> {
    std::lock_guard lock(atom_mu_);
    AtomKeyStore* store = VIDU_TRY(atom_store_locked(false));
    SealedEpochSpan span(&sealed_epoch_);
    return store->tombstone_batch(items);
  }();
  auto borrow = pending.borrow();
  borrow.append(notify_atom_listeners(ids));
  return outcome;
}

Result<void, StorageError> Database::forget_atom_key(PendingListenerResults& pending, std::uint32_t slot,
                                                     std::uint64_t atom_id,
                                                     std::uint64_t expected_generation) {
  // The array lives until forget_key returns, which covers the notify lambda that refers to it.
  // The use check is an argument, so it runs before atom_mu_ is taken.
  const std::uint64_t ids[] = {atom_id};
  return forget_key(
      pending, check_atoms_not_in_use(ids), atom_mu_, [&] { return atom_store_locked(false); }, slot, atom_id,
      expected_generation, [&] { return notify_atom_listeners(ids); }, &sealed_epoch_);
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> Database::atom_store_read(
    std::span<const std::uint32_t> slots) {
  if (slots.empty()) return std::vector<Result<SlotRecord, StorageError>>{};
  std::lock_guard lock(atom_mu_);
  if (atom_store_) return atom_store_->read_slots(slots);
  if (!region_keys_) return Err{StorageError::region_keys_disabled()};
  return read_atom_slots_unopened(atom_store_path(), file_id_, store_mac_key(), slots);
}

Result<std::vector<SlotRecord>, StorageError> Database::read_atom_slots(
    std::span<const std::uint32_t> slots) {
  // Unlike atom_store_read, one bad slot fails the whole call, and an empty request gets no early
  // answer: it still needs an open store or enabled region keys.
  std::lock_guard lock(atom_mu_);
  if (atom_store_) return all_or_first_failure(VIDU_TRY(atom_store_->read_slots(slots)));
  if (!region_keys_) return Err{StorageError::region_keys_disabled()};
  return all_or_first_failure(
      VIDU_TRY(read_atom_slots_unopened(atom_store_path(), file_id_, store_mac_key(), slots)));
}

Result<std::vector<bool>, StorageError> Database::atom_maintenance_check(
    std::span<const AtomMaintenanceRow> rows) {
  std::vector<bool> out;
  if (rows.empty()) return out;
  // The rows are checked against the file itself, even when the store is open. Holding atom_mu_
  // keeps this object's own key writes and erasures out while the rows are read.
  std::lock_guard lock(atom_mu_);
  if (!region_keys_) return Err{StorageError::region_keys_disabled()};
  auto fd = open_regular_file(atom_store_path(), false);
  if (!fd.ok()) return Err{StorageError::io(std::move(fd).error())};
  // The header is checked once, and its slot count then bounds the lookup of each row through the
  // same descriptor.
  const std::uint32_t count = VIDU_TRY(probe_atom_store_header(fd->get(), file_id_, store_mac_key()));
  out.reserve(rows.size());
  // out[i] answers rows[i]. An error on one row ends the call and drops the answers gathered so
  // far; a false is an ordinary answer.
  for (const AtomMaintenanceRow& row : rows) {
    out.push_back(VIDU_TRY(AtomKeyStore::read_slot_for_maintenance(
        fd->get(), count, store_mac_key(), row.atom_id, row.slot, row.expected_generation)));
  }
  return out;
}

Result<std::vector<LiveAtomSlot>, StorageError> Database::live_atom_slots() {
  std::lock_guard lock(atom_mu_);
  if (atom_store_) return atom_store_->live_slots();
  if (!region_keys_) return Err{StorageError::region_keys_disabled()};
  return live_atom_slots_unopened(atom_store_path(), file_id_, store_mac_key());
}

Result<void, StorageError> Database::reconcile_atom_tombstones() {
  std::lock_guard lock(atom_mu_);
  // Opens the store if need be. No sealed-content counter is raised and no listener is told here.
  AtomKeyStore* store = VIDU_TRY(atom_store_locked(false));
  return store->reconcile_tombstones();
}

}  // namespace viduvurar::storage
