// AtomKeyStore: the key-slot store (key_slot_file.hpp) holding one wrapped
// 32-byte key per sealed memory atom. Slots are handed out from a list of
// reusable slots (a stack: the lowest slot first after opening or growing, a
// slot freed later is the next one out), destroyed when atoms are forgotten
// (a Tombstone overwrites the wrapped key in both copies), and reused. Keys
// are also written and destroyed in batches, one flush per phase.
//
// Not thread-safe: the database calls it under its atom-store mutex. Every
// failure of the format is RegionStoreCorrupt with a text naming the atom
// slot; file-system failures are Io. Every file operation opens and closes
// the file itself.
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

// One key of a batch erasure: the atom, its recorded slot and generation.
struct AtomBatchItem {
  std::uint64_t atom_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t expected_generation = 0;
};

// What destroying one atom key did: the slot went from old to new generation.
struct ErasureRecord {
  std::uint64_t atom_id = 0;
  std::uint64_t old_generation = 0;
  std::uint32_t slot = 0;
  std::uint64_t new_generation = 0;

  bool operator==(const ErasureRecord&) const = default;
};

using LiveAtomSlot = LiveKeySlot;

// A new key of a batch write.
struct AtomKeyWrite {
  std::uint64_t atom_id = 0;
  WrappedKey wrapped{};
};

class AtomKeyStore {
 public:
  // Opens the store at `path`, or creates it with 256 Free slots when it is
  // missing and `create` is set (Io not-found "atom key store '{}' is
  // missing" otherwise). An existing file is cut to its effective slot
  // count, and every tombstoned slot whose sibling copy is not a valid
  // Tombstone is repaired in one batch.
  static Result<AtomKeyStore, StorageError> open(const std::filesystem::path& path, std::uint64_t file_id,
                                                 const SecretKey32& mac_key, bool create) {
    return AtomKeyStore(VIDU_TRY(KeySlotFile::open(kAtomKeySlots, path, file_id, mac_key, create)));
  }

  // Takes a reusable slot, growing the store by 256 slots when none is left.
  Result<std::uint32_t, StorageError> allocate_slot() { return file_.take_free_slot(); }
  // Reads and chooses one slot through a read-only descriptor of the store file.
  Result<ChosenSlot, StorageError> read_slot(int fd, std::uint32_t slot) const { return file_.read_slot(fd, slot); }
  // One record or failure per requested slot; only opening the file fails the call.
  Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_slots(
      std::span<const std::uint32_t> slots) const {
    return file_.read_slots(slots);
  }
  // Destroys the Live key of `atom_id` at `expected`; an already destroyed
  // key (a Tombstone past `expected`) succeeds after a sibling scrub.
  Result<void, StorageError> forget_slot(std::uint32_t slot, std::uint64_t atom_id, std::uint64_t expected) {
    return file_.forget_slot(slot, atom_id, expected);
  }
  // Settles a slot allocated for `atom_id` whose Live key was not (or not
  // durably) written, and puts it back on the list.
  Result<void, StorageError> clean_reserved_slot(std::uint32_t slot, std::uint64_t atom_id) {
    return file_.clean_reserved_slot(slot, atom_id);
  }
  // Makes the copy that was not chosen a valid Tombstone at `generation`
  // unless it already is a valid Tombstone.
  Result<void, StorageError> scrub_sibling(std::uint32_t slot, std::uint64_t generation, SlotCopy chosen) const {
    return file_.scrub_sibling(slot, generation, chosen);
  }
  // Puts a slot back on the list, unless it is listed already or its
  // generation can no longer be handed out.
  void push_free_slot(std::uint32_t slot, std::uint64_t generation) { file_.release_slot(slot, generation); }

  // A new Live key for `atom_id`: allocate, write over the copy that was not
  // chosen, read it back; a failure settles the slot again.
  Result<SlotGeneration, StorageError> write_key(std::uint64_t atom_id, const WrappedKey& wrapped) {
    return file_.write_key(atom_id, wrapped);
  }
  // The same for several keys with one flush; only the last copy is read back.
  Result<std::vector<SlotGeneration>, StorageError> write_key_batch(std::span<const AtomKeyWrite> items);
  // Destroys a batch of keys in two phases (every first copy, one flush,
  // read back; then every second copy, one flush). Items whose slot another
  // atom now holds are skipped; already destroyed keys give no record.
  Result<std::vector<ErasureRecord>, StorageError> tombstone_batch(std::span<const AtomBatchItem> items);
  // Every Live slot, in slot order.
  Result<std::vector<LiveAtomSlot>, StorageError> live_slots() const { return file_.live_slots(); }
  // Scrubs every tombstoned slot's sibling and makes the list agree with the file.
  Result<void, StorageError> reconcile_tombstones() { return file_.reconcile_tombstones(); }

  // The maintenance pass's test of one row: whether the slot's chosen copy
  // is Live, owned by `atom_id` and at `expected`.
  static Result<bool, StorageError> read_slot_for_maintenance(int fd, std::uint32_t slot_count,
                                                              const SecretKey32& mac_key, std::uint64_t atom_id,
                                                              std::uint32_t slot, std::uint64_t expected);

  const std::filesystem::path& path() const { return file_.path(); }
  std::uint32_t slot_count() const { return file_.slot_count(); }
  // The reusable slots; the last one is handed out next.
  const std::vector<std::uint32_t>& free_slots() const { return file_.free_slots(); }

 private:
  explicit AtomKeyStore(KeySlotFile file) : file_(std::move(file)) {}
  KeySlotFile file_;
};

// The effective slot count of a store the database has not opened, from
// its header copies and length; nothing is truncated or repaired.
inline Result<std::uint32_t, StorageError> probe_atom_store_header(int fd, std::uint64_t file_id,
                                                                   const SecretKey32& mac_key) {
  return probe_key_slot_header(kAtomKeySlots, fd, file_id, mac_key);
}

// Reads slots of a store the database has not opened; one result per slot.
inline Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_atom_slots_unopened(
    const std::filesystem::path& path, std::uint64_t file_id, const SecretKey32& mac_key,
    std::span<const std::uint32_t> slots) {
  return read_key_slots_unopened(kAtomKeySlots, path, file_id, mac_key, slots);
}

// Every Live slot of a store the database has not opened.
inline Result<std::vector<LiveAtomSlot>, StorageError> live_atom_slots_unopened(const std::filesystem::path& path,
                                                                                std::uint64_t file_id,
                                                                                const SecretKey32& mac_key) {
  return live_key_slots_unopened(kAtomKeySlots, path, file_id, mac_key);
}

}  // namespace viduvurar::storage
