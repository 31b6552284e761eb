// The atom key store: its free-slot list, single and batched writes, batched
// erasure, growth, repair on open, and reads of an unopened store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/bytes.hpp"

#include "storage/db/atom_store.hpp"
#include "store_support.hpp"

namespace viduvurar::storage {
namespace {

using namespace store_testing;
using Slots = std::vector<std::uint32_t>;

// Runs AtomKeyStore against real files in a temporary directory and checks both what the calls
// return and the bytes left on disk. Tests share no state; each makes its own StoreDir and opens a
// store on it with open_store. To get a half-erased or damaged store, a test forges slot copies in
// the file, then reopens the store or has the open one reconcile. A slot starts Free at generation
// 0, and the number goes up by one when a key is written and again when it is erased.
AtomKeyStore open_store(const StoreDir& d, bool create = true) {
  auto s = AtomKeyStore::open(d.path(), kFileId, d.mac(), create);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// Results come in two layers, the outer for the call and the inner for the single slot, so both
// are checked.
SlotRecord read_one(const AtomKeyStore& store, std::uint32_t slot) {
  const Slots slots{slot};
  auto r = store.read_slots(slots);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0].ok()) << (*r)[0].error().message();
  return (*r)[0].value();
}

// Atom ids count up from first_atom. The key number is cut to eight bits, so in a batch of 1000
// entry 256 wraps the same key as entry 0; the tests of large batches therefore check owners, not
// key bytes.
std::vector<AtomKeyWrite> writes(const StoreDir& d, std::uint64_t first_atom, std::size_t n) {
  std::vector<AtomKeyWrite> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({first_atom + i, d.wrapped(static_cast<std::uint8_t>(i))});
  return out;
}

TEST(AtomKeyStore, FirstKeyCreatesTheStore) {
  StoreDir d(kAtomStoreExtension);
  auto missing = AtomKeyStore::open(d.path(), kFileId, d.mac(), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "I/O error: atom key store '" + d.path().native() + "' is missing");

  AtomKeyStore store = open_store(d);
  // Two 512-byte header copies, then 256 slots of two 512-byte copies each: 1024 + 256 * 1024 =
  // 263168.
  EXPECT_EQ(size_of(d.path()), 263168u);
  EXPECT_EQ(read_file(d.path()).substr(0, 4), "SMTA");
  EXPECT_EQ(mode_of(d.path()), 0600u);
  // The result is the slot and the generation given to the key, 1 for the first key in a Free
  // slot.
  EXPECT_EQ(store.write_key(70, d.wrapped(1)).value(), (SlotGeneration{0, 1}));
  EXPECT_EQ(store.write_key(71, d.wrapped(2)).value(), (SlotGeneration{1, 1}));
  const SlotRecord r = read_one(store, 1);
  EXPECT_EQ(r.owner, 71u);
  EXPECT_EQ(r.wrapped_key, d.wrapped(2));
  EXPECT_EQ(store.live_slots().value(), (std::vector<LiveAtomSlot>{{70, 0, 1}, {71, 1, 1}}));
}

TEST(AtomKeyStore, BatchesGrowTheStore) {
  StoreDir d(kAtomStoreExtension);
  AtomKeyStore store = open_store(d);
  const auto three = store.write_key_batch(writes(d, 1, 3));
  ASSERT_TRUE(three.ok()) << three.error().message();
  EXPECT_EQ(*three, (std::vector<SlotGeneration>{{0, 1}, {1, 1}, {2, 1}}));

  const auto more = store.write_key_batch(writes(d, 10, 254));
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->back(), (SlotGeneration{256, 1}));  // the 257th key grew the store
  EXPECT_EQ(size_of(d.path()), 525312u);
  EXPECT_EQ(store.slot_count(), 512u);
  // Growth has to reach both header copies, at offsets 0 and 512. Byte 16 holds the slot count.
  for (std::uint64_t offset : {0u, 512u}) {
    const std::string header = d.raw(offset);
    EXPECT_EQ(load_le32(header.data() + 16), 512u);
    EXPECT_EQ(load_le64(header.data() + 20), 2u);  // header generation
  }
  AtomKeyStore reopened = open_store(d, false);
  EXPECT_EQ(reopened.slot_count(), 512u);
  // The back of the free list is handed out next. Open rebuilds the list with the lowest free slot
  // last, here 257 since 0..256 hold keys.
  EXPECT_EQ(reopened.free_slots().back(), 257u);
  EXPECT_EQ(read_one(reopened, 256).owner, 10u + 253u);
}

TEST(AtomKeyStore, ABatchNeedingSeveralBlocksGrowsOnce) {
  StoreDir d(kAtomStoreExtension);
  AtomKeyStore store = open_store(d);
  ASSERT_TRUE(store.write_key(1, d.wrapped(1)).ok());  // slot 0: 255 free slots left
  const auto batch = store.write_key_batch(writes(d, 10, 1000));
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  ASSERT_EQ(batch->size(), 1000u);
  for (std::size_t i = 0; i < batch->size(); ++i) {
    ASSERT_EQ((*batch)[i], (SlotGeneration{static_cast<std::uint32_t>(i + 1), 1})) << i;
  }
  // 1 + 1000 keys need four blocks; the three new ones came in one growth.
  EXPECT_EQ(store.slot_count(), 1024u);
  EXPECT_EQ(size_of(d.path()), 1024u * 1025u);
  for (std::uint64_t offset : {0u, 512u}) {
    const std::string header = d.raw(offset);
    EXPECT_EQ(load_le32(header.data() + 16), 1024u);
    // One growth takes the header from generation 1 to 2. Growing block by block would have left
    // 4.
    EXPECT_EQ(load_le64(header.data() + 20), 2u);
  }
  EXPECT_EQ(store.free_slots().size(), 23u);
  EXPECT_EQ(store.free_slots().back(), 1001u);
  AtomKeyStore reopened = open_store(d, false);
  EXPECT_EQ(reopened.slot_count(), 1024u);
  EXPECT_EQ(reopened.free_slots().back(), 1001u);
  EXPECT_EQ(read_one(reopened, 1000).owner, 10u + 999u);
  EXPECT_EQ(reopened.live_slots()->size(), 1001u);
  // The next key takes the lowest free slot, as after four growths of one block.
  EXPECT_EQ(reopened.write_key(5000, d.wrapped(9)).value(), (SlotGeneration{1001, 1}));
}

TEST(AtomKeyStore, ErasureDestroysBothCopiesAndReportsTheSlot) {
  StoreDir d(kAtomStoreExtension);
  AtomKeyStore store = open_store(d);
  ASSERT_TRUE(store.write_key_batch(writes(d, 100, 10)).ok());  // atoms 100..109 in slots 0..9

  const std::vector<AtomBatchItem> batch{{103, 3, 1}, {105, 5, 1}};
  const auto erased = store.tombstone_batch(batch);
  ASSERT_TRUE(erased.ok()) << erased.error().message();
  // A record gives the atom, the destroyed key's generation, the slot and the tombstone's
  // generation: atom 103 had generation 1 in slot 3, which now holds a tombstone at 2.
  EXPECT_EQ(*erased, (std::vector<ErasureRecord>{{103, 1, 3, 2}, {105, 1, 5, 2}}));
  expect_erased(d, 3, 2);
  expect_erased(d, 5, 2);
  // Freed slots are handed out next, the last freed first.
  EXPECT_EQ(store.allocate_slot().value(), 5u);
  // Returns slot 5 with its tombstone generation, from which the reuse below goes on to 3. Without
  // this the write for atom 200 would get slot 3.
  store.push_free_slot(5, 2);

  // Repeating the batch destroys nothing more.
  EXPECT_TRUE(store.tombstone_batch(batch).value().empty());
  ASSERT_TRUE(store.forget_slot(3, 103, 1).ok());  // already destroyed: success

  // Slot 5 reused by atom 200: the old record no longer names its key.
  EXPECT_EQ(store.write_key(200, d.wrapped(9)).value(), (SlotGeneration{5, 3}));
  const std::vector<AtomBatchItem> stale{{105, 5, 1}};
  EXPECT_TRUE(store.tombstone_batch(stale).value().empty());
  EXPECT_EQ(read_one(store, 5).owner, 200u);
  // The batch skips an item whose slot has a new owner, but forget_slot reports the same stale
  // atom as a mismatch.
  EXPECT_EQ(store.forget_slot(5, 105, 1).error().message(),
            "region key store is corrupt: atom slot 5 holds atom 200 not 105");
}

TEST(AtomKeyStore, ErasureRefusals) {
  struct Case {
    const char* name;
    std::vector<AtomBatchItem> batch;
    const char* message;
  };
  const Case cases[] = {
      {"same slot twice",
       {{100, 0, 1}, {101, 0, 1}},
       "region key store is corrupt: duplicate atom slot 0 in tombstone batch"},
      {"generation newer than stored",
       {{100, 0, 2}},
       "region key store is corrupt: atom slot 0 holds atom 100 at gen 1 not 2"},
      {"free slot",
       {{100, 0, 1}, {0, 20, 0}},
       "region key store is corrupt: forget of atom slot 20 which holds no live key"},
      {"beyond the store", {{0, 256, 0}}, "region key store is corrupt: atom slot 256 out of bounds"},
  };
  for (const Case& c : cases) {
    StoreDir d(kAtomStoreExtension);
    AtomKeyStore store = open_store(d);
    ASSERT_TRUE(store.write_key_batch(writes(d, 100, 2)).ok());
    // The "free slot" batch starts with a valid erase of slot 0, so an unchanged file shows that
    // the whole batch is checked before the first write.
    const std::string before = read_file(d.path());
    auto r = store.tombstone_batch(c.batch);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::RegionStoreCorrupt);
    EXPECT_EQ(read_file(d.path()), before) << c.name;  // nothing written
  }
}

TEST(AtomKeyStore, SettlingReservedSlots) {
  StoreDir d(kAtomStoreExtension);
  AtomKeyStore store = open_store(d);
  // Slot 0 holds its new Live key (1), slot 1 is still Free (0), slot 2 a Tombstone (4).
  ASSERT_TRUE(store.write_key(1, d.wrapped(1)).ok());
  // Allocation takes the slot off the free list but leaves the file alone, hence a reserved slot
  // that is still Free on disk.
  ASSERT_EQ(store.allocate_slot().value(), 1u);
  ASSERT_EQ(store.allocate_slot().value(), 2u);
  d.forge(2, SlotCopy::A, tombstone_at(4));
  d.forge(2, SlotCopy::B, tombstone_at(4));
  ASSERT_TRUE(store.clean_reserved_slot(0, 1).ok());
  ASSERT_TRUE(store.clean_reserved_slot(1, 2).ok());
  ASSERT_TRUE(store.clean_reserved_slot(2, 3).ok());
  // The Live key at 1 becomes a tombstone at 2 and the Free slot at 0 one at 1, while the existing
  // tombstone keeps its 4.
  expect_erased(d, 0, 2);
  expect_erased(d, 1, 1);
  expect_erased(d, 2, 4);
  // Settled slots join the list in call order, so slot 2 would be handed out first.
  const auto& free = store.free_slots();
  EXPECT_EQ(std::vector<std::uint32_t>(free.end() - 3, free.end()), (Slots{0, 1, 2}));
}

TEST(AtomKeyStore, OpenRepairsTruncatesAndRefuses) {
  StoreDir d(kAtomStoreExtension);
  {
    AtomKeyStore store = open_store(d);
    ASSERT_TRUE(store.write_key_batch(writes(d, 1, 3)).ok());
  }
  // Crashes between the two erase writes of slots 0 and 2: the siblings still say Free.
  d.forge(0, SlotCopy::B, tombstone_at(2));
  d.forge(2, SlotCopy::B, tombstone_at(2));
  // One stray byte makes the file 263169 bytes long; the open cuts it back to whole slots.
  ASSERT_TRUE(append_durable(d.path(), std::vector<std::uint8_t>(1, 0)).ok());
  AtomKeyStore store = open_store(d, false);
  // Open finishes the erase: the tombstone at 2 outranks its older sibling and replaces it.
  expect_erased(d, 0, 2);
  expect_erased(d, 2, 2);
  EXPECT_EQ(size_of(d.path()), 263168u);
  EXPECT_EQ(store.free_slots().back(), 0u);  // slot 0 first, slot 1 stays Live

  // One unreadable slot fails the whole open.
  d.damage(slot_copy_offset(7, SlotCopy::A));
  d.damage(slot_copy_offset(7, SlotCopy::B));
  auto r = AtomKeyStore::open(d.path(), kFileId, d.mac(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "region key store is corrupt: atom slot 7: no valid copy");
  // The header is checked before the slots, so a wrong key is reported as such although slot 7 is
  // still damaged.
  r = AtomKeyStore::open(d.path(), kFileId, key_of(3), false);
  EXPECT_EQ(r.error().message(),
            "region key store is corrupt: no valid atom-store header copy (wrong key or corrupt store)");
}

TEST(AtomKeyStore, ReadsWithoutOpening) {
  StoreDir d(kAtomStoreExtension);
  {
    AtomKeyStore store = open_store(d);
    ASSERT_TRUE(store.write_key(42, d.wrapped(4)).ok());
  }
  ASSERT_TRUE(append_durable(d.path(), std::vector<std::uint8_t>(1, 0)).ok());
  // A Live slot, a Free one, and the first index past the end. Here the bad index fails alone and
  // the others stay readable, whereas tombstone_batch refuses the whole batch.
  const Slots slots{0, 1, 256};
  auto r = read_atom_slots_unopened(d.path(), kFileId, d.mac(), slots);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].value().owner, 42u);
  EXPECT_EQ((*r)[1].value().state, SlotState::Free);
  EXPECT_EQ((*r)[2].error().message(), "region key store is corrupt: atom slot 256 out of bounds");
  EXPECT_EQ(size_of(d.path()), 263169u);  // nothing truncated

  EXPECT_EQ(live_atom_slots_unopened(d.path(), kFileId, d.mac()).value(),
            (std::vector<LiveAtomSlot>{{42, 0, 1}}));
  UniqueFd fd = open_regular_file(d.path(), false).value();
  const std::uint32_t count = probe_atom_store_header(fd.get(), kFileId, d.mac()).value();
  EXPECT_EQ(count, 256u);
  // True needs both the atom and the generation to match the live key; a mismatch in either is a
  // plain false, not an error.
  EXPECT_TRUE(AtomKeyStore::read_slot_for_maintenance(fd.get(), count, d.mac(), 42, 0, 1).value());
  EXPECT_FALSE(AtomKeyStore::read_slot_for_maintenance(fd.get(), count, d.mac(), 42, 0, 2).value());
  EXPECT_FALSE(AtomKeyStore::read_slot_for_maintenance(fd.get(), count, d.mac(), 43, 0, 1).value());
}

TEST(AtomKeyStore, ReconcileMakesTheListAgreeWithTheFile) {
  StoreDir d(kAtomStoreExtension);
  AtomKeyStore store = open_store(d);
  ASSERT_TRUE(store.write_key_batch(writes(d, 1, 4)).ok());
  // Slot 1 was erased behind the store's back (first copy only); slot 3 can never be reused.
  d.forge(1, SlotCopy::B, tombstone_at(2));
  d.forge(3, SlotCopy::B, tombstone_at(kKeyStoreGenerationBindingLimit));
  ASSERT_TRUE(store.reconcile_tombstones().ok());
  expect_erased(d, 1, 2);
  // The erase is completed in both copies even at the limit, but the slot stays off the free list
  // because no higher generation is left for a new key.
  expect_erased(d, 3, kKeyStoreGenerationBindingLimit);
  EXPECT_EQ(store.free_slots().back(), 1u);
  EXPECT_EQ(std::count(store.free_slots().begin(), store.free_slots().end(), 3u), 0);
}

}  // namespace
}  // namespace viduvurar::storage
