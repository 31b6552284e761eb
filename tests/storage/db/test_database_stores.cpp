// Region and atom keys through the Database: the stores made on first use,
// erasure, use guards, listeners and the refusals of databases without
// per-region keys.
#include "common/bytes.hpp"
#include "storage/crypto/random.hpp"
#include "storage/db/database_support.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/io/key_file_io.hpp"

namespace viduvurar::storage::db_testing {
namespace {

// Records every notification and hands back one object per call.
class RecordingListener final : public RegionListener, public AtomListener {
 public:
  // Region ids in the order the notifications came, one entry for each region_forgotten call.
  std::vector<std::uint64_t> regions;
  // One inner vector per atoms_erased call, so a test can tell a single batch of two ids from two
  // batches of one.
  std::vector<std::vector<std::uint64_t>> atom_batches;

  ListenerResult region_forgotten(std::uint64_t region_id) override {
    regions.push_back(region_id);
    return std::make_shared<int>(1);
  }
  std::vector<ListenerResult> atoms_erased(std::span<const std::uint64_t> ids) override {
    // The ids are copied out because a span owns nothing and the caller's array need not outlive
    // the call.
    atom_batches.emplace_back(ids.begin(), ids.end());
    // One real object and one null per call: a count of one pending result per batch shows that
    // the null was dropped.
    return {std::make_shared<int>(2), nullptr};
  }
};

class DatabaseStores : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = create_db(path_, "pw", /*region_keys=*/true);
    listener_ = std::make_shared<RecordingListener>();
    // The same object is registered under both interfaces, so region and atom notifications end up
    // in one recorder.
    db_->add_region_listener(listener_);
    db_->add_atom_listener(listener_);
  }
  std::filesystem::path store(std::string_view extension) const { return key_store_path(path_, extension); }
  // Wraps a fresh random key on each call, for tests that need a valid wrapped key but never look
  // at its content.
  WrappedKey wrapped() const { return take(db_->wrap_region_key(random_key32())); }

  // The two copies of a slot as they lie in the store file.
  std::vector<SlotRecord> copies(std::string_view extension, std::uint32_t slot) const {
    // Reads the file itself instead of asking the Database, since read_region_slot gives one
    // record per slot and would not show what the other copy still holds.
    const std::string bytes = read_file(store(extension));
    std::vector<SlotRecord> out;
    for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
      StoreCopyBytes raw;
      // The offset is not checked against the file's length, so the store must already exist and
      // hold the slot; the tests ask for slots 0 and 1 after writing keys there.
      std::memcpy(raw.data(), bytes.data() + slot_copy_offset(slot, c), raw.size());
      const auto decoded = decode_slot_copy(raw, region_keys_mac());
      EXPECT_TRUE(decoded.has_value());
      // A copy that does not decode is left out, which makes the vector shorter than two and stops
      // expect_erased at its size check.
      if (decoded) out.push_back(*decoded);
    }
    return out;
  }
  // One MAC key covers both stores: copies() decodes region slots and atom slots with it.
  SecretKey32 region_keys_mac() const { return unlock_key_file_of(path_).region_keys.store_mac_key.clone(); }
  // Erased means that both copies say so, at the same generation and with owner and wrapped key
  // zeroed. If just one copy were overwritten, the old wrapped key would still lie in the other.
  static void expect_erased(const std::vector<SlotRecord>& both, std::uint64_t generation) {
    ASSERT_EQ(both.size(), 2u);
    for (const SlotRecord& r : both) {
      // State 2 is Tombstone: AtomKeysLiveInTheAtomStore reads that state back from a slot that
      // passed this check.
      EXPECT_EQ(static_cast<int>(r.state), 2);
      EXPECT_EQ(r.generation, generation);
      EXPECT_EQ(r.owner, 0u);
      EXPECT_EQ(r.wrapped_key, WrappedKey{});
    }
  }

  // Declared first because path_ is built from it, and therefore destroyed last, after the
  // database and the pending results are gone.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "agent.db";
  std::shared_ptr<Database> db_;
  std::shared_ptr<RecordingListener> listener_;
  PendingListenerResults pending_;
};

TEST_F(DatabaseStores, RegionKeysLiveInTheRegionStore) {
  // Creating the database with region keys on does not create the store; the first
  // create_region_key does.
  EXPECT_FALSE(std::filesystem::exists(store("reduvez-regions")));
  const SecretKey32 content = random_key32();
  const auto [slot, generation] = take(db_->create_region_key(41, take(db_->wrap_region_key(content))));
  EXPECT_EQ(slot, 0u);
  // A new slot is Free at generation 0 and each transition adds one, so its first Live key is at 1
  // and its erasure at 2.
  EXPECT_EQ(generation, 1u);
  // 1024 bytes of header area plus 64 slots of 1024 bytes each: 1024 + 65536 = 66560.
  EXPECT_EQ(size_of(store("reduvez-regions")), 66560u);
  EXPECT_EQ(read_file(store("reduvez-regions")).substr(0, 4), "SNGR");
  EXPECT_EQ(mode_of(store("reduvez-regions")), 0600u);

  const SlotRecord record = take(db_->read_region_slot(0));
  EXPECT_EQ(record.owner, 41u);
  EXPECT_TRUE(std::equal(content.data(), content.data() + 32,
                         take(db_->unwrap_region_key(record.wrapped_key)).data()));
  EXPECT_EQ(take(db_->live_region_slots()), (std::vector<LiveRegionSlot>{{41, 0, 1}}));

  // The store has slots 0 to 63. Slot 99 gets its own error inside a successful result, so one bad
  // request does not cost the caller the others.
  const std::uint32_t asked[] = {0, 99};
  auto inventory = take(db_->region_slot_inventory(asked));
  ASSERT_EQ(inventory.size(), 2u);
  EXPECT_TRUE(inventory[0].ok());
  EXPECT_EQ(inventory[1].error().message(), "region key store is corrupt: slot 99 out of bounds");

  // The slot, region and generation must all match the Live record; the listener's object is
  // collected in pending_.
  ASSERT_OK(db_->forget_region_key(pending_, slot, 41, generation));
  expect_erased(copies("reduvez-regions", 0), 2);
  EXPECT_EQ(listener_->regions, std::vector<std::uint64_t>{41});
  EXPECT_EQ(pending_.size(), 1u);
  // Forgetting again with the same pair finds the key already gone.
  ASSERT_OK(db_->forget_region_key(pending_, slot, 41, generation));
}

TEST_F(DatabaseStores, AtomKeysLiveInTheAtomStore) {
  const SlotGeneration first = take(db_->write_atom_key(7, wrapped()));
  EXPECT_EQ(first, (SlotGeneration{0, 1}));
  // An atom store starts with 256 slots, four times the region store's 64: 1024 + 256 * 1024 =
  // 263168.
  EXPECT_EQ(size_of(store("reduvez-atomkeys")), 263168u);
  EXPECT_EQ(read_file(store("reduvez-atomkeys")).substr(0, 4), "SMTA");
  EXPECT_EQ(mode_of(store("reduvez-atomkeys")), 0600u);

  std::vector<AtomKeyWrite> batch;
  // Atoms 100 to 355 are 256 keys. Atom 7 already holds slot 0, so atoms 100 to 354 fill slots 1
  // to 255 and atom 355 needs slot 256, one past the first block.
  for (std::uint64_t atom = 100; atom < 356; ++atom) batch.push_back({atom, wrapped()});
  const auto written = take(db_->write_atom_key_batch(batch));
  EXPECT_EQ(written.back(), (SlotGeneration{256, 1}));  // the 257th key grew the store
  // Growth adds a whole block of 256 slots, not just the one that was needed: 1024 + 512 * 1024 =
  // 525312.
  EXPECT_EQ(size_of(store("reduvez-atomkeys")), 525312u);

  const AtomBatchItem erase[] = {{7, 0, 1}, {100, 1, 1}};
  const auto records = take(db_->tombstone_atom_slots(pending_, erase));
  // In each record the third value is the slot and the last is the Tombstone's generation, one
  // above the generation 1 that was erased.
  EXPECT_EQ(records, (std::vector<ErasureRecord>{{7, 1, 0, 2}, {100, 1, 1, 2}}));
  expect_erased(copies("reduvez-atomkeys", 0), 2);
  expect_erased(copies("reduvez-atomkeys", 1), 2);
  // Both ids arrive in one notification for the whole batch, not one call per atom.
  EXPECT_EQ(listener_->atom_batches, (std::vector<std::vector<std::uint64_t>>{{7, 100}}));
  EXPECT_EQ(pending_.size(), 1u);  // a null result is not kept

  const std::uint32_t slots[] = {0, 2};
  const auto read = take(db_->read_atom_slots(slots));
  EXPECT_EQ(read[0].state, SlotState::Tombstone);
  // Slot 2 belongs to atom 101, since atom 100 went into slot 1 and the batch was laid out in
  // order.
  EXPECT_EQ(read[1].owner, 101u);
  // A row passes only if its atom is Live in that slot at that generation: atom 7 is erased, atom
  // 101 matches at generation 1, and the same atom and slot at generation 2 do not.
  const AtomMaintenanceRow rows[] = {{7, 0, 1}, {101, 2, 1}, {101, 2, 2}};
  EXPECT_EQ(take(db_->atom_maintenance_check(rows)), (std::vector<bool>{false, true, false}));
  // 257 keys written less the two erased.
  EXPECT_EQ(take(db_->live_atom_slots()).size(), 255u);
  // The reused slot is the one freed last.
  EXPECT_EQ(take(db_->write_atom_key(999, wrapped())), (SlotGeneration{1, 3}));
}

TEST_F(DatabaseStores, UseGuardsHoldOffErasure) {
  const auto [slot, generation] = take(db_->create_region_key(5, wrapped()));
  {
    // Uses are counted per region. Moving the second guard away and letting its new holder die
    // gives back one use, and the moved-from guard must give back nothing more, or region 5 would
    // look free while the first guard still holds it.
    RegionUseGuard one = db_->acquire_region_use(5);
    RegionUseGuard two = db_->acquire_region_use(5);
    { RegionUseGuard released = std::move(two); }
    EXPECT_TRUE(db_->region_in_use(5));
    auto refused = db_->forget_region_key(pending_, slot, 5, generation);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "memory region 5 is in use by another operation");
    // A refusal because of a use comes before any notification, unlike the failures in the next
    // test, which are still announced. The key stays Live.
    EXPECT_TRUE(listener_->regions.empty());
    EXPECT_EQ(take(db_->read_region_slot(slot)).state, SlotState::Live);
  }
  EXPECT_FALSE(db_->region_in_use(5));
  db_->release_region_use(77);  // never acquired: nothing happens
  ASSERT_OK(db_->forget_region_key(pending_, slot, 5, generation));

  const SlotGeneration a = take(db_->write_atom_key(1, wrapped()));
  const SlotGeneration b = take(db_->write_atom_key(2, wrapped()));
  const AtomBatchItem batch[] = {{1, a.slot, a.generation}, {2, b.slot, b.generation}};
  {
    // One guard covers both atoms, and the order of its ids differs from the batch's.
    AtomUseGuard guard = db_->acquire_atom_uses({2, 1});
    auto refused = db_->tombstone_atom_slots(pending_, batch);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "memory atom 1 is in use by an external callback");
    // Atom 2 is checked alone because the refusal above named only atom 1.
    const std::uint64_t ids[] = {2};
    EXPECT_ERR(db_->check_atoms_not_in_use(ids), AtomInUse);
    EXPECT_TRUE(listener_->atom_batches.empty());
  }
  // Two records come back, so the refused attempt had erased neither atom.
  EXPECT_EQ(take(db_->tombstone_atom_slots(pending_, batch)).size(), 2u);
  EXPECT_TRUE(take(db_->tombstone_atom_slots(pending_, batch)).empty());  // already destroyed
}

TEST_F(DatabaseStores, FailuresStillNotifyAndDeadListenersArePruned) {
  auto second = std::make_shared<RecordingListener>();
  db_->add_atom_listener(second);
  // The test drops its only reference to the second listener while it is still registered; the
  // count of pending results below shows that it is no longer called.
  second.reset();
  // Two different atoms claim slot 3, a conflict that is reported only once a store exists to be
  // opened.
  const AtomBatchItem twice[] = {{1, 3, 1}, {2, 3, 1}};
  // No atom store exists yet: the open without create fails, the listeners hear of it.
  auto missing = db_->tombstone_atom_slots(pending_, twice);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "I/O error: atom key store '" + store("reduvez-atomkeys").native() + "' is missing");
  // The erasure failed, yet the listener was told of the batch.
  EXPECT_EQ(listener_->atom_batches.size(), 1u);
  (void)take(db_->write_atom_key(1, wrapped()));
  auto duplicate = db_->tombstone_atom_slots(pending_, twice);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().message(),
            "region key store is corrupt: duplicate atom slot 3 in tombstone batch");
  EXPECT_EQ(listener_->atom_batches.size(), 2u);
  // Two failed batches with one non-null result each from the surviving listener. A second living
  // listener would have made it four.
  EXPECT_EQ(pending_.take().size(), 2u);

  const std::uint32_t slots[] = {0};
  const auto before_any_region = db_->read_region_slot(0);
  ASSERT_FALSE(before_any_region.ok());
  // A read never creates the store: the caller gets a not-found I/O error, and the file is still
  // absent afterwards.
  EXPECT_TRUE(before_any_region.error().io_error()->is_not_found());
  EXPECT_FALSE(std::filesystem::exists(store("reduvez-regions")));
  // The atom store is a file of its own and stays readable while the region store does not exist.
  EXPECT_EQ(take(db_->atom_store_read(slots)).size(), 1u);

  // A forget that finds no region key store: the error, and the listeners still hear of it.
  auto no_store = db_->forget_region_key(pending_, 0, 5, 1);
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(no_store.error().message(),
            "I/O error: region key store '" + store("reduvez-regions").native() + "' is missing");
  EXPECT_EQ(listener_->regions, std::vector<std::uint64_t>{5});
  EXPECT_FALSE(std::filesystem::exists(store("reduvez-regions")));
  // Without a store, listing the live slots is an error and not an empty list.
  EXPECT_ERR(db_->live_region_slots(), Io);
}

TEST_F(DatabaseStores, ADamagedStoreHeaderIsReported) {
  (void)take(db_->create_region_key(1, wrapped()));
  // The database is closed before its store is altered, so that the reopened one has to read the
  // header from the file again.
  db_.reset();
  std::string bytes = read_file(store("reduvez-regions"));
  // Changes every seventh byte of the first 1024, which reaches both 512-byte header copies; one
  // intact copy would be enough to open the store. The slots begin at 1024 and are left alone.
  for (std::size_t i = 0; i < 1024; i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  write_file(store("reduvez-regions"), bytes);
  // Opening the database succeeds despite the damage, which comes to light at the first operation
  // that needs the store.
  db_ = open_db(path_);
  auto r = db_->read_region_slot(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "region key store is corrupt: no valid header copy (wrong key or corrupt store)");
  // A second operation reports the same error again instead of treating the store as empty.
  auto live = db_->live_region_slots();
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().message(),
            "region key store is corrupt: no valid header copy (wrong key or corrupt store)");
}

TEST(DatabaseStoresDisabled, WithoutRegionKeysEveryKeyOperationIsRefused) {
  TempDir dir;
  auto db = create_db(dir / "plain.db");
  auto listener = std::make_shared<RecordingListener>();
  db->add_region_listener(listener);
  db->add_atom_listener(listener);
  PendingListenerResults pending;
  const std::uint32_t slots[] = {0};
  const AtomBatchItem items[] = {{3, 0, 1}};
  const std::string disabled = "per-region cryptographic erasure is not enabled for this database";
  EXPECT_EQ(db->create_region_key(1, WrappedKey{}).error().message(), disabled);
  EXPECT_EQ(db->forget_region_key(pending, 0, 1, 1).error().message(), disabled);
  EXPECT_EQ(db->read_region_slot(0).error().message(), disabled);
  EXPECT_EQ(db->live_region_slots().error().message(), disabled);
  EXPECT_EQ(db->unwrap_region_key(WrappedKey{}).error().message(), disabled);
  EXPECT_EQ(db->write_atom_key(1, WrappedKey{}).error().message(), disabled);
  EXPECT_EQ(db->read_atom_slots(slots).error().message(), disabled);
  EXPECT_EQ(db->tombstone_atom_slots(pending, items).error().message(), disabled);
  // Listeners hear of the forget and of the atom batch even though both were refused.
  EXPECT_EQ(listener->regions, std::vector<std::uint64_t>{1});
  EXPECT_EQ(listener->atom_batches.size(), 1u);
  // None of the refused calls left a region or atom store behind.
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"plain.db", "plain.db.reduvez-audit", "plain.db.reduvez-keys"}));

  // An in-memory database that asks for region keys is refused at creation, whereas the plain
  // database above is created and refuses each key operation.
  DatabaseBuilder memory("");
  memory.passphrase("pw").region_keys(true);
  EXPECT_EQ(create_in_memory(std::move(memory)).error().message(),
            "per-region cryptographic erasure requires a file-backed database (not in-memory)");
}

}  // namespace
}  // namespace viduvurar::storage::db_testing
