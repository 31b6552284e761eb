/*
 * Writes and destroys batches of atom keys in a slot file where each slot has two copies. Both
 * batch methods read the chosen copies together, plan every change in memory, write, then read
 * back before reporting success. A key batch takes slots from the free list and cleans them again
 * if a later step fails; a tombstone batch returns slots to that list only once both copies are
 * overwritten. The generation number ties these steps together: it is planned from the slot read,
 * checked after the write and handed to the caller.
 */
#include "storage/db/atom_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <unordered_set>

#include "storage/db/key_slot_batch.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

StorageError io(IoError e) { return StorageError::io(std::move(e)); }

// Failed read-backs and duplicate slots are reported through store_corrupt, which keeps them apart
// from I/O errors.
template <class... A>
StorageError store_error(fmt::format_string<A...> text, A&&... args) {
  return store_corrupt(text, std::forward<A>(args)...);
}

}  // namespace

// On success, entry i of the result is the slot and generation given to items[i].
Result<std::vector<SlotGeneration>, StorageError> AtomKeyStore::write_key_batch(
    std::span<const AtomKeyWrite> items) {
  std::vector<std::uint32_t> slots;
  slots.reserve(items.size());
  // Runs before the first slot is taken, so a failure here has nothing to give back.
  VIDU_TRY(file_.reserve_free(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto slot = allocate_slot();
    if (!slot.ok()) {
      // Back in reverse order, so that the first one taken is handed out next.
      for (auto it = slots.rbegin(); it != slots.rend(); ++it) push_free_slot(*it, 0);
      return Err{std::move(slot).error()};
    }
    slots.push_back(*slot);
  }

  std::vector<SlotGeneration> out;
  // A lambda, so that an early return from planning, writing or checking lands in the cleanup
  // below instead of leaving the method with slots still reserved.
  auto written = [&]() -> Result<void, StorageError> {
    std::vector<SlotCopyWrite> copies;
    {
      auto fd = open_regular_file(file_.path(), false);
      if (!fd.ok()) return Err{io(std::move(fd).error())};
      // The batch's slots are mostly one run (a growth hands them out in
      // order): read together, a span of them a read.
      std::vector<Result<ChosenSlot, StorageError>> chosen = read_chosen_slots(file_, fd->get(), slots);
      copies.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!chosen[i].ok()) return Err{std::move(chosen[i]).error()};
        auto [copy, generation] = VIDU_TRY(plan_live_copy(file_, slots[i], *chosen[i], items[i].atom_id, items[i].wrapped));
        copies.push_back(copy);
        out.push_back({slots[i], generation});
      }
    }
    if (auto w = file_.write_slot_copies(copies); !w.ok()) return Err{io(std::move(w).error())};
    // An empty batch ends here; back() below needs at least one element.
    if (copies.empty()) return {};
    const auto marker = VIDU_TRY(file_.read_copy(copies.back().first));
    // Only the last copy is read back, standing for the batch: with three items, the third.
    // Comparing the generation tells the new record from an older live one in the same place.
    if (!marker || marker->state != SlotState::Live || marker->generation != out.back().generation) {
      return Err{store_error("write_live_batch marker slot did not persist")};
    }
    return {};
  }();
  if (written.ok()) return out;

  std::vector<std::string> cleanup_failures;
  // Every slot is visited, whichever step failed, and one failed cleanup does not stop the rest;
  // the failures are joined to the original error.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto cleaned = clean_reserved_slot(slots[i], items[i].atom_id);
    if (!cleaned.ok()) cleanup_failures.push_back(fmt::format("slot {}: {}", slots[i], cleaned.error().message()));
  }
  if (cleanup_failures.empty()) return Err{std::move(written).error()};
  return Err{store_error("{}; additionally failed to clean atom allocations: {}", written.error().message(),
                         fmt::join(cleanup_failures, "; "))};
}

// The result may be shorter than items and skips entries with nothing to write, so match records
// by atom id or slot, not by position.
Result<std::vector<ErasureRecord>, StorageError> AtomKeyStore::tombstone_batch(
    std::span<const AtomBatchItem> items) {
  std::unordered_set<std::uint32_t> seen;
  for (const AtomBatchItem& item : items) {
    // Slots 5, 9, 5 fail at the third item, before any I/O. Both entries would otherwise be
    // planned from the same read and the slot freed twice.
    if (!seen.insert(item.slot).second) return Err{store_error("duplicate atom slot {} in tombstone batch", item.slot)};
  }
  std::vector<ErasureRecord> records;
  std::vector<SlotCopyWrite> first_phase, second_phase;
  {
    auto fd = open_regular_file(file_.path(), false);
    if (!fd.ok()) return Err{io(std::move(fd).error())};
    std::vector<std::uint32_t> slots;
    slots.reserve(items.size());
    for (const AtomBatchItem& item : items) slots.push_back(item.slot);
    std::vector<Result<ChosenSlot, StorageError>> chosen = read_chosen_slots(file_, fd->get(), slots);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const AtomBatchItem& item = items[i];
      if (!chosen[i].ok()) return Err{std::move(chosen[i]).error()};
      const ChosenSlot& c = *chosen[i];
      // Already destroyed (scrubbed and put back) or held by another atom: nothing to write.
      const auto next = VIDU_TRY(file_.plan_forget(item.slot, c, item.atom_id, item.expected_generation, true));
      if (!next) continue;
      const StoreCopyBytes tomb = encode_slot_copy(tombstone_at(*next), file_.mac_key());
      // The chosen copy is overwritten first, the other one in the second phase. Both vectors grow
      // together with records, so index i means the same slot in each.
      first_phase.emplace_back(slot_copy_offset(item.slot, c.chosen), tomb);
      second_phase.emplace_back(slot_copy_offset(item.slot, other_copy(c.chosen)), tomb);
      records.push_back({item.atom_id, c.record.generation, item.slot, *next});
    }
  }
  if (records.empty()) return records;
  if (auto w = file_.write_slot_copies(first_phase); !w.ok()) return Err{io(std::move(w).error())};
  auto read_back = open_regular_file(file_.path(), false);
  if (!read_back.ok()) return Err{io(std::move(read_back).error())};
  for (std::size_t i = 0; i < first_phase.size(); ++i) {
    const auto back = VIDU_TRY(read_slot_copy(read_back->get(), first_phase[i].first, file_.mac_key()));
    if (!back || back->state != SlotState::Tombstone || back->generation != records[i].new_generation) {
      return Err{store_error("tombstone_batch slot at offset {} did not persist", first_phase[i].first)};
    }
  }
  if (auto w = file_.write_slot_copies(second_phase); !w.ok()) return Err{io(std::move(w).error())};
  // Reached only after both phases succeed; an earlier return keeps the slots off the free list.
  for (const ErasureRecord& r : records) push_free_slot(r.slot, r.new_generation);
  return records;
}

// Works from the descriptor, count and key passed in, not from file_. A different state, owner or
// generation gives false; only a failed read gives an error.
Result<bool, StorageError> AtomKeyStore::read_slot_for_maintenance(int fd, std::uint32_t slot_count,
                                                                   const SecretKey32& mac_key, std::uint64_t atom_id,
                                                                   std::uint32_t slot, std::uint64_t expected) {
  const ChosenSlot c = VIDU_TRY(read_key_slot(kAtomKeySlots, fd, slot_count, mac_key, slot));
  return c.record.state == SlotState::Live && c.record.owner == atom_id && c.record.generation == expected;
}

}  // namespace viduvurar::storage
