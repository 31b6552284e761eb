#include "storage/db/atom_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

StorageError io(IoError e) { return StorageError::io(std::move(e)); }

Result<UniqueFd, StorageError> open_read(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, false);
  if (!fd.ok()) return Err{io(std::move(fd).error())};
  return std::move(fd).value();
}

Result<StoreCopyBytes, StorageError> read_copy_bytes(int fd, std::uint64_t offset) {
  StoreCopyBytes bytes;
  if (auto r = read_exact_at(fd, offset, bytes); !r.ok()) return Err{io(std::move(r).error())};
  return bytes;
}

// Slot `slot` of a store of `slot_count` slots, read through `fd`.
Result<ChosenSlot, StorageError> read_atom_slot(int fd, std::uint32_t slot_count, const SecretKey32& key,
                                                std::uint32_t slot) {
  if (slot >= slot_count) return Err{store_corrupt("atom slot {} out of bounds", slot)};
  const StoreCopyBytes a = VIDU_TRY(read_copy_bytes(fd, slot_copy_offset(slot, SlotCopy::A)));
  const StoreCopyBytes b = VIDU_TRY(read_copy_bytes(fd, slot_copy_offset(slot, SlotCopy::B)));
  const auto chosen = choose_slot_copy(a, b, key);
  if (!chosen) return Err{store_corrupt("atom slot {}: no valid copy", slot)};
  return *chosen;
}

std::vector<Result<SlotRecord, StorageError>> read_atom_records(int fd, std::uint32_t slot_count,
                                                                const SecretKey32& key,
                                                                std::span<const std::uint32_t> slots) {
  std::vector<Result<SlotRecord, StorageError>> out;
  out.reserve(slots.size());
  for (std::uint32_t slot : slots) {
    auto chosen = read_atom_slot(fd, slot_count, key, slot);
    if (chosen.ok()) {
      out.emplace_back(chosen->record);
    } else {
      out.emplace_back(Err{std::move(chosen).error()});
    }
  }
  return out;
}

// The whole store file with its effective header, checked as an open does.
struct StoreImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t slot_count = 0;
};
Result<StoreImage, StorageError> read_store_image(const std::filesystem::path& path, std::uint64_t file_id,
                                                  const SecretKey32& key) {
  auto bytes = read_regular_file(path);
  if (!bytes.ok()) return Err{io(std::move(bytes).error())};
  if (bytes->size() < kKeyStoreHeaderArea) return Err{store_corrupt("atom store smaller than header")};
  const auto header =
      effective_header_of(copy_at(*bytes, 0), copy_at(*bytes, kSlotCopySize), kAtomStoreMagic, file_id, key);
  if (!header) return Err{store_corrupt("no valid atom-store header copy (wrong key or corrupt store)")};
  const std::uint32_t count = effective_slot_count(header->slot_count, bytes->size());
  return StoreImage{std::move(bytes).value(), count};
}

// The chosen copy of each slot of an image; a slot beyond the bytes or with
// no valid copy ends the walk.
template <class Visit>
Result<void, StorageError> for_each_slot(const std::vector<std::uint8_t>& image, std::uint32_t slot_count,
                                         const SecretKey32& key, Visit&& visit) {
  for (std::uint32_t s = 0; s < slot_count; ++s) {
    if (image.size() < key_store_length(static_cast<std::uint64_t>(s) + 1)) {
      return Err{store_corrupt("atom slot {} out of bounds", s)};
    }
    const auto chosen = choose_slot_copy(copy_at(image, slot_copy_offset(s, SlotCopy::A)),
                                         copy_at(image, slot_copy_offset(s, SlotCopy::B)), key);
    if (!chosen) return Err{store_corrupt("atom slot {}: no valid copy", s)};
    VIDU_TRY(visit(s, *chosen));
  }
  return {};
}

Result<std::vector<LiveAtomSlot>, StorageError> collect_live(const std::vector<std::uint8_t>& image,
                                                             std::uint32_t slot_count,
                                                             const SecretKey32& key) {
  std::vector<LiveAtomSlot> out;
  VIDU_TRY(for_each_slot(image, slot_count, key,
                         [&](std::uint32_t s, const ChosenSlot& c) -> Result<void, StorageError> {
                           if (c.record.state == SlotState::Live)
                             out.push_back({c.record.owner, s, c.record.generation});
                           return {};
                         }));
  return out;
}

bool is_tombstone_at(const std::optional<SlotRecord>& r, std::uint64_t generation) {
  return r && r->state == SlotState::Tombstone && r->generation == generation;
}

}  // namespace

Result<AtomKeyStore, StorageError> AtomKeyStore::open(const std::filesystem::path& path,
                                                      std::uint64_t file_id, const SecretKey32& mac_key,
                                                      bool create) {
  AtomKeyStore store(path, file_id, mac_key.clone());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err{StorageError::io_errno(errno)};
    if (!create) {
      return Err{io(IoError::make(IoError::Kind::NotFound,
                                  fmt::format("atom key store '{}' is missing", path.native())))};
    }
    const auto image = new_key_store_image(kAtomStoreMagic, file_id, kAtomStoreSlotBlock, mac_key);
    if (auto made = create_key_file(path, image); !made.ok()) return Err{io(std::move(made).error())};
    store.set_slot_count(kAtomStoreSlotBlock);
    for (std::uint32_t s = kAtomStoreSlotBlock; s-- > 0;) store.push_free_slot(s, 0);
    return store;
  }

  StoreImage image = VIDU_TRY(read_store_image(path, file_id, mac_key));
  const std::uint64_t length = key_store_length(image.slot_count);
  if (image.bytes.size() != length) {
    if (auto cut = truncate_durable(path, length); !cut.ok()) return Err{io(std::move(cut).error())};
    image.bytes.resize(length);
  }
  store.set_slot_count(image.slot_count);
  std::vector<std::uint32_t> free;
  std::vector<std::pair<std::uint64_t, StoreCopyBytes>> repairs;
  std::vector<std::uint32_t> repaired_slots;
  VIDU_TRY(for_each_slot(image.bytes, image.slot_count, mac_key,
                         [&](std::uint32_t s, const ChosenSlot& c) -> Result<void, StorageError> {
                           const SlotRecord& r = c.record;
                           if (r.state != SlotState::Live && r.generation < kKeyStoreGenerationBindingLimit) {
                             free.push_back(s);
                           }
                           if (r.state != SlotState::Tombstone) return {};
                           const std::uint64_t other = slot_copy_offset(s, other_copy(c.chosen));
                           const auto sibling = decode_slot_copy(copy_at(image.bytes, other), mac_key);
                           if (!sibling || sibling->state != SlotState::Tombstone) {
                             repairs.emplace_back(other,
                                                  encode_slot_copy(tombstone_at(r.generation), mac_key));
                             repaired_slots.push_back(s);
                           }
                           return {};
                         }));
  if (!repairs.empty()) {
    if (auto w = store.write_slot_copies(repairs); !w.ok()) return Err{io(std::move(w).error())};
    auto after = read_regular_file(path);
    if (!after.ok()) return Err{io(std::move(after).error())};
    for (std::size_t i = 0; i < repairs.size(); ++i) {
      const std::uint64_t offset = repairs[i].first;
      const auto back = decode_copy_at(*after, offset, mac_key);
      if (!back || back->state != SlotState::Tombstone) {
        return Err{store_corrupt("open scrub of atom slot {} did not persist", repaired_slots[i])};
      }
    }
  }
  for (auto it = free.rbegin(); it != free.rend(); ++it) store.push_free_slot(*it, 0);
  return store;
}

void AtomKeyStore::set_slot_count(std::uint32_t count) {
  slot_count_ = count;
  listed_.resize(count, false);
}

void AtomKeyStore::push_free_slot(std::uint32_t slot, std::uint64_t generation) {
  if (generation >= kKeyStoreGenerationBindingLimit || slot >= slot_count_ || listed_[slot]) return;
  listed_[slot] = true;
  free_.push_back(slot);
}

Result<void, StorageError> AtomKeyStore::grow() {
  if (slot_count_ > kAtomStoreGrowthLimit) return Err{store_corrupt("atom-store slot count overflow")};
  std::optional<KeyStoreHeader> copies[2];
  for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
    const UniqueFd fd = VIDU_TRY(open_read(path_));
    const StoreCopyBytes bytes = VIDU_TRY(read_copy_bytes(fd.get(), header_copy_offset(c)));
    copies[static_cast<int>(c)] = valid_header_copy(bytes, kAtomStoreMagic, file_id_, mac_key_);
  }
  if (!copies[0] && !copies[1]) return Err{store_corrupt("no valid atom-store header copy")};
  const std::uint64_t g =
      std::max(copies[0] ? copies[0]->generation : 0, copies[1] ? copies[1]->generation : 0);
  if (g == kU64Max) return Err{store_corrupt("atom-store header generation overflow")};
  if (auto appended = append_durable(path_, free_slot_block(kAtomStoreSlotBlock, mac_key_)); !appended.ok()) {
    return Err{io(std::move(appended).error())};
  }
  const StoreCopyBytes header = encode_store_header(
      KeyStoreHeader{kAtomStoreMagic, kKeyStoreVersion, file_id_, slot_count_ + kAtomStoreSlotBlock, g + 1},
      mac_key_);
  for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
    if (auto w = write_slot_copy(path_, header_copy_offset(c), header); !w.ok())
      return Err{io(std::move(w).error())};
  }
  const std::uint32_t first = slot_count_;
  set_slot_count(slot_count_ + kAtomStoreSlotBlock);
  for (std::uint32_t s = slot_count_; s-- > first;) push_free_slot(s, 0);
  return {};
}

Result<std::uint32_t, StorageError> AtomKeyStore::allocate_slot() {
  if (free_.empty()) VIDU_TRY(grow());
  VIDU_ASSERT(!free_.empty(), "grow pushes free slots");
  const std::uint32_t slot = free_.back();
  free_.pop_back();
  listed_[slot] = false;
  return slot;
}

Result<ChosenSlot, StorageError> AtomKeyStore::read_slot(int fd, std::uint32_t slot) const {
  return read_atom_slot(fd, slot_count_, mac_key_, slot);
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> AtomKeyStore::read_slots(
    std::span<const std::uint32_t> slots) const {
  const UniqueFd fd = VIDU_TRY(open_read(path_));
  return read_atom_records(fd.get(), slot_count_, mac_key_, slots);
}

Result<std::optional<SlotRecord>, StorageError> AtomKeyStore::read_copy(std::uint64_t offset) const {
  const UniqueFd fd = VIDU_TRY(open_read(path_));
  const StoreCopyBytes bytes = VIDU_TRY(read_copy_bytes(fd.get(), offset));
  return decode_slot_copy(bytes, mac_key_);
}

Result<void, StorageError> AtomKeyStore::write_copy(std::uint64_t offset, const SlotRecord& content) const {
  if (auto w = write_slot_copy(path_, offset, encode_slot_copy(content, mac_key_)); !w.ok()) {
    return Err{io(std::move(w).error())};
  }
  return {};
}

Result<void, IoError> AtomKeyStore::write_slot_copies(
    std::span<const std::pair<std::uint64_t, StoreCopyBytes>> copies) const {
  if (copies.empty()) return {};
  UniqueFd fd = VIDU_TRY(open_regular_file(path_, true));
  for (const auto& [offset, bytes] : copies) {
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Err{IoError::from_errno(errno)};
    VIDU_TRY(write_all(fd.get(), bytes));
  }
  VIDU_TRY(full_flush(fd.get()));
  if (fd.close() != 0 && errno != EINTR) return Err{IoError::from_errno(errno)};
  return {};
}

Result<void, StorageError> AtomKeyStore::scrub_sibling(std::uint32_t slot, std::uint64_t generation,
                                                       SlotCopy chosen) const {
  const std::uint64_t offset = slot_copy_offset(slot, other_copy(chosen));
  const auto sibling = VIDU_TRY(read_copy(offset));
  if (sibling && sibling->state == SlotState::Tombstone) return {};
  VIDU_TRY(write_copy(offset, tombstone_at(generation)));
  const auto back = VIDU_TRY(read_copy(offset));
  if (!back || back->state != SlotState::Tombstone) {
    return Err{store_corrupt("sibling scrub of atom slot {} did not persist", slot)};
  }
  return {};
}

Result<void, StorageError> AtomKeyStore::forget_slot(std::uint32_t slot, std::uint64_t atom_id,
                                                     std::uint64_t expected) {
  ChosenSlot c;
  {
    const UniqueFd fd = VIDU_TRY(open_read(path_));
    c = VIDU_TRY(read_slot(fd.get(), slot));
  }
  const SlotRecord& r = c.record;
  const std::uint64_t g = r.generation;
  switch (r.state) {
    case SlotState::Free: return Err{store_corrupt("forget of atom slot {} which holds no live key", slot)};
    case SlotState::Tombstone:
      if (expected == kU64Max)
        return Err{store_corrupt("atom slot {} generation cannot advance past {}", slot, expected)};
      if (g <= expected)
        return Err{store_corrupt("atom slot {} is tombstoned at gen {} before {}", slot, g, expected + 1)};
      VIDU_TRY(scrub_sibling(slot, g, c.chosen));  // destroyed before
      push_free_slot(slot, g);
      return {};
    case SlotState::Live: break;
  }
  if (r.owner != atom_id)
    return Err{store_corrupt("atom slot {} holds atom {} not {}", slot, r.owner, atom_id)};
  if (g != expected)
    return Err{store_corrupt("atom slot {} holds atom {} at gen {} not {}", slot, atom_id, g, expected)};
  if (g == kU64Max) return Err{store_corrupt("atom slot {} generation overflow", slot)};
  const std::uint64_t first = slot_copy_offset(slot, c.chosen);
  VIDU_TRY(write_copy(first, tombstone_at(g + 1)));
  if (!is_tombstone_at(VIDU_TRY(read_copy(first)), g + 1)) {
    return Err{store_corrupt("tombstone of atom slot {} did not persist", slot)};
  }
  VIDU_TRY(write_copy(slot_copy_offset(slot, other_copy(c.chosen)), tombstone_at(g + 1)));
  push_free_slot(slot, g + 1);
  return {};
}

Result<void, StorageError> AtomKeyStore::clean_reserved_slot(std::uint32_t slot, std::uint64_t atom_id) {
  ChosenSlot c;
  {
    const UniqueFd fd = VIDU_TRY(open_read(path_));
    c = VIDU_TRY(read_slot(fd.get(), slot));
  }
  const SlotRecord& r = c.record;
  if (r.state == SlotState::Live) {
    if (r.owner != atom_id) {
      return Err{store_corrupt("reserved atom slot {} changed owner from {} to {}", slot, atom_id, r.owner)};
    }
    return forget_slot(slot, atom_id, r.generation);
  }
  if (r.state == SlotState::Tombstone) {
    VIDU_TRY(scrub_sibling(slot, r.generation, c.chosen));
    push_free_slot(slot, r.generation);
    return {};
  }
  // Free: burning generation t + 1 makes any record of a Live key at t + 1 stale.
  if (r.generation == kU64Max)
    return Err{store_corrupt("atom slot {} generation overflow during reservation cleanup", slot)};
  const std::uint64_t burned = r.generation + 1;
  VIDU_TRY(write_copy(slot_copy_offset(slot, c.chosen), tombstone_at(burned)));
  VIDU_TRY(write_copy(slot_copy_offset(slot, other_copy(c.chosen)), tombstone_at(burned)));
  for (SlotCopy copy : {SlotCopy::A, SlotCopy::B}) {
    if (!is_tombstone_at(VIDU_TRY(read_copy(slot_copy_offset(slot, copy))), burned)) {
      return Err{store_corrupt("cleanup of reserved atom slot {} did not persist", slot)};
    }
  }
  push_free_slot(slot, burned);
  return {};
}

Result<SlotGeneration, StorageError> AtomKeyStore::write_key(std::uint64_t atom_id,
                                                             const WrappedKey& wrapped) {
  const std::uint32_t slot = VIDU_TRY(allocate_slot());
  auto written = [&]() -> Result<SlotGeneration, StorageError> {
    ChosenSlot c;
    {
      const UniqueFd fd = VIDU_TRY(open_read(path_));
      c = VIDU_TRY(read_slot(fd.get(), slot));
    }
    const std::uint64_t g = c.record.generation;
    if (g == kU64Max) return Err{store_corrupt("atom slot {} generation overflow", slot)};
    if (g + 1 > kKeyStoreGenerationBindingLimit) {
      return Err{store_corrupt("atom slot {} generation exceeds the database binding range", slot)};
    }
    const std::uint64_t offset = slot_copy_offset(slot, other_copy(c.chosen));
    VIDU_TRY(write_copy(offset, SlotRecord{atom_id, g + 1, wrapped, SlotState::Live}));
    const auto back = VIDU_TRY(read_copy(offset));
    if (!back || back->state != SlotState::Live || back->generation != g + 1) {
      return Err{store_corrupt("write_live did not persist")};
    }
    return SlotGeneration{slot, g + 1};
  }();
  if (written.ok()) return written;
  auto cleaned = clean_reserved_slot(slot, atom_id);
  if (cleaned.ok()) return written;
  return Err{store_corrupt("{}; additionally failed to clean atom slot {}: {}", written.error().message(),
                           slot, cleaned.error().message())};
}

Result<std::vector<SlotGeneration>, StorageError> AtomKeyStore::write_key_batch(
    std::span<const AtomKeyWrite> items) {
  std::vector<std::uint32_t> slots;
  slots.reserve(items.size());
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
  auto written = [&]() -> Result<void, StorageError> {
    std::vector<std::pair<std::uint64_t, StoreCopyBytes>> copies;
    {
      const UniqueFd fd = VIDU_TRY(open_read(path_));
      for (std::size_t i = 0; i < items.size(); ++i) {
        const ChosenSlot c = VIDU_TRY(read_slot(fd.get(), slots[i]));
        const std::uint64_t g = c.record.generation;
        if (g == kU64Max) return Err{store_corrupt("atom slot {} generation overflow", slots[i])};
        if (g + 1 > kKeyStoreGenerationBindingLimit) {
          return Err{store_corrupt("atom slot {} generation exceeds the database binding range", slots[i])};
        }
        const SlotRecord live{items[i].atom_id, g + 1, items[i].wrapped, SlotState::Live};
        copies.emplace_back(slot_copy_offset(slots[i], other_copy(c.chosen)),
                            encode_slot_copy(live, mac_key_));
        out.push_back({slots[i], g + 1});
      }
    }
    if (auto w = write_slot_copies(copies); !w.ok()) return Err{io(std::move(w).error())};
    if (copies.empty()) return {};
    const auto marker = VIDU_TRY(read_copy(copies.back().first));
    if (!marker || marker->state != SlotState::Live || marker->generation != out.back().generation) {
      return Err{store_corrupt("write_live_batch marker slot did not persist")};
    }
    return {};
  }();
  if (written.ok()) return out;

  std::vector<std::string> cleanup_failures;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto cleaned = clean_reserved_slot(slots[i], items[i].atom_id);
    if (!cleaned.ok())
      cleanup_failures.push_back(fmt::format("slot {}: {}", slots[i], cleaned.error().message()));
  }
  if (cleanup_failures.empty()) return Err{std::move(written).error()};
  return Err{store_corrupt("{}; additionally failed to clean atom allocations: {}", written.error().message(),
                           fmt::join(cleanup_failures, "; "))};
}

Result<std::vector<ErasureRecord>, StorageError> AtomKeyStore::tombstone_batch(
    std::span<const AtomBatchItem> items) {
  std::unordered_set<std::uint32_t> seen;
  for (const AtomBatchItem& item : items) {
    if (!seen.insert(item.slot).second)
      return Err{store_corrupt("duplicate atom slot {} in tombstone batch", item.slot)};
  }
  std::vector<ErasureRecord> records;
  std::vector<std::pair<std::uint64_t, StoreCopyBytes>> first_phase, second_phase;
  {
    const UniqueFd fd = VIDU_TRY(open_read(path_));
    for (const AtomBatchItem& item : items) {
      const ChosenSlot c = VIDU_TRY(read_slot(fd.get(), item.slot));
      const SlotRecord& r = c.record;
      const std::uint64_t g = r.generation;
      if (r.state == SlotState::Free) {
        return Err{store_corrupt("forget of atom slot {} which holds no live key", item.slot)};
      }
      if (r.state == SlotState::Tombstone) {
        if (item.expected_generation == kU64Max) {
          return Err{store_corrupt("atom slot {} generation cannot advance past {}", item.slot,
                                   item.expected_generation)};
        }
        if (g <= item.expected_generation) {
          return Err{store_corrupt("atom slot {} is tombstoned at gen {} before {}", item.slot, g,
                                   item.expected_generation + 1)};
        }
        VIDU_TRY(scrub_sibling(item.slot, g, c.chosen));  // destroyed before
        push_free_slot(item.slot, g);
        continue;
      }
      if (r.owner != item.atom_id) continue;  // the slot was reused by another atom
      if (g != item.expected_generation) {
        return Err{store_corrupt("atom slot {} holds atom {} at gen {} not {}", item.slot, item.atom_id, g,
                                 item.expected_generation)};
      }
      if (g == kU64Max) return Err{store_corrupt("atom slot {} generation overflow", item.slot)};
      const StoreCopyBytes tomb = encode_slot_copy(tombstone_at(g + 1), mac_key_);
      first_phase.emplace_back(slot_copy_offset(item.slot, c.chosen), tomb);
      second_phase.emplace_back(slot_copy_offset(item.slot, other_copy(c.chosen)), tomb);
      records.push_back({item.atom_id, g, item.slot, g + 1});
    }
  }
  if (records.empty()) return records;
  if (auto w = write_slot_copies(first_phase); !w.ok()) return Err{io(std::move(w).error())};
  for (std::size_t i = 0; i < first_phase.size(); ++i) {
    if (!is_tombstone_at(VIDU_TRY(read_copy(first_phase[i].first)), records[i].new_generation)) {
      return Err{store_corrupt("tombstone_batch slot at offset {} did not persist", first_phase[i].first)};
    }
  }
  if (auto w = write_slot_copies(second_phase); !w.ok()) return Err{io(std::move(w).error())};
  for (const ErasureRecord& r : records) push_free_slot(r.slot, r.new_generation);
  return records;
}

Result<std::vector<LiveAtomSlot>, StorageError> AtomKeyStore::live_slots() const {
  auto image = read_regular_file(path_);
  if (!image.ok()) return Err{io(std::move(image).error())};
  return collect_live(*image, slot_count_, mac_key_);
}

Result<void, StorageError> AtomKeyStore::reconcile_tombstones() {
  auto image = read_regular_file(path_);
  if (!image.ok()) return Err{io(std::move(image).error())};
  return for_each_slot(
      *image, slot_count_, mac_key_, [&](std::uint32_t s, const ChosenSlot& c) -> Result<void, StorageError> {
        if (c.record.state != SlotState::Tombstone) return {};
        const std::uint64_t t = c.record.generation;
        const auto sibling =
            decode_slot_copy(copy_at(*image, slot_copy_offset(s, other_copy(c.chosen))), mac_key_);
        if (!sibling || sibling->state != SlotState::Tombstone) VIDU_TRY(scrub_sibling(s, t, c.chosen));
        if (t < kKeyStoreGenerationBindingLimit) {
          push_free_slot(s, t);
        } else if (listed_[s]) {
          listed_[s] = false;
          free_.erase(std::find(free_.begin(), free_.end(), s));
        }
        return {};
      });
}

Result<bool, StorageError> AtomKeyStore::read_slot_for_maintenance(int fd, std::uint32_t slot_count,
                                                                   const SecretKey32& mac_key,
                                                                   std::uint64_t atom_id, std::uint32_t slot,
                                                                   std::uint64_t expected) {
  const ChosenSlot c = VIDU_TRY(read_atom_slot(fd, slot_count, mac_key, slot));
  return c.record.state == SlotState::Live && c.record.owner == atom_id && c.record.generation == expected;
}

Result<std::uint32_t, StorageError> probe_atom_store_header(int fd, std::uint64_t file_id,
                                                            const SecretKey32& mac_key) {
  const StoreCopyBytes a = VIDU_TRY(read_copy_bytes(fd, 0));
  const StoreCopyBytes b = VIDU_TRY(read_copy_bytes(fd, kSlotCopySize));
  const auto header = effective_header_of(a, b, kAtomStoreMagic, file_id, mac_key);
  if (!header) return Err{store_corrupt("no valid atom-store header copy (wrong key or corrupt store)")};
  auto length = file_length(fd);
  if (!length.ok()) return Err{io(std::move(length).error())};
  return unopened_slot_count(header->slot_count, *length);
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_atom_slots_unopened(
    const std::filesystem::path& path, std::uint64_t file_id, const SecretKey32& mac_key,
    std::span<const std::uint32_t> slots) {
  const UniqueFd fd = VIDU_TRY(open_read(path));
  const std::uint32_t count = VIDU_TRY(probe_atom_store_header(fd.get(), file_id, mac_key));
  return read_atom_records(fd.get(), count, mac_key, slots);
}

Result<std::vector<LiveAtomSlot>, StorageError> live_atom_slots_unopened(const std::filesystem::path& path,
                                                                         std::uint64_t file_id,
                                                                         const SecretKey32& mac_key) {
  const StoreImage image = VIDU_TRY(read_store_image(path, file_id, mac_key));
  return collect_live(image.bytes, image.slot_count, mac_key);
}

}  // namespace viduvurar::storage
