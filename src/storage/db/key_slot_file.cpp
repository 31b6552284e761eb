/*
 * Keeps wrapped keys in a file of numbered slots, each held as two authenticated copies behind a
 * header that is also held twice. A new key is written over the copy not in force, one generation
 * higher, and an erasure puts tombstones over both copies. Opening checks every slot, fixes the
 * file's length and finishes half-done erasures before slots are handed out. Memory holds just the
 * slot count and, under the Stack policy, a list of free slots. No lock is taken here, so callers
 * must serialize the methods that change the store.
 */
#include "storage/db/key_slot_file.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/bytes.hpp"
#include "storage/db/key_slot_batch.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/sized_read.hpp"

namespace viduvurar::storage {

// Atom slots are handed out from a list in memory, and an open repairs them in one batch. The
// texts are matched to their fields by position, so a new one must go in at the same place in both
// tables. Their placeholders are filled in the order the arguments are passed; a text may leave
// out trailing arguments, as the write_live one does with the slot.
const KeySlotKind kAtomKeySlots{
    kAtomStoreMagic,
    kAtomStoreSlotBlock,
    kAtomStoreGrowthLimit,
    FreeSlotPolicy::Stack,
    true,
    {
        "atom key store '{}' is missing",
        "atom store smaller than header",
        "no valid atom-store header copy (wrong key or corrupt store)",
        "no valid atom-store header copy",
        "atom-store slot count overflow",
        "atom-store header generation overflow",
        "atom slot {} out of bounds",
        "atom slot {}: no valid copy",
        "open scrub of atom slot {} did not persist",
        "sibling scrub of atom slot {} did not persist",
        "forget of atom slot {} which holds no live key",
        "atom slot {} holds atom {} not {}",
        "atom slot {} holds atom {} at gen {} not {}",
        "atom slot {} generation overflow",
        "atom slot {} generation cannot advance past {}",
        "atom slot {} is tombstoned at gen {} before {}",
        "tombstone of atom slot {} did not persist",
        "atom slot {} generation exceeds the database binding range",
        "write_live did not persist",
        "reserved atom slot {} changed owner from {} to {}",
        "atom slot {} generation overflow during reservation cleanup",
        "cleanup of reserved atom slot {} did not persist",
        "atom slot {}",
    },
};

// Region slots are found by scanning the file for each new key, so no free list is kept, and an
// open repairs them one at a time.
const KeySlotKind kRegionKeySlots{
    kRegionStoreMagic,
    kRegionStoreSlotBlock,
    kRegionStoreGrowthLimit,
    FreeSlotPolicy::Scan,
    false,
    {
        "region key store '{}' is missing",
        "store smaller than header",
        "no valid header copy (wrong key or corrupt store)",
        "no valid header copy",
        "region-store slot count overflow",
        "region-store header generation overflow",
        "slot {} out of bounds",
        "slot {} has no valid copy",
        "sibling scrub of slot {} did not persist",
        "sibling scrub of slot {} did not persist",
        "forget of slot {} which holds no live key",
        "slot {} holds region {} not {}",
        "slot {} holds region {} at gen {} not {}",
        "region slot {} generation overflow",
        "region slot {} generation cannot advance past {}",
        "region slot {} is tombstoned at gen {} before {}",
        "tombstone of slot {} did not persist",
        "region slot {} generation exceeds the database binding range",
        "write_live of slot {} did not persist",
        "reserved region slot {} changed owner from {} to {}",
        "region slot {} generation overflow during reservation cleanup",
        "cleanup of reserved region slot {} did not persist",
        "region slot {}",
    },
};

namespace {

// Generations are compared with this before one is added, so they are refused at the top and do
// not wrap to 0, which would make a new record look older than the one it replaces.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

StorageError slot_io(IoError e) { return StorageError::io(std::move(e)); }

template <class... A>
StorageError corrupt(const char* text, A&&... args) {
  // The text is picked at run time, hence fmt::runtime. Surplus arguments are ignored, but a text
  // with more placeholders than arguments makes fmt throw.
  return StorageError::region_store_corrupt(fmt::format(fmt::runtime(text), std::forward<A>(args)...));
}

Result<UniqueFd, StorageError> open_read(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, false);
  if (!fd.ok()) return Err{slot_io(std::move(fd).error())};
  return std::move(fd).value();
}

// open_read with the file's length at the open (no second fstat).
Result<SizedFile, StorageError> open_read_sized(const std::filesystem::path& path) {
  auto file = open_regular_file_sized(path);
  if (!file.ok()) return Err{slot_io(std::move(file).error())};
  return std::move(file).value();
}

Result<StoreCopyBytes, StorageError> read_copy_bytes(int fd, std::uint64_t offset) {
  StoreCopyBytes bytes;
  if (auto r = read_exact_at(fd, offset, bytes); !r.ok()) return Err{slot_io(std::move(r).error())};
  return bytes;
}

// Any generation will do: what matters to the callers is that the copy no longer holds a key. An
// invalid copy is not a tombstone, so it gets scrubbed too.
bool is_tombstone(const std::optional<SlotRecord>& r) { return r && r->state == SlotState::Tombstone; }
// Used to read back a write: both state and generation must match, so an older record left in
// place does not pass for the new one.
bool is_at(const std::optional<SlotRecord>& r, SlotState state, std::uint64_t generation) {
  return r && r->state == state && r->generation == generation;
}

// Slots read together: the requested slots in slot order, cut into spans
// of at most kSpanSlots slots whose neighbours lie at most kSpanGap unasked
// slots apart; each span is one pread. A slot costs 1 KiB of copying and a
// pread about as much as a few of them, so small gaps are read through.
constexpr std::uint32_t kSpanSlots = 128;
constexpr std::uint32_t kSpanGap = 4;

// The chosen copy of `slot` from the bytes of both its copies.
Result<ChosenSlot, StorageError> choose_from(const KeySlotKind& kind, std::span<const std::uint8_t> both,
                                             const SlotMac& mac, std::uint32_t slot) {
  const auto chosen =
      choose_slot_copy(both.first<kSlotCopySize>(), both.subspan<kSlotCopySize, kSlotCopySize>(), mac);
  if (!chosen) return Err{corrupt(kind.texts.no_valid_copy, slot)};
  return *chosen;
}

Result<ChosenSlot, StorageError> read_slot_alone(const KeySlotKind& kind, int fd, const SlotMac& mac,
                                                 std::uint32_t slot) {
  // The single read below covers the whole slot because the two copies fill it exactly.
  static_assert(kKeyStoreSlotSize == 2 * kSlotCopySize);
  std::array<std::uint8_t, kKeyStoreSlotSize> both;
  if (auto r = read_exact_at(fd, slot_copy_offset(slot, SlotCopy::A), both); !r.ok()) {
    return Err{slot_io(std::move(r).error())};
  }
  return choose_from(kind, both, mac, slot);
}

}  // namespace

namespace {

// read_chosen_slots under a keyed MAC state, with `head` the bytes already
// read from offset 0 of the file: a slot whose two copies lie inside it is
// chosen from those bytes, the others are read.
std::vector<Result<ChosenSlot, StorageError>> read_chosen_slots_after_head(
    const KeySlotKind& kind, int fd, std::uint32_t slot_count, const SlotMac& mac,
    std::span<const std::uint32_t> slots, std::span<const std::uint8_t> head) {
  // The output has one entry per request, in request order. Slots out of bounds or inside the head
  // are settled in this first pass; the rest get a placeholder and are filled in by position
  // later.
  std::vector<Result<ChosenSlot, StorageError>> out;
  out.reserve(slots.size());
  std::vector<std::size_t> order;  // positions of in-bounds requests still to read
  order.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::uint64_t at = slot_copy_offset(slots[i], SlotCopy::A);
    if (slots[i] >= slot_count) {
      out.emplace_back(Err{corrupt(kind.texts.out_of_bounds, slots[i])});
    } else if (at + kKeyStoreSlotSize <= head.size()) {
      out.emplace_back(choose_from(kind, head.subspan(static_cast<std::size_t>(at), kKeyStoreSlotSize), mac,
                                   slots[i]));
    } else {
      // The placeholder keeps the positions aligned. Each position put in order is overwritten by
      // settle below, whether its span is read well or not.
      out.emplace_back(ChosenSlot{});
      order.push_back(i);
    }
  }
  if (order.empty()) return out;
  // Positions are sorted and not the slots themselves, so each result finds its way back to its
  // request. A slot asked for twice ends up as two neighbours with distance 0, and both are
  // answered from the same bytes.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slots[a] < slots[b]; });
  std::vector<std::uint8_t> buffer;
  const auto settle = [&](std::size_t at, Result<ChosenSlot, StorageError> chosen) { out[at] = std::move(chosen); };
  for (std::size_t begin = 0; begin < order.size();) {
    const std::uint32_t first = slots[order[begin]];
    std::size_t end = begin + 1;
    while (end < order.size()) {
      const std::uint32_t next = slots[order[end]];
      // With slot 10 first, slot 15 still joins, as four unasked slots lie between, while slot 16
      // would start a new span. In a dense run from 10, slot 137 is the last to join, which makes
      // 128 slots. The unsigned differences cannot wrap because the slots are in ascending order.
      if (next - slots[order[end - 1]] > kSpanGap + 1 || next - first >= kSpanSlots) break;
      ++end;
    }
    const std::uint32_t span = slots[order[end - 1]] - first + 1;
    buffer.resize(static_cast<std::size_t>(span) * kKeyStoreSlotSize);
    if (read_exact_at(fd, slot_copy_offset(first, SlotCopy::A), buffer).ok()) {
      for (std::size_t j = begin; j < end; ++j) {
        const std::uint32_t slot = slots[order[j]];
        // The buffer starts at the span's first slot, so offsets are relative to it: in a span
        // from slot 10, slot 12 lies two slot sizes in.
        const std::size_t at = static_cast<std::size_t>(slot - first) * kKeyStoreSlotSize;
        const std::span<const std::uint8_t> both(buffer.data() + at, kKeyStoreSlotSize);
        settle(order[j], choose_from(kind, both, mac, slot));
      }
    } else {
      for (std::size_t j = begin; j < end; ++j) {
        settle(order[j], read_slot_alone(kind, fd, mac, slots[order[j]]));
      }
    }
    begin = end;
  }
  return out;
}

}  // namespace

// One chosen slot or failure per requested slot, in request order, exactly
// as reading each slot alone would give them: a span whose read fails or
// comes back short is read again slot by slot, so each slot gets its own
// outcome.
std::vector<Result<ChosenSlot, StorageError>> read_chosen_slots(const KeySlotKind& kind, int fd,
                                                                std::uint32_t slot_count, const SecretKey32& key,
                                                                std::span<const std::uint32_t> slots) {
  // With an empty head no slot can lie inside it, so every slot in bounds is read from the file.
  return read_chosen_slots_after_head(kind, fd, slot_count, SlotMac(key), slots, {});
}

namespace {

// The records of read_chosen_slots, without the copies they came from.
std::vector<Result<SlotRecord, StorageError>> records_of(std::vector<Result<ChosenSlot, StorageError>> chosen) {
  std::vector<Result<SlotRecord, StorageError>> out;
  out.reserve(chosen.size());
  for (auto& c : chosen) {
    if (c.ok()) {
      out.emplace_back(c->record);
    } else {
      out.emplace_back(Err{std::move(c).error()});
    }
  }
  return out;
}

std::vector<Result<SlotRecord, StorageError>> read_records(const KeySlotKind& kind, int fd,
                                                           std::uint32_t slot_count, const SecretKey32& key,
                                                           std::span<const std::uint32_t> slots) {
  return records_of(read_chosen_slots(kind, fd, slot_count, key, slots));
}

// The whole store file with its effective slot count, checked as an open does.
struct StoreImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t slot_count = 0;
};
Result<StoreImage, StorageError> read_store_image(const KeySlotKind& kind, const std::filesystem::path& path,
                                                  std::uint64_t file_id, const SecretKey32& key) {
  auto bytes = read_regular_file(path);
  if (!bytes.ok()) return Err{slot_io(std::move(bytes).error())};
  // The length is tested first because both header copies are taken from fixed offsets just below.
  if (bytes->size() < kKeyStoreHeaderArea) return Err{corrupt(kind.texts.smaller_than_header)};
  const auto header =
      effective_header_of(copy_at(*bytes, 0), copy_at(*bytes, kSlotCopySize), kind.magic, file_id, key);
  if (!header) return Err{corrupt(kind.texts.no_header_copy)};
  // The count is settled from the header and the actual file size together, so the header's number
  // is not taken alone.
  const std::uint32_t count = effective_slot_count(header->slot_count, bytes->size());
  return StoreImage{std::move(bytes).value(), count};
}

// The chosen copy of each slot of an image; a slot beyond the bytes or with
// no valid copy ends the walk.
template <class Visit>
Result<void, StorageError> for_each_slot(const KeySlotKind& kind, const std::vector<std::uint8_t>& image,
                                         std::uint32_t slot_count, const SecretKey32& key, Visit&& visit) {
  // The MAC state is keyed once and reused for the whole walk.
  const SlotMac mac(key);
  for (std::uint32_t s = 0; s < slot_count; ++s) {
    // key_store_length(s + 1) is where slot s ends. The sum is made in 64 bits so that the largest
    // slot number does not wrap to 0.
    if (image.size() < key_store_length(static_cast<std::uint64_t>(s) + 1)) {
      return Err{corrupt(kind.texts.out_of_bounds, s)};
    }
    const auto chosen = choose_slot_copy(copy_at(image, slot_copy_offset(s, SlotCopy::A)),
                                         copy_at(image, slot_copy_offset(s, SlotCopy::B)), mac);
    if (!chosen) return Err{corrupt(kind.texts.no_valid_copy, s)};
    // An error from the visitor ends the walk just as a bad slot does, so visitors can write
    // repairs and report failures.
    VIDU_TRY(visit(s, *chosen));
  }
  return {};
}

Result<std::vector<LiveKeySlot>, StorageError> collect_live(const KeySlotKind& kind,
                                                            const std::vector<std::uint8_t>& image,
                                                            std::uint32_t slot_count, const SecretKey32& key) {
  // Entries come out in ascending slot order. One unreadable slot fails the whole listing, so a
  // caller does not take a partial list for the complete one.
  std::vector<LiveKeySlot> out;
  VIDU_TRY(for_each_slot(kind, image, slot_count, key,
                         [&](std::uint32_t s, const ChosenSlot& c) -> Result<void, StorageError> {
                           if (c.record.state == SlotState::Live)
                             out.push_back({c.record.owner, s, c.record.generation});
                           return {};
                         }));
  return out;
}

// The header area of a store file: its first kKeyStoreHeaderArea bytes, or
// the whole file when it is shorter. A growth checks the header copies only,
// so it reads them and not the slots (a whole-file read would make each
// growth cost the size of the store).
Result<std::vector<std::uint8_t>, IoError> read_header_area(const std::filesystem::path& path) {
  const UniqueFd fd = VIDU_TRY(open_regular_file(path, false));
  const std::uint64_t length = VIDU_TRY(file_length(fd.get()));
  // The minimum is taken in 64 bits before the cast, so a huge file cannot truncate to a small
  // size.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(length, kKeyStoreHeaderArea)));
  VIDU_TRY(read_exact_at(fd.get(), 0, out));
  return out;
}

// A header copy of the image at `offset` for growth: a copy the file holds
// only in part is checked over what is there (its tag covers bytes 0..59),
// but copy A must be whole.
std::optional<KeyStoreHeader> header_for_growth(const KeySlotKind& kind, const std::vector<std::uint8_t>& image,
                                                SlotCopy copy, std::uint64_t file_id, const SecretKey32& key) {
  const std::uint64_t offset = header_copy_offset(copy);
  const std::uint64_t needed =
      copy == SlotCopy::A ? kSlotCopySize : offset + kKeyStoreHeaderMacLen + kMacLen;
  // Past this test the image reaches beyond the copy's offset, so the subtraction in the memcpy
  // length below cannot wrap.
  if (image.size() < needed) return std::nullopt;
  // Zeroed, because a partly present copy B fills just the front of the buffer.
  StoreCopyBytes bytes{};
  std::memcpy(bytes.data(), image.data() + offset, std::min<std::size_t>(kSlotCopySize, image.size() - offset));
  return valid_header_copy(bytes, kind.magic, file_id, key);
}

}  // namespace

Result<KeySlotFile, StorageError> KeySlotFile::open(const KeySlotKind& kind, const std::filesystem::path& path,
                                                    std::uint64_t file_id, const SecretKey32& mac_key,
                                                    bool create) {
  KeySlotFile store(kind, path, file_id, mac_key.clone());
  struct stat st;
  // lstat looks at the path itself, so a symbolic link, even a dangling one, counts as something
  // present and does not lead to a new store being created.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file may lead to creation; any other failure, such as a denied directory, is
    // reported.
    if (errno != ENOENT) return Err{StorageError::io_errno(errno)};
    if (!create) {
      return Err{slot_io(IoError::make(IoError::Kind::NotFound, fmt::format(fmt::runtime(kind.texts.missing),
                                                                       path.native())))};
    }
    const auto image = new_key_store_image(kind.magic, file_id, kind.slot_block, mac_key);
    if (auto made = create_key_file(path, image); !made.ok()) return Err{slot_io(std::move(made).error())};
    // The count must be set before the releases, since release_slot drops any slot at or beyond
    // it.
    store.set_slot_count(kind.slot_block);
    // Released from the highest down, so the list ends with slot 0 and keys are handed out in
    // ascending order. With a block of 4 the list is 3, 2, 1, 0, and the back is taken first.
    for (std::uint32_t s = kind.slot_block; s-- > 0;) store.release_slot(s, 0);
    return store;
  }

  StoreImage image = VIDU_TRY(read_store_image(kind, path, file_id, mac_key));
  const std::uint64_t length = key_store_length(image.slot_count);
  // A growth appends slots before it rewrites the header, so one that stopped midway can leave
  // bytes the count does not cover. They are cut from the file durably, and the image follows so
  // that the walk below sees the same length.
  if (image.bytes.size() != length) {
    if (auto cut = truncate_durable(path, length); !cut.ok()) return Err{slot_io(std::move(cut).error())};
    image.bytes.resize(length);
  }
  store.set_slot_count(image.slot_count);
  // Runs before the store is returned, so no caller gets a slot while an unfinished erasure is
  // still on disk.
  VIDU_TRY(store.repair_on_open(image.bytes));
  return store;
}

// Works in three steps: the walk collects free slots and needed repairs, the repairs are written
// and read back, and the slots are listed last. If a repair fails, the open fails and nothing has
// been handed out.
Result<void, StorageError> KeySlotFile::repair_on_open(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint32_t> free;
  std::vector<SlotCopyWrite> repairs;
  std::vector<std::uint32_t> repaired_slots;
  VIDU_TRY(for_each_slot(*kind_, image, slot_count_, mac_key_,
                         [&](std::uint32_t s, const ChosenSlot& c) -> Result<void, StorageError> {
                           const SlotRecord& r = c.record;
                           // A slot whose generation has reached the limit is left out, because
                           // the next key would need a generation beyond it and plan_live_copy
                           // would refuse.
                           if (r.state != SlotState::Live && r.generation < kKeyStoreGenerationBindingLimit) {
                             free.push_back(s);
                           }
                           if (r.state != SlotState::Tombstone) return {};
                           const std::uint64_t other = slot_copy_offset(s, other_copy(c.chosen));
                           // A tombstone beside anything else marks an erasure that stopped
                           // between its two writes, and the other copy may still hold the wrapped
                           // key. It is replaced by a tombstone of the same generation.
                           if (is_tombstone(decode_slot_copy(copy_at(image, other), mac_key_))) return {};
                           repairs.emplace_back(other, encode_slot_copy(tombstone_at(r.generation), mac_key_));
                           repaired_slots.push_back(s);
                           return {};
                         }));
  // One batch with one flush, or one durable write and read-back per slot.
  const std::size_t group = kind_->batch_open_repairs ? std::max<std::size_t>(repairs.size(), 1) : 1;
  // Three repairs on an atom store make one round of three, with one write and one read-back of
  // the file; on a region store they make three rounds.
  for (std::size_t begin = 0; begin < repairs.size(); begin += group) {
    const std::size_t end = std::min(repairs.size(), begin + group);
    const std::span<const SlotCopyWrite> batch(repairs.data() + begin, end - begin);
    if (auto w = write_slot_copies(batch); !w.ok()) return Err{slot_io(std::move(w).error())};
    auto after = read_regular_file(path_);
    if (!after.ok()) return Err{slot_io(std::move(after).error())};
    for (std::size_t i = begin; i < end; ++i) {
      // The file is read again and decoded, so a repair counts once it is found in the file.
      // repaired_slots runs parallel to repairs and names the slot for the error.
      if (!is_tombstone(decode_copy_at(*after, repairs[i].first, mac_key_))) {
        return Err{corrupt(texts().open_scrub, repaired_slots[i])};
      }
    }
  }
  // Walked backwards so that the lowest free slot is at the back of the list and goes out first.
  // The slots were filtered by generation above, so 0 is passed to get through the check in
  // release_slot.
  for (auto it = free.rbegin(); it != free.rend(); ++it) release_slot(*it, 0);
  return {};
}

// Keeps listed_ as long as the slot count, which release_slot relies on when it indexes by slot.
// The Scan policy has no list, so its listed_ stays empty.
void KeySlotFile::set_slot_count(std::uint32_t count) {
  slot_count_ = count;
  if (kind_->policy == FreeSlotPolicy::Stack) listed_.resize(count, false);
}

void KeySlotFile::release_slot(std::uint32_t slot, std::uint64_t generation) {
  if (kind_->policy != FreeSlotPolicy::Stack) return;
  // Spent, out-of-range and already listed slots are dropped silently, so callers may release the
  // same slot twice. A slot listed twice would be handed out to two keys.
  if (generation >= kKeyStoreGenerationBindingLimit || slot >= slot_count_ || listed_[slot]) return;
  listed_[slot] = true;
  free_.push_back(slot);
}

// listed_ and free_ change together: a slot is marked exactly while it is in the list. The find
// therefore succeeds once the mark has been seen, and the erase gets a valid position.
void KeySlotFile::unlist_slot(std::uint32_t slot) {
  if (kind_->policy != FreeSlotPolicy::Stack || slot >= slot_count_ || !listed_[slot]) return;
  listed_[slot] = false;
  free_.erase(std::find(free_.begin(), free_.end(), slot));
}

// Makes room for n keys with one growth where taking slots singly would grow block by block. It
// does nothing under the Scan policy or when enough slots are listed.
Result<void, StorageError> KeySlotFile::reserve_free(std::size_t n) {
  if (kind_->policy != FreeSlotPolicy::Stack || free_.size() >= n) return {};
  const std::uint64_t block = kind_->slot_block;
  // Rounds up to whole blocks: with n = 10, 3 slots free and a block of 4, the 7 missing slots
  // need (7 + 3) / 4 = 2 blocks. The early return above keeps the subtraction from wrapping.
  const std::uint64_t blocks = (n - free_.size() + block - 1) / block;
  // The last of `blocks` one-block growths starts at this count.
  if (slot_count_ + (blocks - 1) * block > kind_->growth_limit) return {};
  // Remembers where the new slots will begin. With 7, 2 listed and 9, 8 added, the list 7, 2, 9, 8
  // is rotated to 9, 8, 7, 2, so slots go out as 2, 7, 8, 9.
  const std::size_t listed = free_.size();
  VIDU_TRY(grow(static_cast<std::uint32_t>(blocks)));
  // The slots listed before still go out first, as they would have before
  // any one-block growth.
  std::rotate(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(listed), free_.end());
  return {};
}

// Adds free slots at the end of the file and returns the first of them. The slots are appended
// before the header counts them, so a stop in between leaves a header that still describes the old
// store, and the next open settles the length.
Result<std::uint32_t, StorageError> KeySlotFile::grow(std::uint32_t blocks) {
  VIDU_ASSERT(blocks >= 1, "a growth adds at least one block");
  const std::uint64_t added = static_cast<std::uint64_t>(kind_->slot_block) * blocks;
  // The limit applies to the count at which the last block starts, not to the final count. With a
  // limit of 100, a block of 10 and 90 slots, two blocks pass because the second starts at exactly
  // 100.
  if (slot_count_ + added - kind_->slot_block > kind_->growth_limit) return Err{corrupt(texts().slot_count_overflow)};
  auto image = read_header_area(path_);
  if (!image.ok()) return Err{slot_io(std::move(image).error())};
  const auto a = header_for_growth(*kind_, *image, SlotCopy::A, file_id_, mac_key_);
  const auto b = header_for_growth(*kind_, *image, SlotCopy::B, file_id_, mac_key_);
  if (!a && !b) return Err{corrupt(texts().no_header_copy_grow)};
  // The new header must outrank both existing copies, so it builds on the higher generation; an
  // invalid copy counts as 0.
  const std::uint64_t g = std::max(a ? a->generation : 0, b ? b->generation : 0);
  if (g == kU64Max) return Err{corrupt(texts().header_gen_overflow)};
  const auto new_count = static_cast<std::uint32_t>(slot_count_ + added);
  if (auto appended = append_durable(path_, free_slot_block(static_cast<std::uint32_t>(added), mac_key_));
      !appended.ok()) {
    return Err{slot_io(std::move(appended).error())};
  }
  // Both copies get the same bytes, at one generation above the highest found.
  const StoreCopyBytes header =
      encode_store_header(KeyStoreHeader{kind_->magic, kKeyStoreVersion, file_id_, new_count, g + 1}, mac_key_);
  // The copies are written one after the other, so while A is being replaced B still holds its
  // previous content.
  for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
    if (auto w = write_slot_copy(path_, header_copy_offset(c), header); !w.ok()) return Err{slot_io(std::move(w).error())};
  }
  // The old count is the number of the first new slot. It is kept before set_slot_count raises the
  // count, which has to happen before the new slots can be released.
  const std::uint32_t first = slot_count_;
  set_slot_count(new_count);
  // Descending again, so the first new slot is taken first.
  for (std::uint32_t s = slot_count_; s-- > first;) release_slot(s, 0);
  return first;
}

// Returns the lowest reusable slot, or slot_count_ when there is none, which is not a valid slot
// number. A slot with no valid copy before the first free one is an error and is not skipped.
Result<std::uint32_t, StorageError> KeySlotFile::scan_free_slot() const {
  auto image = read_regular_file(path_);
  if (!image.ok()) return Err{slot_io(std::move(image).error())};
  const SlotMac mac(mac_key_);
  for (std::uint32_t s = 0; s < slot_count_; ++s) {
    if (image->size() < key_store_length(static_cast<std::uint64_t>(s) + 1)) {
      return Err{corrupt(texts().out_of_bounds, s)};
    }
    const auto c = choose_slot_copy(copy_at(*image, slot_copy_offset(s, SlotCopy::A)),
                                    copy_at(*image, slot_copy_offset(s, SlotCopy::B)), mac);
    if (!c) return Err{corrupt(texts().no_valid_copy, s)};
    if (c->record.state != SlotState::Live && c->record.generation < kKeyStoreGenerationBindingLimit) return s;
  }
  return slot_count_;
}

// Hands out a slot without marking it in the file. Under the Stack policy it leaves the list, so a
// caller whose write fails must give it back, as write_key does; under Scan it stays free on disk
// until a key is written.
Result<std::uint32_t, StorageError> KeySlotFile::take_free_slot() {
  if (kind_->policy == FreeSlotPolicy::Scan) {
    const std::uint32_t slot = VIDU_TRY(scan_free_slot());
    if (slot < slot_count_) return slot;
    // grow returns the first new slot, which is free by construction, so no second scan is needed.
    return grow();
  }
  if (free_.empty()) VIDU_TRY(grow());
  VIDU_ASSERT(!free_.empty(), "grow pushes free slots");
  const std::uint32_t slot = free_.back();
  free_.pop_back();
  // The mark is cleared along with the pop; otherwise a later release_slot would take the slot for
  // listed and drop it for good.
  listed_[slot] = false;
  return slot;
}

Result<ChosenSlot, StorageError> KeySlotFile::read_slot(int fd, std::uint32_t slot) const {
  return read_key_slot(*kind_, fd, slot_count_, mac_key_, slot);
}

Result<ChosenSlot, StorageError> KeySlotFile::read_slot(std::uint32_t slot) const {
  const UniqueFd fd = VIDU_TRY(open_read(path_));
  return read_slot(fd.get(), slot);
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> KeySlotFile::read_slots(
    std::span<const std::uint32_t> slots) const {
  // The outer error stands for a file that will not open. Failures of single slots, including
  // those out of bounds, are entries in the returned vector.
  const UniqueFd fd = VIDU_TRY(open_read(path_));
  return read_records(*kind_, fd.get(), slot_count_, mac_key_, slots);
}

Result<std::vector<LiveKeySlot>, StorageError> KeySlotFile::live_slots() const {
  // Reads the file afresh, since the object keeps no copy of the records in memory.
  auto image = read_regular_file(path_);
  if (!image.ok()) return Err{slot_io(std::move(image).error())};
  return collect_live(*kind_, *image, slot_count_, mac_key_);
}

Result<std::optional<SlotRecord>, StorageError> read_slot_copy(int fd, std::uint64_t offset,
                                                               const SecretKey32& mac_key) {
  // A failed read is an error, while a copy that does not verify comes back as an empty optional,
  // so callers can tell the two apart.
  const StoreCopyBytes bytes = VIDU_TRY(read_copy_bytes(fd, offset));
  return decode_slot_copy(bytes, mac_key);
}

Result<std::optional<SlotRecord>, StorageError> KeySlotFile::read_copy(std::uint64_t offset) const {
  const UniqueFd fd = VIDU_TRY(open_read(path_));
  return read_slot_copy(fd.get(), offset, mac_key_);
}

// Writes without checking. Callers that need to know the record has arrived read it back
// afterwards.
Result<void, StorageError> KeySlotFile::write_copy(std::uint64_t offset, const SlotRecord& content) const {
  if (auto w = write_slot_copy(path_, offset, encode_slot_copy(content, mac_key_)); !w.ok()) {
    return Err{slot_io(std::move(w).error())};
  }
  return {};
}

namespace {

// Writes copies[0..n), which lie back to back in the file from copies[0]'s
// offset, with positioned gather writes (a short write goes on from where
// it stopped; one that accepts no byte fails as write_all's does).
Result<void, IoError> pwrite_adjacent_slot_copies(int fd, std::span<const SlotCopyWrite> copies) {
  constexpr std::size_t kMaxCopiesPerCall = 64;
  std::array<iovec, kMaxCopiesPerCall> iov{};
  std::size_t next = 0, skip = 0;  // the first copy not yet written whole, bytes of it written
  while (next < copies.size()) {
    const std::size_t n = std::min(kMaxCopiesPerCall, copies.size() - next);
    for (std::size_t i = 0; i < n; ++i) {
      const StoreCopyBytes& bytes = copies[next + i].second;
      // Only the first entry of a call can be partly written already, so skip applies to it alone.
      // The const_cast is there because iovec has no const form; pwritev just reads the bytes.
      iov[i].iov_base = const_cast<std::uint8_t*>(bytes.data()) + (i == 0 ? skip : 0);
      iov[i].iov_len = bytes.size() - (i == 0 ? skip : 0);
    }
    const auto at = static_cast<off_t>(copies[next].first + skip);
    const ssize_t wrote = ::pwritev(fd, iov.data(), static_cast<int>(n), at);
    if (wrote < 0) {
      // Interrupted before any byte was written: next and skip are unchanged, so the same call is
      // made again.
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno)};
    }
    if (wrote == 0) return Err{IoError::make(IoError::Kind::Other, "failed to write whole buffer")};
    // Turns the byte count into whole copies and a remainder. With copies of 512 bytes, skip at
    // 100 and 1000 bytes written, left is 1100: next moves on by 2 and skip becomes 76.
    std::size_t left = skip + static_cast<std::size_t>(wrote);
    while (next < copies.size() && left >= kSlotCopySize) {
      left -= kSlotCopySize;
      ++next;
    }
    skip = left;
  }
  return {};
}

}  // namespace

Result<void, IoError> KeySlotFile::write_slot_copies(std::span<const SlotCopyWrite> copies) const {
  // With nothing to write the file is neither opened nor flushed.
  if (copies.empty()) return {};
  UniqueFd fd = VIDU_TRY(open_regular_file(path_, true));
  // In the given order, each run of copies that follow one another in the
  // file in one call; the flush below makes them durable together.
  for (std::size_t from = 0; from < copies.size();) {
    // Extends the run while each copy starts where the last one ended. With copies of 512 bytes,
    // offsets 4096, 4608 and 6144 give one call for the first two and another for the third.
    std::size_t to = from + 1;
    while (to < copies.size() && copies[to].first == copies[to - 1].first + kSlotCopySize) ++to;
    VIDU_TRY(pwrite_adjacent_slot_copies(fd.get(), copies.subspan(from, to - from)));
    from = to;
  }
  VIDU_TRY(full_flush(fd.get()));
  // An EINTR from close is not counted as a failure, since the flush above has already succeeded.
  if (fd.close() != 0 && errno != EINTR) return Err{IoError::from_errno(errno)};
  return {};
}

// Puts a tombstone over the copy that was not chosen, which may still hold an older wrapped key. A
// sibling that is already a tombstone of any generation is left alone, so repeated calls cost one
// read and no write.
Result<void, StorageError> KeySlotFile::scrub_sibling(std::uint32_t slot, std::uint64_t generation,
                                                      SlotCopy chosen) const {
  const std::uint64_t offset = slot_copy_offset(slot, other_copy(chosen));
  if (is_tombstone(VIDU_TRY(read_copy(offset)))) return {};
  VIDU_TRY(write_copy(offset, tombstone_at(generation)));
  // Read back from the file, so success means the old record is really no longer there.
  if (!is_tombstone(VIDU_TRY(read_copy(offset)))) return Err{corrupt(texts().sibling_scrub, slot)};
  return {};
}

Result<std::pair<SlotCopyWrite, std::uint64_t>, StorageError> KeySlotFile::plan_live(
    int fd, std::uint32_t slot, std::uint64_t owner, const WrappedKey& wrapped) const {
  return plan_live_copy(*this, slot, VIDU_TRY(read_slot(fd, slot)), owner, wrapped);
}

Result<std::pair<SlotCopyWrite, std::uint64_t>, StorageError> plan_live_copy(const KeySlotFile& file,
                                                                            std::uint32_t slot, const ChosenSlot& c,
                                                                            std::uint64_t owner,
                                                                            const WrappedKey& wrapped) {
  // The state of the current record is not looked at, so the caller must bring a slot that is free
  // to take, as take_free_slot provides; a live key would be superseded without a word.
  const std::uint64_t g = c.record.generation;
  if (g == kU64Max) return Err{corrupt(file.texts().gen_overflow, slot)};
  // The limit itself may still be used: a slot at limit - 1 gets one last key at the limit. Once
  // that key is erased, release_slot no longer lists the slot.
  if (g + 1 > kKeyStoreGenerationBindingLimit) return Err{corrupt(file.texts().binding_range, slot)};
  const SlotRecord live{owner, g + 1, wrapped, SlotState::Live};
  // The key goes over the copy that was not chosen, so if the write is torn the chosen free or
  // tombstone record is still whole.
  return std::pair{
      SlotCopyWrite{slot_copy_offset(slot, other_copy(c.chosen)), encode_slot_copy(live, file.mac_key())}, g + 1};
}

Result<std::uint64_t, StorageError> KeySlotFile::write_live(std::uint32_t slot, std::uint64_t owner,
                                                            const WrappedKey& wrapped) const {
  // Declared outside the block so that the descriptor used for reading is closed before the write
  // opens the file again.
  std::pair<SlotCopyWrite, std::uint64_t> planned;
  {
    const UniqueFd fd = VIDU_TRY(open_read(path_));
    planned = VIDU_TRY(plan_live(fd.get(), slot, owner, wrapped));
  }
  const auto& [copy, generation] = planned;
  if (auto w = write_slot_copy(path_, copy.first, copy.second); !w.ok()) return Err{slot_io(std::move(w).error())};
  // Requires a live record at exactly the planned generation, so a write that reported success but
  // did not arrive is caught here.
  if (!is_at(VIDU_TRY(read_copy(copy.first)), SlotState::Live, generation)) {
    return Err{corrupt(texts().write_persist, slot)};
  }
  return generation;
}

// Takes a slot, writes the key and returns the slot with its generation, which forget_slot later
// needs exactly.
Result<SlotGeneration, StorageError> KeySlotFile::write_key(std::uint64_t owner, const WrappedKey& wrapped) {
  const std::uint32_t slot = VIDU_TRY(take_free_slot());
  auto written = write_live(slot, owner, wrapped);
  if (written.ok()) return SlotGeneration{slot, *written};
  // The failed write may or may not have reached the file, and the slot has already left the free
  // list. Cleaning makes sure that no key remains there and returns the slot; the original error
  // is what the caller sees.
  auto cleaned = clean_reserved_slot(slot, owner);
  if (cleaned.ok()) return Err{std::move(written).error()};
  // When the cleaning fails as well, both messages are joined, because a live key may still lie in
  // the slot.
  return Err{StorageError::region_store_corrupt(fmt::format(
      "{}; additionally failed to clean {}: {}", written.error().message(),
      fmt::format(fmt::runtime(texts().named_slot), slot),
      cleaned.error().message()))};
}

// Decides what an erasure has to do. A number is the generation for the new tombstone, an empty
// result means there is nothing left to write, and an error is a mismatch. It is not a pure check:
// for a slot already tombstoned it scrubs the sibling and releases the slot.
Result<std::optional<std::uint64_t>, StorageError> KeySlotFile::plan_forget(std::uint32_t slot,
                                                                            const ChosenSlot& c,
                                                                            std::uint64_t owner,
                                                                            std::uint64_t expected,
                                                                            bool skip_other_owner) {
  const SlotRecord& r = c.record;
  const std::uint64_t g = r.generation;
  switch (r.state) {
    case SlotState::Free: return Err{corrupt(texts().forget_free, slot)};
    case SlotState::Tombstone:
      if (expected == kU64Max) return Err{corrupt(texts().cannot_advance, slot, expected)};
      // Erasing a key at generation 5 leaves a tombstone at 6, so with 5 expected a tombstone at 6
      // or later proves the key gone and the call may be repeated. One at 5 or earlier cannot come
      // from that erasure. The test above keeps expected + 1 from wrapping.
      if (g <= expected) return Err{corrupt(texts().tombstoned_before, slot, g, expected + 1)};
      VIDU_TRY(scrub_sibling(slot, g, c.chosen));  // destroyed before
      release_slot(slot, g);
      return std::optional<std::uint64_t>{};
    case SlotState::Live: break;
  }
  if (r.owner != owner) {
    // Lets a caller pass over a slot that by now belongs to another owner; forget_slot passes
    // false and gets the error below.
    if (skip_other_owner) return std::optional<std::uint64_t>{};
    return Err{corrupt(texts().holds_other, slot, r.owner, owner)};
  }
  // A different generation means a different key, even for the same owner, so it is not erased on
  // the strength of an outdated reference.
  if (g != expected) return Err{corrupt(texts().holds_at_gen, slot, owner, g, expected)};
  if (g == kU64Max) return Err{corrupt(texts().gen_overflow, slot)};
  return std::optional<std::uint64_t>{g + 1};
}

Result<void, StorageError> KeySlotFile::forget_slot(std::uint32_t slot, std::uint64_t owner,
                                                    std::uint64_t expected) {
  // The slot is read from the file at each call, so the decision rests on what is stored now.
  const ChosenSlot c = VIDU_TRY(read_slot(slot));
  const std::optional<std::uint64_t> next = VIDU_TRY(plan_forget(slot, c, owner, expected, false));
  if (!next) return {};
  // The copy in force is overwritten first and read back. If the process stops before the second
  // write, the slot already reads as a tombstone, and the next open, a reconcile or a repeated
  // forget scrubs the sibling.
  const std::uint64_t first = slot_copy_offset(slot, c.chosen);
  VIDU_TRY(write_copy(first, tombstone_at(*next)));
  if (!is_at(VIDU_TRY(read_copy(first)), SlotState::Tombstone, *next)) {
    return Err{corrupt(texts().tombstone_persist, slot)};
  }
  VIDU_TRY(write_copy(slot_copy_offset(slot, other_copy(c.chosen)), tombstone_at(*next)));
  // Listed only after both copies have been written, so a half-erased slot is not given to a new
  // key.
  release_slot(slot, *next);
  return {};
}

// Brings a slot back into use after a failed write_live, whatever that write left behind. Which
// steps are needed depends on the record now in force.
Result<void, StorageError> KeySlotFile::clean_reserved_slot(std::uint32_t slot, std::uint64_t owner) {
  const ChosenSlot c = VIDU_TRY(read_slot(slot));
  const SlotRecord& r = c.record;
  // The write did arrive although it was reported as failed. The key is erased at the generation
  // found, provided that it belongs to the expected owner.
  if (r.state == SlotState::Live) {
    if (r.owner != owner) return Err{corrupt(texts().changed_owner, slot, owner, r.owner)};
    return forget_slot(slot, owner, r.generation);
  }
  // The old tombstone is still in force, but the failed write was aimed at its sibling, so
  // whatever lies there is scrubbed.
  if (r.state == SlotState::Tombstone) {
    VIDU_TRY(scrub_sibling(slot, r.generation, c.chosen));
    release_slot(slot, r.generation);
    return {};
  }
  // Free: burning generation t + 1 makes any record of a Live key at t + 1 stale.
  if (r.generation == kU64Max) return Err{corrupt(texts().cleanup_gen_overflow, slot)};
  // A slot free at generation 0 becomes a tombstone at 1 in both copies, and the next key written
  // there gets 2.
  const std::uint64_t burned = r.generation + 1;
  VIDU_TRY(write_copy(slot_copy_offset(slot, c.chosen), tombstone_at(burned)));
  VIDU_TRY(write_copy(slot_copy_offset(slot, other_copy(c.chosen)), tombstone_at(burned)));
  // Both copies are checked, since either one could otherwise still show the failed key.
  for (SlotCopy copy : {SlotCopy::A, SlotCopy::B}) {
    if (!is_at(VIDU_TRY(read_copy(slot_copy_offset(slot, copy))), SlotState::Tombstone, burned)) {
      return Err{corrupt(texts().cleanup_persist, slot)};
    }
  }
  release_slot(slot, burned);
  return {};
}

Result<void, StorageError> KeySlotFile::reconcile_tombstones() {
  // The walk uses one snapshot while the scrubs write to the file. That is sound because each slot
  // is visited once and a scrub touches its own slot alone.
  auto image = read_regular_file(path_);
  if (!image.ok()) return Err{slot_io(std::move(image).error())};
  return for_each_slot(
      *kind_, *image, slot_count_, mac_key_,
      [&](std::uint32_t s, const ChosenSlot& c) -> Result<void, StorageError> {
        if (c.record.state != SlotState::Tombstone) return {};
        const std::uint64_t t = c.record.generation;
        // The snapshot answers first, so slots whose copies are both tombstones cost no further
        // read.
        if (!is_tombstone(decode_slot_copy(copy_at(*image, slot_copy_offset(s, other_copy(c.chosen))), mac_key_))) {
          VIDU_TRY(scrub_sibling(s, t, c.chosen));
        }
        // Brings the free list in line with the file: a reusable tombstone is listed, and one at
        // the generation limit is taken out, since a key could no longer be written there. Live
        // and free slots are left as they are.
        if (t < kKeyStoreGenerationBindingLimit) {
          release_slot(s, t);
        } else {
          unlist_slot(s);
        }
        return {};
      });
}

Result<ChosenSlot, StorageError> read_key_slot(const KeySlotKind& kind, int fd, std::uint32_t slot_count,
                                               const SecretKey32& key, std::uint32_t slot) {
  // Checked before the read, so a slot beyond the count is reported as such even if the file has
  // bytes at that place.
  if (slot >= slot_count) return Err{corrupt(kind.texts.out_of_bounds, slot)};
  // Copy B follows copy A: both in one read (a file that ends inside either
  // fails as reading them one by one would).
  return read_slot_alone(kind, fd, SlotMac(key), slot);
}

namespace {

// The effective slot count of an unopened store from its two header copies
// and its length.
Result<std::uint32_t, StorageError> unopened_count_of(const KeySlotKind& kind,
                                                      std::span<const std::uint8_t, kKeyStoreHeaderArea> headers,
                                                      std::uint64_t length, std::uint64_t file_id,
                                                      const SecretKey32& mac_key) {
  // A valid header is required as in an open, but the length is merely taken into account: the
  // file is not cut or repaired.
  const auto header = effective_header_of(
      headers.first<kSlotCopySize>(), headers.subspan<kSlotCopySize, kSlotCopySize>(), kind.magic, file_id, mac_key);
  if (!header) return Err{corrupt(kind.texts.no_header_copy)};
  return unopened_slot_count(header->slot_count, length);
}

// An unopened read fetches the header copies and, in the same read, the
// requested slots that lie within this many bytes of the start (a region
// key store's slots, the first of an atom key store's).
constexpr std::size_t kUnopenedHeadBytes = 8 * kKeyStoreSlotSize;

}  // namespace

Result<std::uint32_t, StorageError> probe_key_slot_header(const KeySlotKind& kind, int fd, std::uint64_t file_id,
                                                          const SecretKey32& mac_key) {
  std::array<std::uint8_t, kKeyStoreHeaderArea> headers;
  if (auto r = read_exact_at(fd, 0, headers); !r.ok()) return Err{slot_io(std::move(r).error())};
  // The length is taken from the same descriptor as the header, so both describe the same file
  // even if the path is replaced meanwhile.
  auto length = file_length(fd);
  if (!length.ok()) return Err{slot_io(std::move(length).error())};
  return unopened_count_of(kind, headers, *length, file_id, mac_key);
}

Result<std::vector<Result<SlotRecord, StorageError>>, StorageError> read_key_slots_unopened(
    const KeySlotKind& kind, const std::filesystem::path& path, std::uint64_t file_id, const SecretKey32& mac_key,
    std::span<const std::uint32_t> slots) {
  const SizedFile file = VIDU_TRY(open_read_sized(path));
  const int fd = file.fd.get();
  // Grows from the header area to the end of the furthest requested slot that still fits the head
  // buffer. Requests for slots 0 and 2 read up to the end of slot 2; a slot past the buffer does
  // not widen the read and gets its own later.
  std::size_t want = kKeyStoreHeaderArea;
  for (std::uint32_t slot : slots) {
    // The slots have not been checked against the count yet, as the header is still unread; a
    // number that is too high is turned down afterwards.
    const std::uint64_t end = slot_copy_offset(slot, SlotCopy::A) + kKeyStoreSlotSize;
    if (end <= kUnopenedHeadBytes) want = std::max(want, static_cast<std::size_t>(end));
  }
  std::array<std::uint8_t, kUnopenedHeadBytes> head;
  // Coming back short is allowed here, because a requested slot may lie beyond the end of a small
  // file.
  auto read = read_up_to_at(fd, 0, std::span(head.data(), want));
  if (!read.ok()) return Err{slot_io(std::move(read).error())};
  const std::size_t got = *read;
  if (got < kKeyStoreHeaderArea) {
    // A file shorter than its header copies fails as reading them does.
    if (auto r = read_exact_at(fd, 0, std::span(head.data(), kKeyStoreHeaderArea)); !r.ok()) {
      return Err{slot_io(std::move(r).error())};
    }
  }
  // Uses the length noted at the open, so no further call is needed to get it.
  const std::uint32_t count = VIDU_TRY(unopened_count_of(
      kind, std::span<const std::uint8_t, kKeyStoreHeaderArea>(head.data(), kKeyStoreHeaderArea), file.length,
      file_id, mac_key));
  const SlotMac mac(mac_key);
  // If the first read fell short of the header area, the second one has filled it, so at least
  // that many bytes of the buffer are valid. Counting more would hand uninitialized bytes to the
  // slot lookup.
  const std::size_t known = std::max(got, kKeyStoreHeaderArea);
  return records_of(read_chosen_slots_after_head(kind, fd, count, mac, slots, std::span(head.data(), known)));
}

Result<std::vector<LiveKeySlot>, StorageError> live_key_slots_unopened(const KeySlotKind& kind,
                                                                      const std::filesystem::path& path,
                                                                      std::uint64_t file_id,
                                                                      const SecretKey32& mac_key) {
  // Checks the file as an open does but changes nothing: leftover bytes are not cut and half-done
  // erasures are not finished, so it can serve a listing without opening the store.
  const StoreImage image = VIDU_TRY(read_store_image(kind, path, file_id, mac_key));
  return collect_live(kind, image.bytes, image.slot_count, mac_key);
}

}  // namespace viduvurar::storage
