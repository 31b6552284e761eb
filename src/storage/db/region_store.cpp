/*
 * Keeps wrapped region keys in a file of slots, each stored as two copies, A and B, tagged with
 * the MAC key; reading a slot chooses one of them. Memory holds only the path, file id, MAC key
 * and slot count, so operations start from the bytes on disk. A key enters through create_key,
 * which runs find_free_slot, then write_live over the copy that was not chosen, and
 * clean_reserved_slot if that write fails. It leaves through forget_slot, which puts tombstones
 * over both copies. A slot's generation rises by one when a key is written and again when it is
 * forgotten, which lets callers tell an old key from its successor.
 */
#include "storage/db/region_store.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

StorageError io(IoError e) { return StorageError::io(std::move(e)); }

// An empty optional, from a copy that did not decode, matches no state, so a damaged copy counts
// as one that still has to be overwritten.
bool is_state(const std::optional<SlotRecord>& r, SlotState state) { return r && r->state == state; }

// A file shorter than the end of the slot's copy B.
bool beyond(const std::vector<std::uint8_t>& image, std::uint32_t slot) {
  // The slot number is widened before the addition, so the highest 32-bit slot cannot wrap to 0
  // and pass. In a file of exactly three slots, slot 2 is inside and slot 3 is beyond.
  return image.size() < key_store_length(static_cast<std::uint64_t>(slot) + 1);
}

// Reads both copies of each slot through `fd` and chooses, one result per slot.
std::vector<Result<SlotRecord, StorageError>> read_records(int fd, std::uint32_t slot_count,
                                                           const SecretKey32& key,
                                                           std::span<const std::uint32_t> slots) {
  std::vector<Result<SlotRecord, StorageError>> out;
  out.reserve(slots.size());
  // A failure becomes that slot's own entry and the loop goes on, so the results stay in step with
  // the request and one damaged slot does not hide the others.
  for (std::uint32_t slot : slots) {
    if (slot >= slot_count) {
      out.emplace_back(Err{store_corrupt("slot {} out of bounds", slot)});
      continue;
    }
    StoreCopyBytes a, b;
    auto read = read_exact_at(fd, slot_copy_offset(slot, SlotCopy::A), a);
    if (read.ok()) read = read_exact_at(fd, slot_copy_offset(slot, SlotCopy::B), b);
    if (!read.ok()) {
      out.emplace_back(Err{io(std::move(read).error())});
      continue;
    }
    const auto chosen = choose_slot_copy(a, b, key);
    if (!chosen) {
      out.emplace_back(Err{store_corrupt("slot {} has no valid copy", slot)});
    } else {
      out.emplace_back(chosen->record);
    }
  }
  return out;
}

}  // namespace

Result<RegionKeyStore, StorageError> RegionKeyStore::open(const std::filesystem::path& path,
                                                          std::uint64_t file_id, const SecretKey32& mac_key,
                                                          bool create) {
  struct stat st;
  // lstat looks at the entry itself, so a dangling symlink counts as present and goes on to be
  // read instead of being taken for a missing store. Only ENOENT leads to creation; other errors
  // are reported.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err{StorageError::io_errno(errno)};
    if (!create) {
      return Err{io(IoError::make(IoError::Kind::NotFound,
                                  fmt::format("region key store '{}' is missing", path.native())))};
    }
    const auto image = new_key_store_image(kRegionStoreMagic, file_id, kRegionStoreSlotBlock, mac_key);
    if (auto made = create_key_file(path, image); !made.ok()) return Err{io(std::move(made).error())};
    return RegionKeyStore(path, file_id, mac_key.clone(), kRegionStoreSlotBlock);
  }

  // The slot count starts at 0 because it is known only once the header has been checked; until
  // then only read_image is used, which needs just the path.
  RegionKeyStore store(path, file_id, mac_key.clone(), 0);
  std::vector<std::uint8_t> image = VIDU_TRY(store.read_image());
  if (image.size() < kKeyStoreHeaderArea) return Err{store_corrupt("store smaller than header")};
  const auto header = effective_header_of(copy_at(image, 0), copy_at(image, kSlotCopySize), kRegionStoreMagic,
                                          file_id, mac_key);
  if (!header) return Err{store_corrupt("no valid header copy (wrong key or corrupt store)")};
  store.slot_count_ = effective_slot_count(header->slot_count, image.size());
  const std::uint64_t length = key_store_length(store.slot_count_);
  // Brings the file to exactly the length its slot count calls for, for instance after a growth
  // that appended slots but stopped before a header counted them. The image is resized with it, so
  // the loop below works on matching bytes without a second read.
  if (image.size() != length) {
    if (auto cut = truncate_durable(path, length); !cut.ok()) return Err{io(std::move(cut).error())};
    image.resize(length);
  }
  // A crash between the two tombstone writes of forget_slot can leave the wrapped key in the other
  // copy, so each tombstoned slot has its sibling scrubbed here. A slot without a valid copy makes
  // the whole open fail.
  for (std::uint32_t s = 0; s < store.slot_count_; ++s) {
    const ChosenSlot chosen = VIDU_TRY(store.pick_copy(s, copy_at(image, slot_copy_offset(s, SlotCopy::A)),
                                                       copy_at(image, slot_copy_offset(s, SlotCopy::B))));
    if (chosen.record.state == SlotState::Tombstone) {
      VIDU_TRY(store.scrub_sibling(s, chosen.record.generation, chosen.chosen, image));
    }
  }
  return store;
}

Result<std::vector<std::uint8_t>, StorageError> RegionKeyStore::read_image() const {
  auto image = read_regular_file(path_);
  if (!image.ok()) return Err{io(std::move(image).error())};
  return std::move(image).value();
}

// Returns the image together with the choice made from it, so a caller can inspect the sibling
// copy in the same snapshot of the file.
Result<std::pair<std::vector<std::uint8_t>, ChosenSlot>, StorageError> RegionKeyStore::read_slot_image(
    std::uint32_t slot) const {
  std::vector<std::uint8_t> image = VIDU_TRY(read_image());
  if (beyond(image, slot)) return Err{store_corrupt("slot {} out of bounds", slot)};
  const ChosenSlot chosen = VIDU_TRY(pick_copy(slot, copy_at(image, slot_copy_offset(slot, SlotCopy::A)),
                                               copy_at(image, slot_copy_offset(slot, SlotCopy::B))));
  return std::pair{std::move(image), chosen};
}

Result<void, StorageError> RegionKeyStore::write_copy(std::uint64_t offset, const SlotRecord& content) const {
  const StoreCopyBytes bytes = encode_slot_copy(content, mac_key_);
  if (auto w = write_slot_copy(path_, offset, bytes); !w.ok()) return Err{io(std::move(w).error())};
  return {};
}

Result<ChosenSlot, StorageError> RegionKeyStore::pick_copy(
    std::uint32_t slot, std::span<const std::uint8_t, kSlotCopySize> a,
    std::span<const std::uint8_t, kSlotCopySize> b) const {
  const auto chosen = choose_slot_copy(a, b, mac_key_);
  if (!chosen) return Err{store_corrupt("slot {} has no valid copy", slot)};
  return *chosen;
}

// Overwrites the copy that was not chosen unless it is already a Tombstone, whatever generation
// that one carries. The caller must pass an image that still matches the file for this slot,
// because the early return relies on it. The read-back asks only for a Tombstone, not for a
// particular generation.
Result<void, StorageError> RegionKeyStore::scrub_sibling(std::uint32_t slot, std::uint64_t generation,
                                                         SlotCopy chosen,
                                                         const std::vector<std::uint8_t>& image) const {
  const std::uint64_t offset = slot_copy_offset(slot, other_copy(chosen));
  if (is_state(decode_copy_at(image, offset, mac_key_), SlotState::Tombstone)) return {};
  VIDU_TRY(write_copy(offset, tombstone_at(generation)));
  const std::vector<std::uint8_t> after = VIDU_TRY(read_image());
  if (!is_state(decode_copy_at(after, offset, mac_key_), SlotState::Tombstone)) {
    return Err{store_corrupt("sibling scrub of slot {} did not persist", slot)};
  }
  return {};
}

// Works as a repeatable operation: forgetting a key at generation 5 leaves tombstones at 6, and a
// second call with expected 5 finds 6 and merely finishes the sibling. That also completes a call
// cut short after its first write. A Live slot must match both owner and generation, so a stale
// reference cannot destroy the key of a later region in a reused slot.
Result<void, StorageError> RegionKeyStore::forget_slot(std::uint32_t slot, std::uint64_t region_id,
                                                       std::uint64_t expected) const {
  const auto [image, chosen] = VIDU_TRY(read_slot_image(slot));
  const SlotRecord& r = chosen.record;
  const std::uint64_t g = r.generation;
  switch (r.state) {
    case SlotState::Free: return Err{store_corrupt("forget of slot {} which holds no live key", slot)};
    case SlotState::Tombstone:
      if (expected == kU64Max)
        return Err{store_corrupt("region slot {} generation cannot advance past {}", slot, expected)};
      // The tombstone of a key lies one above that key's generation. With expected 5, a tombstone
      // at 5 or lower does not prove that this key was destroyed, while one at 6 or higher does.
      if (g <= expected)
        return Err{store_corrupt("region slot {} is tombstoned at gen {} before {}", slot, g, expected + 1)};
      return scrub_sibling(slot, g, chosen.chosen, image);  // forgotten before
    case SlotState::Live: break;
  }
  if (r.owner != region_id)
    return Err{store_corrupt("slot {} holds region {} not {}", slot, r.owner, region_id)};
  if (g != expected)
    return Err{store_corrupt("slot {} holds region {} at gen {} not {}", slot, region_id, g, expected)};
  if (g == kU64Max) return Err{store_corrupt("region slot {} generation overflow", slot)};
  const SlotRecord tomb = tombstone_at(g + 1);
  // The chosen copy, which holds the live key, is overwritten first and confirmed from the file
  // before the sibling is touched. If the second write then fails, the tombstone is already in
  // place and a repeated call or the next open scrubs the sibling.
  const std::uint64_t first = slot_copy_offset(slot, chosen.chosen);
  VIDU_TRY(write_copy(first, tomb));
  const std::vector<std::uint8_t> after = VIDU_TRY(read_image());
  const auto written = decode_copy_at(after, first, mac_key_);
  if (!is_state(written, SlotState::Tombstone) || written->generation != g + 1) {
    return Err{store_corrupt("tombstone of slot {} did not persist", slot)};
  }
  return write_copy(slot_copy_offset(slot, other_copy(chosen.chosen)), tomb);
}

Result<std::uint32_t, StorageError> RegionKeyStore::find_free_slot() {
  const std::vector<std::uint8_t> image = VIDU_TRY(read_image());
  for (std::uint32_t s = 0; s < slot_count_; ++s) {
    if (beyond(image, s)) return Err{store_corrupt("slot {} out of bounds", s)};
    const ChosenSlot c = VIDU_TRY(pick_copy(s, copy_at(image, slot_copy_offset(s, SlotCopy::A)),
                                            copy_at(image, slot_copy_offset(s, SlotCopy::B))));
    // The comparison is strict because write_live will store generation + 1, which may equal the
    // limit but not pass it. A slot that has reached the limit is retired and skipped for good.
    if (c.record.state != SlotState::Live && c.record.generation < kKeyStoreGenerationBindingLimit) return s;
  }
  return grow();
}

// Returns the first new slot, which is the old count: growing from 64 slots by a block of 64
// returns 64 and leaves the count at 128. The member count changes only after both header copies
// are written.
Result<std::uint32_t, StorageError> RegionKeyStore::grow() {
  if (slot_count_ > kRegionStoreGrowthLimit) return Err{store_corrupt("region-store slot count overflow")};
  const std::vector<std::uint8_t> image = VIDU_TRY(read_image());
  // A copy shorter than 512 bytes is checked over what is there (its tag covers bytes 0..59).
  const auto header_copy = [&](std::uint64_t offset) -> std::optional<KeyStoreHeader> {
    if (image.size() < offset + kKeyStoreHeaderMacLen + kMacLen) return std::nullopt;
    StoreCopyBytes bytes{};
    std::memcpy(bytes.data(), image.data() + offset,
                std::min<std::size_t>(kSlotCopySize, image.size() - offset));
    return valid_header_copy(bytes, kRegionStoreMagic, file_id_, mac_key_);
  };
  const auto a = header_copy(0);
  const auto b = header_copy(kSlotCopySize);
  if (!a && !b) return Err{store_corrupt("no valid header copy")};
  // One valid header copy is enough, and the new generation must exceed both. With A at 4 and B at
  // 5, both copies are rewritten at 6.
  const std::uint64_t g = std::max(a ? a->generation : 0, b ? b->generation : 0);
  if (g == kU64Max) return Err{store_corrupt("region-store header generation overflow")};

  // Slots go to the file before any header counts them. In the reverse order, a crash in between
  // would leave a header promising slots that do not exist.
  if (auto appended = append_durable(path_, free_slot_block(kRegionStoreSlotBlock, mac_key_));
      !appended.ok()) {
    return Err{io(std::move(appended).error())};
  }
  const KeyStoreHeader header{kRegionStoreMagic, kKeyStoreVersion, file_id_,
                              slot_count_ + kRegionStoreSlotBlock, g + 1};
  const StoreCopyBytes bytes = encode_store_header(header, mac_key_);
  for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
    if (auto w = write_slot_copy(path_, header_copy_offset(c), bytes); !w.ok())
      return Err{io(std::move(w).error())};
  }
  const std::uint32_t first = slot_count_;
  slot_count_ += kRegionStoreSlotBlock;
  return first;
}

// Does not check the slot's state, so the caller must pass one that is not Live, as create_key
// does with the result of find_free_slot. The overflow test comes first because g + 1 would
// otherwise wrap to 0 and slip under the binding limit.
Result<std::uint64_t, StorageError> RegionKeyStore::write_live(std::uint32_t slot, std::uint64_t region_id,
                                                               const WrappedKey& wrapped) const {
  const auto [image, chosen] = VIDU_TRY(read_slot_image(slot));
  const std::uint64_t g = chosen.record.generation;
  if (g == kU64Max) return Err{store_corrupt("region slot {} generation overflow", slot)};
  if (g + 1 > kKeyStoreGenerationBindingLimit) {
    return Err{store_corrupt("region slot {} generation exceeds the database binding range", slot)};
  }
  // Writing over the copy that was not chosen keeps the current record intact if this write is
  // torn.
  const std::uint64_t offset = slot_copy_offset(slot, other_copy(chosen.chosen));
  VIDU_TRY(write_copy(offset, SlotRecord{region_id, g + 1, wrapped, SlotState::Live}));
  const std::vector<std::uint8_t> after = VIDU_TRY(read_image());
  const auto written = decode_copy_at(after, offset, mac_key_);
  if (!is_state(written, SlotState::Live) || written->generation != g + 1) {
    return Err{store_corrupt("write_live of slot {} did not persist", slot)};
  }
  return g + 1;
}

// A failed write_live may still have reached the file, so the state found there decides: a Live
// key of this region is forgotten, a Tombstone has its sibling scrubbed, and a Free slot is
// tombstoned in both copies. A Live key of another region is left untouched and reported.
Result<void, StorageError> RegionKeyStore::clean_reserved_slot(std::uint32_t slot,
                                                               std::uint64_t region_id) const {
  const auto [image, chosen] = VIDU_TRY(read_slot_image(slot));
  const SlotRecord& r = chosen.record;
  if (r.state == SlotState::Live) {
    if (r.owner != region_id) {
      return Err{
          store_corrupt("reserved region slot {} changed owner from {} to {}", slot, region_id, r.owner)};
    }
    return forget_slot(slot, region_id, r.generation);
  }
  if (r.state == SlotState::Tombstone) return scrub_sibling(slot, r.generation, chosen.chosen, image);
  // Free: burn the generation a Live key might have been recorded under.
  if (r.generation == kU64Max) {
    return Err{store_corrupt("region slot {} generation overflow during reservation cleanup", slot)};
  }
  // For a Free slot at generation 0 the failed key would have carried 1. Both copies become
  // tombstones at 1, so the next key written here gets 2 and cannot be confused with the failed
  // one.
  const SlotRecord tomb = tombstone_at(r.generation + 1);
  VIDU_TRY(write_copy(slot_copy_offset(slot, chosen.chosen), tomb));
  VIDU_TRY(write_copy(slot_copy_offset(slot, other_copy(chosen.chosen)), tomb));
  const std::vector<std::uint8_t> after = VIDU_TRY(read_image());
  for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
    const auto written = decode_copy_at(after, slot_copy_offset(slot, c), mac_key_);
    if (!is_state(written, SlotState::Tombstone) || written->generation != tomb.generation) {
      return Err{store_corrupt("cleanup of reserved region slot {} did not persist", slot)};
    }
  }
  return {};
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> RegionKeyStore::read_slots(
    std::span<const std::uint32_t> slots) const {
  auto fd = open_regular_file(path_, false);
  if (!fd.ok()) return Err{io(std::move(fd).error())};
  return read_records(fd->get(), slot_count_, mac_key_, slots);
}

// Unlike read_slots, one unreadable slot fails the whole listing, so a caller never takes a
// partial list for the complete one.
Result<std::vector<LiveRegionSlot>, StorageError> RegionKeyStore::live_slots() const {
  const std::vector<std::uint8_t> image = VIDU_TRY(read_image());
  std::vector<LiveRegionSlot> out;
  for (std::uint32_t s = 0; s < slot_count_; ++s) {
    if (beyond(image, s)) return Err{store_corrupt("slot {} out of bounds", s)};
    const ChosenSlot c = VIDU_TRY(pick_copy(s, copy_at(image, slot_copy_offset(s, SlotCopy::A)),
                                            copy_at(image, slot_copy_offset(s, SlotCopy::B))));
    if (c.record.state == SlotState::Live) out.push_back({c.record.owner, s, c.record.generation});
  }
  return out;
}

Result<std::pair<std::uint32_t, std::uint64_t>, StorageError> RegionKeyStore::create_key(
    std::uint64_t region_id, const WrappedKey& wrapped) {
  const std::uint32_t slot = VIDU_TRY(find_free_slot());
  auto written = write_live(slot, region_id, wrapped);
  if (written.ok()) return std::pair{slot, *written};
  // When cleanup succeeds the caller sees the original write error; otherwise both messages are
  // joined, since the slot may still hold the key.
  auto cleaned = clean_reserved_slot(slot, region_id);
  if (cleaned.ok()) return Err{std::move(written).error()};
  return Err{store_corrupt("{}; additionally failed to clean region slot {}: {}", written.error().message(),
                           slot, cleaned.error().message())};
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_region_slots_unopened(
    const std::filesystem::path& path, std::uint64_t file_id, const SecretKey32& mac_key,
    std::span<const std::uint32_t> slots) {
  auto opened = open_regular_file(path, false);
  if (!opened.ok()) return Err{io(std::move(opened).error())};
  const UniqueFd fd = std::move(*opened);
  StoreCopyBytes a, b;
  auto read = read_exact_at(fd.get(), 0, a);
  if (read.ok()) read = read_exact_at(fd.get(), kSlotCopySize, b);
  if (!read.ok()) return Err{io(std::move(read).error())};
  const auto header = effective_header_of(a, b, kRegionStoreMagic, file_id, mac_key);
  if (!header) return Err{store_corrupt("no valid header copy (wrong key or corrupt store)")};
  // Header, length and slots all come from the same descriptor, so replacing the file at this path
  // meanwhile cannot mix two stores.
  auto length = file_length(fd.get());
  if (!length.ok()) return Err{io(std::move(length).error())};
  return read_records(fd.get(), unopened_slot_count(header->slot_count, *length), mac_key, slots);
}

}  // namespace viduvurar::storage
