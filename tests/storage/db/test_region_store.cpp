// The key-slot store format as the region key store uses it: creation,
// growth, the slot transitions, repair on open, and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/bytes.hpp"

#include "storage/db/region_store.hpp"
#include "store_support.hpp"

namespace viduvurar::storage {
namespace {

using namespace store_testing;
using Slots = std::vector<std::uint32_t>;

// Creates the store if it is missing, unless told otherwise; tests of repair and reopening pass
// false so that they meet the file as it was left.
RegionKeyStore open_region_store(const StoreDir& d, bool create = true) {
  auto s = RegionKeyStore::open(d.path(), kFileId, d.mac(), create);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// Returns an empty string when the store opens, which is how the damage table marks its passing
// cases. Unlike open_region_store it does not create by default.
std::string open_error(const StoreDir& d, bool create = false, std::uint64_t file_id = kFileId) {
  auto s = RegionKeyStore::open(d.path(), file_id, d.mac(), create);
  return s.ok() ? "" : s.error().message();
}

// There are two results to unwrap: the outer one for the read as a whole, the inner one for this
// slot.
SlotRecord read_one(const RegionKeyStore& store, std::uint32_t slot) {
  const Slots slots{slot};
  auto r = store.read_slots(slots);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0].ok()) << (*r)[0].error().message();
  return (*r)[0].value();
}

TEST(KeyStorePaths, ExtensionReplacedOrAdded) {
  EXPECT_EQ(key_store_path("/data/agent.db", kRegionStoreExtension).native(), "/data/agent.reduvez-regions");
  EXPECT_EQ(key_store_path("/data/agent.db", kAtomStoreExtension).native(), "/data/agent.reduvez-atomkeys");
  EXPECT_EQ(key_store_path("/data/agent", kRegionStoreExtension).native(), "/data/agent.reduvez-regions");
  // Only the last extension is replaced, so "a.tar.gz" keeps its ".tar".
  EXPECT_EQ(key_store_path("a.tar.gz", kRegionStoreExtension).native(), "a.tar.reduvez-regions");
}

TEST(RegionKeyStore, FirstKeyCreatesAPrivateStore) {
  StoreDir d(kRegionStoreExtension);
  EXPECT_EQ(open_error(d), "I/O error: region key store '" + d.path().native() + "' is missing");
  EXPECT_EQ(RegionKeyStore::open(d.path(), kFileId, d.mac(), false).error().io_error()->kind(),
            IoError::Kind::NotFound);
  const Slots none{0};
  // Reads slots straight from a path without an open store, and like an open without create it
  // must leave no file behind.
  auto unopened = read_region_slots_unopened(d.path(), kFileId, d.mac(), none);
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error().io_error()->os_code(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(d.path()));

  RegionKeyStore store = open_region_store(d);
  // 1024 bytes of header area and 64 slots of two 512-byte copies: 1024 + 64 * 1024 = 66560.
  EXPECT_EQ(size_of(d.path()), 66560u);
  EXPECT_EQ(mode_of(d.path()), 0600u);
  const std::string bytes = read_file(d.path());
  EXPECT_EQ(bytes.substr(0, 4), "SNGR");
  // The second header copy starts at 512 and carries the same magic as the first.
  EXPECT_EQ(bytes.substr(512, 4), "SNGR");

  const auto first = store.create_key(11, d.wrapped(1));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The pair is slot and generation: the lowest Free slot, and 1 as the successor of a Free slot's
  // 0.
  EXPECT_EQ(*first, (std::pair<std::uint32_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(store.create_key(12, d.wrapped(2)).value(), (std::pair<std::uint32_t, std::uint64_t>{1, 1}));
  const SlotRecord r = read_one(store, 0);
  EXPECT_EQ(r.state, SlotState::Live);
  EXPECT_EQ(r.owner, 11u);
  EXPECT_EQ(r.wrapped_key, d.wrapped(1));
  // The allocation wrote the copy that was not chosen (B); A still says Free.
  EXPECT_EQ(d.copy(0, SlotCopy::A)->state, SlotState::Free);
  // B now has the larger generation, 1 against 0, so readers take the Live record although A is
  // still valid.
  EXPECT_EQ(d.copy(0, SlotCopy::B)->generation, 1u);
  // Each entry is region, slot and generation, the three values a later forget has to name.
  EXPECT_EQ(store.live_slots().value(), (std::vector<LiveRegionSlot>{{11, 0, 1}, {12, 1, 1}}));
}

TEST(RegionKeyStore, ForgettingDestroysTheKeyAndTheSlotIsReused) {
  StoreDir d(kRegionStoreExtension);
  RegionKeyStore store = open_region_store(d);
  ASSERT_TRUE(store.create_key(5, d.wrapped(5)).ok());

  struct Refusal {
    std::uint64_t region, generation;
    const char* message;
  };
  // Both the region and the generation must match the Live record. The first case has the right
  // region with a generation that was never written, the second the wrong region.
  for (const Refusal& r : {Refusal{5, 2, "region key store is corrupt: slot 0 holds region 5 at gen 1 not 2"},
                           Refusal{6, 1, "region key store is corrupt: slot 0 holds region 5 not 6"}}) {
    EXPECT_EQ(store.forget_slot(0, r.region, r.generation).error().message(), r.message);
    // A refused forget must leave the key usable, so the slot is read again after each one.
    EXPECT_EQ(read_one(store, 0).state, SlotState::Live);
  }

  // The Tombstone takes the next generation, 1 + 1 = 2, and goes into both copies so that neither
  // keeps the wrapped key.
  ASSERT_TRUE(store.forget_slot(0, 5, 1).ok());
  expect_erased(d, 0, 2);
  // Forgetting the same pair again is a no-op success.
  ASSERT_TRUE(store.forget_slot(0, 5, 1).ok());
  // Erasing a key of generation 2 would leave a Tombstone at 3 or later. This one stands at 2, so
  // it does not prove that such a key was destroyed, and the call fails instead of passing as a
  // repeat.
  EXPECT_EQ(store.forget_slot(0, 5, 2).error().message(),
            "region key store is corrupt: region slot 0 is tombstoned at gen 2 before 3");
  // Slot 1 is still Free and has never held a key, which is an error and not the no-op of a
  // repeated forget.
  EXPECT_EQ(store.forget_slot(1, 5, 0).error().message(),
            "region key store is corrupt: forget of slot 1 which holds no live key");
  // 64 is the first slot past the initial block of 0 to 63.
  EXPECT_EQ(store.forget_slot(64, 5, 0).error().message(),
            "region key store is corrupt: slot 64 out of bounds");

  // Free 0 -> Live 1 -> Tombstone 2 -> Live 3, in the same slot.
  EXPECT_EQ(store.create_key(7, d.wrapped(7)).value(), (std::pair<std::uint32_t, std::uint64_t>{0, 3}));
  EXPECT_EQ(read_one(store, 0).owner, 7u);
}

TEST(RegionKeyStore, GrowsByABlockWhenFull) {
  StoreDir d(kRegionStoreExtension);
  RegionKeyStore store = open_region_store(d);
  // Fills slots 0 to 63, so the next key finds no Free slot and forces the growth.
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(store.create_key(100 + i, d.wrapped(1)).ok());
  EXPECT_EQ(store.create_key(999, d.wrapped(2)).value(), (std::pair<std::uint32_t, std::uint64_t>{64, 1}));
  // The store grew by a whole block to 128 slots: 1024 + 128 * 1024 = 132096.
  EXPECT_EQ(size_of(d.path()), 132096u);
  EXPECT_EQ(store.slot_count(), 128u);
  for (std::uint64_t offset : {0u, 512u}) {  // both header copies
    const std::string header = d.raw(offset);
    // In the encoded header the slot count is 32 bits at offset 16 and the generation 64 bits at
    // offset 20, both little-endian. Growth raises the generation from 1 to 2 and writes both
    // copies.
    EXPECT_EQ(load_le32(header.data() + 16), 128u);
    EXPECT_EQ(load_le64(header.data() + 20), 2u);  // header generation
  }
  // A second open reads the count from the header in the file, so this checks that the growth was
  // written and not just held in memory.
  RegionKeyStore reopened = open_region_store(d, false);
  EXPECT_EQ(reopened.slot_count(), 128u);
  EXPECT_EQ(read_one(reopened, 64).owner, 999u);

  // A slot whose generation reached the binding limit is passed over.
  StoreDir e(kRegionStoreExtension);
  // Opened before the forgeries below, so the search has to notice them in the file.
  RegionKeyStore fresh = open_region_store(e);
  e.forge(0, SlotCopy::A, tombstone_at(kKeyStoreGenerationBindingLimit));
  e.forge(0, SlotCopy::B, tombstone_at(kKeyStoreGenerationBindingLimit));
  // A Tombstone is normally reusable and slot 0 would come first, but its generation leaves no
  // room for another Live key.
  EXPECT_EQ(fresh.find_free_slot().value(), 1u);
}

TEST(RegionKeyStore, OpenRepairsAndTruncates) {
  StoreDir d(kRegionStoreExtension);
  {
    // The inner scope closes this store before the file is altered behind its back.
    RegionKeyStore store = open_region_store(d);
    ASSERT_TRUE(store.create_key(3, d.wrapped(3)).ok());  // Live 1 in copy B
  }
  // A crash between the two erase writes: B is a Tombstone, A still Free at 0.
  d.forge(0, SlotCopy::B, tombstone_at(2));
  // A growth whose header writes never happened, and a torn trailing slot.
  ASSERT_TRUE(append_durable(d.path(), std::vector<std::uint8_t>(1024 + 100, 0)).ok());
  RegionKeyStore store = open_region_store(d, false);
  // The header still counts 64 slots, so the 1124 appended bytes, one whole slot and 100 bytes of
  // another, are cut off.
  EXPECT_EQ(size_of(d.path()), 66560u);
  // Opening carried the Tombstone over to copy A, finishing the erasure that the crash had
  // interrupted.
  expect_erased(d, 0, 2);
  EXPECT_EQ(store.slot_count(), 64u);
}

TEST(RegionKeyStore, DamagedHeadersAndSlots) {
  struct Case {
    const char* name;
    std::function<void(const StoreDir&)> damage;
    // The id the store is opened with. A header is valid only for the id it was written with, so
    // kFileId + 1 stands for another database.
    std::uint64_t file_id;
    std::string message;  // empty: opens
  };
  const Case cases[] = {
      {"copy A damaged", [](const StoreDir& d) { d.damage(0); }, kFileId, ""},
      {"both copies damaged",
       [](const StoreDir& d) {
         // Offsets 0 and 512 are the two header copies. The case above damages just the first, and
         // the store opens from the second.
         d.damage(0);
         d.damage(512);
       },
       kFileId, "region key store is corrupt: no valid header copy (wrong key or corrupt store)"},
      {"another database", [](const StoreDir&) {}, kFileId + 1,
       "region key store is corrupt: no valid header copy (wrong key or corrupt store)"},
      {"both copies of slot 9 damaged",
       [](const StoreDir& d) {
         // With both copies bad the slot's state is unknown, and the whole open fails, not just a
         // read of that slot.
         d.damage(slot_copy_offset(9, SlotCopy::A));
         d.damage(slot_copy_offset(9, SlotCopy::B));
       },
       kFileId, "region key store is corrupt: slot 9 has no valid copy"},
      {"shorter than its header", [](const StoreDir& d) { std::filesystem::resize_file(d.path(), 1000); },
       kFileId, "region key store is corrupt: store smaller than header"},
  };
  // Each case gets a store of its own, created and closed again before the damage is done.
  for (const Case& c : cases) {
    StoreDir d(kRegionStoreExtension);
    open_region_store(d);
    c.damage(d);
    EXPECT_EQ(open_error(d, false, c.file_id), c.message) << c.name;
  }

  // Equal header generations with different slot counts: copy A wins.
  StoreDir d(kRegionStoreExtension);
  open_region_store(d);
  // Both forged headers are correctly authenticated and share generation 1, so only the tie rule
  // decides between 10 and 20 slots.
  d.forge(0, encode_store_header({kRegionStoreMagic, 1, kFileId, 10, 1}, d.mac()));
  d.forge(512, encode_store_header({kRegionStoreMagic, 1, kFileId, 20, 1}, d.mac()));
  EXPECT_EQ(open_region_store(d, false).slot_count(), 10u);
  // The open also cut the file from 64 slots down to the 10 that the winning header counts.
  EXPECT_EQ(size_of(d.path()), 1024u + 10 * 1024u);
}

TEST(RegionKeyStore, ReadsOfOneStoreAndOfAnUnopenedOne) {
  StoreDir d(kRegionStoreExtension);
  RegionKeyStore store = open_region_store(d);
  ASSERT_TRUE(store.create_key(8, d.wrapped(8)).ok());
  const Slots slots{0, 99};
  // The first pass reads through the open store, the second by path alone while that store stays
  // open; both must give the same answers.
  for (int unopened = 0; unopened < 2; ++unopened) {
    auto r =
        unopened ? read_region_slots_unopened(d.path(), kFileId, d.mac(), slots) : store.read_slots(slots);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].value().owner, 8u);
    // The bad slot fails on its own entry, and the Live key next to it is still returned.
    EXPECT_EQ((*r)[1].error().message(), "region key store is corrupt: slot 99 out of bounds");
  }
  // With another MAC key no header copy verifies, so the whole read fails before any slot is
  // looked at, with the same text as a damaged header.
  auto wrong = read_region_slots_unopened(d.path(), kFileId, key_of(9), slots);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "region key store is corrupt: no valid header copy (wrong key or corrupt store)");
}

TEST(RegionKeyStore, SettlingAReservedSlot) {
  StoreDir d(kRegionStoreExtension);
  RegionKeyStore store = open_region_store(d);
  // Free at 0: burned, so that no record of a Live key at 1 can ever match.
  ASSERT_TRUE(store.clean_reserved_slot(0, 4).ok());
  // Burning a Free slot takes it from 0 to a Tombstone at 1, the generation a first Live key would
  // have had.
  expect_erased(d, 0, 1);
  // Live for the region: forgotten.
  ASSERT_TRUE(store.write_live(1, 4, d.wrapped(4)).ok());
  ASSERT_TRUE(store.clean_reserved_slot(1, 4).ok());
  // The key written at generation 1 was erased the ordinary way, leaving Tombstones at 2.
  expect_erased(d, 1, 2);
  // Live for another region: refused, untouched.
  ASSERT_TRUE(store.write_live(2, 5, d.wrapped(5)).ok());
  // The caller reserved the slot for region 4 and finds region 5's key there; erasing it would
  // destroy a key that is not the caller's.
  EXPECT_EQ(store.clean_reserved_slot(2, 4).error().message(),
            "region key store is corrupt: reserved region slot 2 changed owner from 4 to 5");
  EXPECT_EQ(read_one(store, 2).state, SlotState::Live);
  // A generation at the binding limit cannot take a Live key.
  d.forge(3, SlotCopy::A, tombstone_at(kKeyStoreGenerationBindingLimit));
  // Only copy A was forged, but its larger generation outranks B's Free at 0. find_free_slot skips
  // such a slot, while write_live, which is told the slot, has to refuse it.
  EXPECT_EQ(store.write_live(3, 4, d.wrapped(4)).error().message(),
            "region key store is corrupt: region slot 3 generation exceeds the database binding range");
}

TEST(RegionKeyStore, CopiesKeepTheSourceMode) {
  // A new store has mode 0600, so the 0640 pass shows that the copy takes its mode from the source
  // and not from the default.
  for (mode_t mode : {0600u, 0640u}) {
    StoreDir d(kRegionStoreExtension);
    open_region_store(d);
    // The mode is changed after the store was created and closed, so it is the file's current mode
    // that counts.
    ASSERT_EQ(::chmod(d.path().c_str(), mode), 0);
    const auto copy = d.dir() / "backup.reduvez-regions";
    ASSERT_TRUE(copy_file_durable(d.path(), copy).ok());
    EXPECT_EQ(mode_of(copy), mode);
    EXPECT_EQ(read_file(copy), read_file(d.path()));
  }
}

}  // namespace
}  // namespace viduvurar::storage
