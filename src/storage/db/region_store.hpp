// RegionKeyStore: the key-slot store (key_slot_file.hpp) holding the wrapped
// content key of every encrypted memory region. Forgetting a region turns
// its slot into a Tombstone, destroying the only stored copy of its key. It
// keeps no list of reusable slots: every allocation scans the file for the
// lowest slot that may be reused, and open repairs slots one at a time.
//
// Not thread-safe: the database calls it under its region-store mutex.
// Every failure of the format is RegionStoreCorrupt with a text naming the
// slot; file-system failures are Io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/db/key_slot_file.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

using LiveRegionSlot = LiveKeySlot;

class RegionKeyStore {
 public:
  // Opens the store at `path`, or creates it with 64 Free slots when it is
  // missing and `create` is set (Io not-found "region key store '{}' is
  // missing" otherwise).
  static Result<RegionKeyStore, StorageError> open(const std::filesystem::path& path, std::uint64_t file_id,
                                                   const SecretKey32& mac_key, bool create) {
    return RegionKeyStore(VIDU_TRY(KeySlotFile::open(kRegionKeySlots, path, file_id, mac_key, create)));
  }

  // Destroys the Live key of `region_id` at `expected`; succeeds after a
  // sibling scrub when the slot is already a Tombstone past `expected`.
  Result<void, StorageError> forget_slot(std::uint32_t slot, std::uint64_t region_id, std::uint64_t expected) {
    return file_.forget_slot(slot, region_id, expected);
  }
  // The lowest slot that is not Live and may still advance; grows when none.
  Result<std::uint32_t, StorageError> find_free_slot() { return file_.take_free_slot(); }
  // Appends 64 Free slots and raises both header copies; the first new slot.
  Result<std::uint32_t, StorageError> grow() { return file_.grow(); }
  // Writes a Live copy for `region_id` over the copy that was not chosen;
  // the new generation.
  Result<std::uint64_t, StorageError> write_live(std::uint32_t slot, std::uint64_t region_id,
                                                 const WrappedKey& wrapped) const {
    return file_.write_live(slot, region_id, wrapped);
  }
  // Settles a slot chosen for `region_id` whose Live write failed.
  Result<void, StorageError> clean_reserved_slot(std::uint32_t slot, std::uint64_t region_id) {
    return file_.clean_reserved_slot(slot, region_id);
  }
  // One record or failure per requested slot, in order; only opening the
  // file fails the whole call.
  Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_slots(
      std::span<const std::uint32_t> slots) const {
    return file_.read_slots(slots);
  }
  // Every Live slot, in slot order.
  Result<std::vector<LiveRegionSlot>, StorageError> live_slots() const { return file_.live_slots(); }

  // A new region key: find a free slot (growing when needed), write it Live,
  // and settle the slot again when that write failed. (slot, generation).
  Result<std::pair<std::uint32_t, std::uint64_t>, StorageError> create_key(std::uint64_t region_id,
                                                                           const WrappedKey& wrapped) {
    const SlotGeneration at = VIDU_TRY(file_.write_key(region_id, wrapped));
    return std::pair{at.slot, at.generation};
  }

  const std::filesystem::path& path() const { return file_.path(); }
  std::uint32_t slot_count() const { return file_.slot_count(); }

 private:
  explicit RegionKeyStore(KeySlotFile file) : file_(std::move(file)) {}
  KeySlotFile file_;
};

// Reads slots of a store the database has not opened: nothing is created,
// truncated or repaired. Fails as a whole when the file cannot be opened or
// its header copies read, or has no valid header copy.
inline Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_region_slots_unopened(
    const std::filesystem::path& path, std::uint64_t file_id, const SecretKey32& mac_key,
    std::span<const std::uint32_t> slots) {
  return read_key_slots_unopened(kRegionKeySlots, path, file_id, mac_key, slots);
}

}  // namespace viduvurar::storage
