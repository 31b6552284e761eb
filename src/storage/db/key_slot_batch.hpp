// Batched slot reads of an open key-slot store (key_slot_file.hpp), for the
// batch writes and erasures of the atom key store: the slots of a batch lie
// mostly in runs (a growth hands them out in order), so they are read a
// span at a time instead of one read a slot, and each slot comes out exactly
// as reading it alone would give it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/db/key_slot_file.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

// One chosen slot or failure per requested slot, in request order, of a
// store of `slot_count` slots read through `fd`.
std::vector<Result<ChosenSlot, StorageError>> read_chosen_slots(const KeySlotKind& kind, int fd,
                                                                std::uint32_t slot_count, const SecretKey32& key,
                                                                std::span<const std::uint32_t> slots);

// The same for the slots of `file`.
inline std::vector<Result<ChosenSlot, StorageError>> read_chosen_slots(const KeySlotFile& file, int fd,
                                                                       std::span<const std::uint32_t> slots) {
  return read_chosen_slots(file.kind(), fd, file.slot_count(), file.mac_key(), slots);
}

// KeySlotFile::plan_live for the slot as `c` reads it: the Live copy for
// `owner` at g + 1 over the copy that was not chosen, checked against the
// limits, and that generation.
Result<std::pair<SlotCopyWrite, std::uint64_t>, StorageError> plan_live_copy(const KeySlotFile& file,
                                                                            std::uint32_t slot, const ChosenSlot& c,
                                                                            std::uint64_t owner,
                                                                            const WrappedKey& wrapped);

// KeySlotFile::read_copy through `fd`: the copy at `offset` when it is valid.
Result<std::optional<SlotRecord>, StorageError> read_slot_copy(int fd, std::uint64_t offset,
                                                               const SecretKey32& mac_key);

}  // namespace viduvurar::storage
