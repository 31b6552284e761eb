// KeySlotFile: one open key-slot store (format in key_slot_store.hpp) and
// every transition of its slots, shared by the atom key store and the
// region key store. The two differ only in a KeySlotKind: the header magic,
// the growth block and limit, the texts of their failures, and the policy
// that finds a reusable slot:
//
//   FreeSlotPolicy::Stack  a list of reusable slots kept in memory, taken
//                          from the end (the lowest slot first after opening
//                          or growing; a slot freed later is the next one out);
//   FreeSlotPolicy::Scan   nothing kept: the lowest slot that is not Live and
//                          may still advance, found by reading the file.
//
// Invariants: the slot count is the store's effective slot count (the file is
// cut to it at open and raised only by a completed growth); every change of a
// slot writes generation g + 1 (g of the chosen copy) into one copy at a time,
// each write its own open, write and full flush, and the copy that carries the
// change is read back before the operation reports success. With the Stack
// policy, every listed slot is below the slot count, not Live, below the
// binding limit, and listed once.
//
// Not thread-safe: the database calls it under the mutex of its store.
// Failures of the format are RegionStoreCorrupt with the kind's texts;
// file-system failures are Io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

enum class FreeSlotPolicy : std::uint8_t { Stack, Scan };

// The failure texts of one kind of store (format strings; the arguments
// each takes are named in the comment).
struct KeySlotTexts {
  const char* missing;               // path
  const char* smaller_than_header;   //
  const char* no_header_copy;        // (open and unopened reads)
  const char* no_header_copy_grow;   //
  const char* slot_count_overflow;   //
  const char* header_gen_overflow;   //
  const char* out_of_bounds;         // slot
  const char* no_valid_copy;         // slot
  const char* open_scrub;            // slot
  const char* sibling_scrub;         // slot
  const char* forget_free;           // slot
  const char* holds_other;           // slot, stored owner, requested owner
  const char* holds_at_gen;          // slot, owner, stored gen, expected gen
  const char* gen_overflow;          // slot
  const char* cannot_advance;        // slot, expected gen
  const char* tombstoned_before;     // slot, stored gen, expected gen + 1
  const char* tombstone_persist;     // slot
  const char* binding_range;         // slot
  const char* write_persist;         // slot
  const char* changed_owner;         // slot, reserved owner, stored owner
  const char* cleanup_gen_overflow;  // slot
  const char* cleanup_persist;       // slot
  const char* named_slot;            // slot (in "additionally failed to clean {}")
};

struct KeySlotKind {
  std::uint32_t magic;
  std::uint32_t slot_block;    // slots at creation and per growth
  std::uint32_t growth_limit;  // growth refused above this slot count
  FreeSlotPolicy policy;
  // Open repairs written as one batch with one flush (else one at a time).
  bool batch_open_repairs;
  KeySlotTexts texts;
};

extern const KeySlotKind kAtomKeySlots;
extern const KeySlotKind kRegionKeySlots;

// One Live slot of a listing.
struct LiveKeySlot {
  std::uint64_t owner = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;

  bool operator==(const LiveKeySlot&) const = default;
};

// Where a key was written.
struct SlotGeneration {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;

  bool operator==(const SlotGeneration&) const = default;
};

using SlotCopyWrite = std::pair<std::uint64_t, StoreCopyBytes>;  // (file offset, copy)

class KeySlotFile {
 public:
  // Opens the store at `path`, or creates it with one block of Free slots
  // when it is missing and `create` is set (Io not-found with the kind's
  // "missing" text otherwise). An existing file is cut to its effective slot
  // count, and every tombstoned slot whose sibling copy is not a valid
  // Tombstone is repaired.
  static Result<KeySlotFile, StorageError> open(const KeySlotKind& kind, const std::filesystem::path& path,
                                                std::uint64_t file_id, const SecretKey32& mac_key, bool create);

  // A reusable slot by the kind's policy, growing the store when none is left.
  Result<std::uint32_t, StorageError> take_free_slot();
  // Appends `blocks` blocks of Free slots and raises both header copies
  // once (the header generation rises by one); the first new slot. The file
  // ends as after that many one-block growths; the new slots go on the list
  // above any listed before, the lowest of them last (handed out first).
  Result<std::uint32_t, StorageError> grow(std::uint32_t blocks = 1);
  // Stack: at least `n` slots on the list, grown in one step when it holds
  // fewer, so that a batch pays one growth (three syncs) however many
  // blocks it needs. A growth the limit would refuse part-way is left to
  // take_free_slot, which reaches that refusal one block at a time.
  Result<void, StorageError> reserve_free(std::size_t n);
  // Puts a slot back for reuse (Stack only), unless it is listed already or
  // its generation can no longer be handed out.
  void release_slot(std::uint32_t slot, std::uint64_t generation);
  // Takes a slot off the list wherever it stands (Stack only).
  void unlist_slot(std::uint32_t slot);

  // Reads and chooses one slot through a read-only descriptor of the store file.
  Result<ChosenSlot, StorageError> read_slot(int fd, std::uint32_t slot) const;
  // The same through a descriptor opened for this call.
  Result<ChosenSlot, StorageError> read_slot(std::uint32_t slot) const;
  // One record or failure per requested slot; only opening the file fails the call.
  Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_slots(
      std::span<const std::uint32_t> slots) const;
  // Every Live slot, in slot order.
  Result<std::vector<LiveKeySlot>, StorageError> live_slots() const;

  // A Live copy for `owner` at g + 1 over the copy that was not chosen, read back.
  Result<std::uint64_t, StorageError> write_live(std::uint32_t slot, std::uint64_t owner,
                                                 const WrappedKey& wrapped) const;
  // The Live copy `write_live` would write, checked against the limits,
  // for a batch written by the caller.
  Result<std::pair<SlotCopyWrite, std::uint64_t>, StorageError> plan_live(int fd, std::uint32_t slot,
                                                                         std::uint64_t owner,
                                                                         const WrappedKey& wrapped) const;
  // take_free_slot, write_live, and on failure settle the slot again.
  Result<SlotGeneration, StorageError> write_key(std::uint64_t owner, const WrappedKey& wrapped);
  // Destroys the Live key of `owner` at `expected`; an already destroyed key
  // (a Tombstone past `expected`) succeeds after a sibling scrub.
  Result<void, StorageError> forget_slot(std::uint32_t slot, std::uint64_t owner, std::uint64_t expected);
  // What forgetting the chosen `c` of `slot` at `expected` does: an error, nothing
  // left to do (already destroyed; the sibling scrubbed), or the Tombstone
  // generation to write (g + 1 of a Live key of `owner`). `skip_other_owner`
  // answers "nothing" for a Live key of another owner instead of failing.
  Result<std::optional<std::uint64_t>, StorageError> plan_forget(std::uint32_t slot, const ChosenSlot& c,
                                                                 std::uint64_t owner, std::uint64_t expected,
                                                                 bool skip_other_owner);
  // Settles a slot taken for `owner` whose Live key was not (or not durably) written.
  Result<void, StorageError> clean_reserved_slot(std::uint32_t slot, std::uint64_t owner);
  // Makes the copy that was not chosen a valid Tombstone at `generation`
  // unless it already is a valid Tombstone.
  Result<void, StorageError> scrub_sibling(std::uint32_t slot, std::uint64_t generation, SlotCopy chosen) const;
  // Scrubs every tombstoned slot's sibling; with the Stack policy the list
  // then agrees with the file.
  Result<void, StorageError> reconcile_tombstones();

  // Writes every copy through one open file with one full flush.
  Result<void, IoError> write_slot_copies(std::span<const SlotCopyWrite> copies) const;
  // The copy at `offset` when it is valid.
  Result<std::optional<SlotRecord>, StorageError> read_copy(std::uint64_t offset) const;
  Result<void, StorageError> write_copy(std::uint64_t offset, const SlotRecord& content) const;

  const KeySlotKind& kind() const { return *kind_; }
  const KeySlotTexts& texts() const { return kind_->texts; }
  const SecretKey32& mac_key() const { return mac_key_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint32_t slot_count() const { return slot_count_; }
  // The reusable slots (Stack); the last one is handed out next.
  const std::vector<std::uint32_t>& free_slots() const { return free_; }

 private:
  KeySlotFile(const KeySlotKind& kind, std::filesystem::path path, std::uint64_t file_id, SecretKey32 mac_key)
      : kind_(&kind), path_(std::move(path)), file_id_(file_id), mac_key_(std::move(mac_key)) {}
  void set_slot_count(std::uint32_t count);
  Result<std::uint32_t, StorageError> scan_free_slot() const;
  Result<void, StorageError> repair_on_open(const std::vector<std::uint8_t>& image);

  const KeySlotKind* kind_;
  std::filesystem::path path_;
  std::uint64_t file_id_;
  SecretKey32 mac_key_;
  std::uint32_t slot_count_ = 0;
  std::vector<std::uint32_t> free_;  // Stack: reusable slots
  std::vector<bool> listed_;         // Stack: slot -> on the list
};

// Slot `slot` of a store of `slot_count` slots, read through `fd` and chosen.
Result<ChosenSlot, StorageError> read_key_slot(const KeySlotKind& kind, int fd, std::uint32_t slot_count,
                                               const SecretKey32& key, std::uint32_t slot);
// The kind's "no valid header copy" failure unless a header copy of the
// first `length` bytes (copy A, then B when present) is valid; the
// effective slot count for a reader of a store that was not opened.
Result<std::uint32_t, StorageError> probe_key_slot_header(const KeySlotKind& kind, int fd, std::uint64_t file_id,
                                                          const SecretKey32& mac_key);
// Reads slots of a store that was not opened: nothing is created, truncated or repaired.
Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_key_slots_unopened(
    const KeySlotKind& kind, const std::filesystem::path& path, std::uint64_t file_id, const SecretKey32& mac_key,
    std::span<const std::uint32_t> slots);
// Every Live slot of a store that was not opened (its header checked as an open does).
Result<std::vector<LiveKeySlot>, StorageError> live_key_slots_unopened(const KeySlotKind& kind,
                                                                      const std::filesystem::path& path,
                                                                      std::uint64_t file_id,
                                                                      const SecretKey32& mac_key);

}  // namespace viduvurar::storage
