// Fuzz target: the key-slot store files, the region key store and the atom
// key store, as the database finds them beside its data file.
//
// Input: u8 control, u64 owner id, then the file as a list of 512-byte
// copies, each given as u8 n and its first n bytes (the rest of the copy is
// zero); an input that ends inside a copy cuts the file there. Control bit 0
// picks the atom store (else the region store); bit 1 adds a key write and
// its erasure after opening. The store MAC key and file id are those of
// fuzz_fixtures.hpp, which the seeds are made with.
//
// Oracles: every copy that decodes re-encodes byte for byte and the copy
// chosen per slot is the valid one with the larger generation; opening the
// store (which cuts the file to its slot count and repairs tombstone
// siblings) never changes what a reader of the unopened file saw; the
// listing of live slots agrees with the slot reads; a key written after
// opening reads back as written, is destroyed by its erasure, and both
// survive reopening the store.
#include <cstring>
#include <vector>

#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/db/atom_store.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/db/region_store.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {
namespace {

using fuzz::Input;
using Reads = std::vector<Result<SlotRecord, StorageError>>;

// Slots looked at (a store of more slots is read only this far).
constexpr std::uint32_t kSlotsChecked = 16;
// Files larger than this are not built (a copy is 512 bytes).
constexpr std::size_t kMaxImage = 64 * 1024;

std::vector<std::uint8_t> image_of(Input& in) {
  std::vector<std::uint8_t> image;
  while (!in.empty() && image.size() < kMaxImage) {
    const std::size_t n = in.u8();
    const auto b = in.bytes(n);
    const std::size_t at = image.size();
    if (b.size() < n) {
      image.insert(image.end(), b.begin(), b.end());
      break;
    }
    image.resize(at + kSlotCopySize, 0);
    if (!b.empty()) std::memcpy(image.data() + at, b.data(), b.size());
  }
  return image;
}

void check_copies(const std::vector<std::uint8_t>& image, std::uint32_t magic, const SecretKey32& key) {
  if (image.size() < kKeyStoreHeaderArea) return;
  const auto header =
      effective_header_of(copy_at(image, 0), copy_at(image, kSlotCopySize), magic, fuzz::kStoreFileId, key);
  for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
    const auto h = valid_header_copy(copy_at(image, header_copy_offset(c)), magic, fuzz::kStoreFileId, key);
    if (h) {
      const StoreCopyBytes again = encode_store_header(*h, key);
      FUZZ_CHECK(std::equal(again.begin(), again.begin() + kKeyStoreHeaderMacLen + 32,
                            image.begin() + static_cast<std::ptrdiff_t>(header_copy_offset(c))));
      FUZZ_CHECK(header && header->generation >= h->generation);
    }
  }
  for (std::uint32_t s = 0;
       s < kSlotsChecked && slot_copy_offset(s, SlotCopy::B) + kSlotCopySize <= image.size(); ++s) {
    const auto a = copy_at(image, slot_copy_offset(s, SlotCopy::A));
    const auto b = copy_at(image, slot_copy_offset(s, SlotCopy::B));
    const auto ra = decode_slot_copy(a, key);
    const auto rb = decode_slot_copy(b, key);
    for (const auto& [r, bytes] : {std::pair{ra, a}, std::pair{rb, b}}) {
      if (!r) continue;
      const StoreCopyBytes again = encode_slot_copy(*r, key);
      FUZZ_CHECK(std::equal(again.begin(), again.begin() + kKeyStoreSlotMacLen + 32, bytes.begin()));
    }
    const auto chosen = choose_slot_copy(a, b, key);
    FUZZ_CHECK(chosen.has_value() == (ra || rb));
    if (!chosen) continue;
    const auto& winner = chosen->chosen == SlotCopy::A ? ra : rb;
    const auto& loser = chosen->chosen == SlotCopy::A ? rb : ra;
    FUZZ_CHECK(winner && *winner == chosen->record);
    if (loser) FUZZ_CHECK(loser->generation <= winner->generation);
  }
}

void check_same_reads(const Reads& before, const Reads& after, std::uint32_t slot_count) {
  FUZZ_CHECK(before.size() == after.size());
  for (std::uint32_t s = 0; s < before.size() && s < slot_count; ++s) {
    FUZZ_CHECK(before[s].ok() == after[s].ok());
    if (before[s].ok()) FUZZ_CHECK(before[s].value() == after[s].value());
  }
}

template <class Live>
void check_listing(const Reads& reads, const std::vector<Live>& live, std::uint32_t slot_count) {
  std::size_t listed = 0;
  for (const Live& l : live) {
    FUZZ_CHECK(l.slot < slot_count);
    if (l.slot >= reads.size()) continue;
    ++listed;
    FUZZ_CHECK(reads[l.slot].ok() && reads[l.slot]->state == SlotState::Live);
    FUZZ_CHECK(reads[l.slot]->generation == l.generation);
  }
  std::size_t live_read = 0;
  for (std::uint32_t s = 0; s < reads.size() && s < slot_count; ++s) {
    if (reads[s].ok() && reads[s]->state == SlotState::Live) ++live_read;
  }
  FUZZ_CHECK(listed == live_read);
}

WrappedKey wrapped_for(std::uint64_t owner) {
  WrappedKey w;
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<std::uint8_t>(owner >> (8 * (i % 8))) ^ static_cast<std::uint8_t>(i);
  return w;
}

void check_region_store(const std::filesystem::path& path, std::span<const std::uint32_t> slots, bool mutate,
                        std::uint64_t owner, const SecretKey32& key) {
  const auto before = read_region_slots_unopened(path, fuzz::kStoreFileId, key, slots);
  auto opened = RegionKeyStore::open(path, fuzz::kStoreFileId, key, false);
  if (!opened.ok()) return;
  RegionKeyStore store = std::move(opened).value();
  const auto after = store.read_slots(slots);
  FUZZ_CHECK(after.ok() && before.ok());
  check_same_reads(before.value(), after.value(), store.slot_count());
  const auto live = store.live_slots();
  FUZZ_CHECK(live.ok());
  std::vector<LiveRegionSlot> as_live = live.value();
  check_listing(after.value(), as_live, store.slot_count());
  if (!mutate) return;

  const WrappedKey wrapped = wrapped_for(owner);
  const auto created = store.create_key(owner, wrapped);
  if (!created.ok()) return;
  const auto [slot, generation] = created.value();
  const std::uint32_t one[] = {slot};
  const auto written = store.read_slots(one);
  FUZZ_CHECK(written.ok() && written->front().ok());
  const SlotRecord& r = written->front().value();
  FUZZ_CHECK(r.state == SlotState::Live && r.owner == owner && r.wrapped_key == wrapped &&
             r.generation == generation);
  if (!store.forget_slot(slot, owner, generation).ok()) return;
  const auto reopened = RegionKeyStore::open(path, fuzz::kStoreFileId, key, false);
  FUZZ_CHECK(reopened.ok());
  const auto gone = reopened->read_slots(one);
  FUZZ_CHECK(gone.ok() && gone->front().ok());
  FUZZ_CHECK(gone->front()->state == SlotState::Tombstone && gone->front()->generation > generation);
  FUZZ_CHECK(gone->front()->wrapped_key == WrappedKey{});
}

void check_atom_store(const std::filesystem::path& path, std::span<const std::uint32_t> slots, bool mutate,
                      std::uint64_t owner, const SecretKey32& key) {
  const auto before = read_atom_slots_unopened(path, fuzz::kStoreFileId, key, slots);
  const auto live_before = live_atom_slots_unopened(path, fuzz::kStoreFileId, key);
  auto opened = AtomKeyStore::open(path, fuzz::kStoreFileId, key, false);
  if (!opened.ok()) return;
  AtomKeyStore store = std::move(opened).value();
  const auto after = store.read_slots(slots);
  FUZZ_CHECK(after.ok() && before.ok());
  check_same_reads(before.value(), after.value(), store.slot_count());
  const auto live = store.live_slots();
  FUZZ_CHECK(live.ok() && live_before.ok() && live.value() == live_before.value());
  check_listing(after.value(), live.value(), store.slot_count());
  for (std::uint32_t s : store.free_slots()) FUZZ_CHECK(s < store.slot_count());
  if (!mutate) return;

  const WrappedKey wrapped = wrapped_for(owner);
  const auto written = store.write_key(owner, wrapped);
  if (!written.ok()) return;
  const SlotGeneration at = written.value();
  const std::uint32_t one[] = {at.slot};
  const auto read = store.read_slots(one);
  FUZZ_CHECK(read.ok() && read->front().ok());
  const SlotRecord& r = read->front().value();
  FUZZ_CHECK(r.state == SlotState::Live && r.owner == owner && r.wrapped_key == wrapped &&
             r.generation == at.generation);
  const AtomBatchItem item{owner, at.slot, at.generation};
  const auto erased = store.tombstone_batch(std::span(&item, 1));
  if (!erased.ok()) return;
  FUZZ_CHECK(erased->size() == 1 && erased->front().slot == at.slot &&
             erased->front().old_generation == at.generation);
  const auto reopened = AtomKeyStore::open(path, fuzz::kStoreFileId, key, false);
  FUZZ_CHECK(reopened.ok());
  const auto gone = reopened->read_slots(one);
  FUZZ_CHECK(gone.ok() && gone->front().ok());
  FUZZ_CHECK(gone->front()->state == SlotState::Tombstone &&
             gone->front()->generation == erased->front().new_generation);
  FUZZ_CHECK(gone->front()->wrapped_key == WrappedKey{});
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::storage;
  fuzz::Input in(data, size);
  const std::uint8_t control = in.u8();
  const std::uint64_t owner = in.u64();
  const std::vector<std::uint8_t> image = image_of(in);
  const bool atom = (control & 1) != 0;
  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};

  check_copies(image, atom ? kAtomStoreMagic : kRegionStoreMagic, key);

  const auto path =
      key_store_path(fuzz::fresh_scratch_dir() / "db", atom ? kAtomStoreExtension : kRegionStoreExtension);
  fuzz::write_file(path, image);
  std::vector<std::uint32_t> slots(kSlotsChecked);
  for (std::uint32_t s = 0; s < kSlotsChecked; ++s) slots[s] = s;
  const bool mutate = (control & 2) != 0;
  if (atom) {
    check_atom_store(path, slots, mutate, owner, key);
  } else {
    check_region_store(path, slots, mutate, owner, key);
  }
  return 0;
}
