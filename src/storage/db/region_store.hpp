// RegionKeyStore: the key-slot store (key_slot_store.hpp) holding the
// wrapped content key of every encrypted memory region. Forgetting a region
// turns its slot into a Tombstone, destroying the only stored copy of its
// key. The store caches nothing: every operation reads the file again, and
// every slot change is its own open, write and full flush.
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
#include "storage/db/key_slot_store.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

// One Live slot of a listing.
struct LiveRegionSlot {
  std::uint64_t region_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;

  bool operator==(const LiveRegionSlot&) const = default;
};

class RegionKeyStore {
 public:
  // Opens the store at `path`, or creates it with 64 Free slots when it is
  // missing and `create` is set (Io not-found "region key store '{}' is
  // missing" otherwise). An existing file is cut to its effective slot count
  // and every tombstoned slot whose sibling copy is not a valid Tombstone is
  // repaired.
  static Result<RegionKeyStore, StorageError> open(const std::filesystem::path& path, std::uint64_t file_id,
                                                   const SecretKey32& mac_key, bool create);

  // The slot's chosen copy ("slot {} has no valid copy").
  Result<ChosenSlot, StorageError> pick_copy(std::uint32_t slot,
                                             std::span<const std::uint8_t, kSlotCopySize> a,
                                             std::span<const std::uint8_t, kSlotCopySize> b) const;
  // Makes the other copy of a tombstoned slot a valid Tombstone at `generation`
  // when it is not one already; `image` is the file as last read.
  Result<void, StorageError> scrub_sibling(std::uint32_t slot, std::uint64_t generation, SlotCopy chosen,
                                           const std::vector<std::uint8_t>& image) const;
  // Destroys the Live key of `region_id` at `expected`; succeeds without a
  // write when the slot is already a Tombstone past `expected`.
  Result<void, StorageError> forget_slot(std::uint32_t slot, std::uint64_t region_id,
                                         std::uint64_t expected) const;
  // The lowest slot that is not Live and may still advance; grows when none.
  Result<std::uint32_t, StorageError> find_free_slot();
  // Appends 64 Free slots and raises both header copies; the first new slot.
  Result<std::uint32_t, StorageError> grow();
  // Writes a Live copy for `region_id` over the copy that was not chosen;
  // the new generation.
  Result<std::uint64_t, StorageError> write_live(std::uint32_t slot, std::uint64_t region_id,
                                                 const WrappedKey& wrapped) const;
  // Settles a slot chosen for `region_id` whose Live write failed: a Live
  // key of the region is forgotten, a Free slot burned to a Tombstone.
  Result<void, StorageError> clean_reserved_slot(std::uint32_t slot, std::uint64_t region_id) const;
  // One record or failure per requested slot, in order; only opening the
  // file fails the whole call.
  Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_slots(
      std::span<const std::uint32_t> slots) const;
  // Every Live slot, in slot order.
  Result<std::vector<LiveRegionSlot>, StorageError> live_slots() const;

  // A new region key: find a free slot (growing when needed), write it Live,
  // and settle the slot again when that write failed. (slot, generation).
  Result<std::pair<std::uint32_t, std::uint64_t>, StorageError> create_key(std::uint64_t region_id,
                                                                           const WrappedKey& wrapped);

  const std::filesystem::path& path() const { return path_; }
  std::uint32_t slot_count() const { return slot_count_; }

 private:
  RegionKeyStore(std::filesystem::path path, std::uint64_t file_id, SecretKey32 mac_key,
                 std::uint32_t slot_count)
      : path_(std::move(path)), file_id_(file_id), mac_key_(std::move(mac_key)), slot_count_(slot_count) {}
  Result<std::vector<std::uint8_t>, StorageError> read_image() const;
  // The file image and the slot's chosen copy, after the bounds check.
  Result<std::pair<std::vector<std::uint8_t>, ChosenSlot>, StorageError> read_slot_image(
      std::uint32_t slot) const;
  Result<void, StorageError> write_copy(std::uint64_t offset, const SlotRecord& content) const;

  std::filesystem::path path_;
  std::uint64_t file_id_;
  SecretKey32 mac_key_;
  std::uint32_t slot_count_;
};

// Reads slots of a store the database has not opened: nothing is created,
// truncated or repaired. Fails as a whole when the file cannot be opened or
// its header copies read, or has no valid header copy.
Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_region_slots_unopened(
    const std::filesystem::path& path, std::uint64_t file_id, const SecretKey32& mac_key,
    std::span<const std::uint32_t> slots);

}  // namespace viduvurar::storage
