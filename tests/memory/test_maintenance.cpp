// The model-free capability: listings, inventory and counts.
#include <gtest/gtest.h>

#include "memory/maintenance.hpp"
#include "memory/read_limits.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;

TEST(MemoryMaintenanceListings, SortedAndUnattached) {
  REQUIRE_ANN();
  testing::MemoryFixture f;
  {
    // The engine lives only in this block, so the listings below run on the database handle with
    // no engine open.
    auto engine = f.engine();
    // Created out of order, so the expected a, ab, b, v can only come from sorting by name, not
    // from creation order.
    for (const char* name : {"b", "a", "ab"}) ASSERT_TRUE(engine->create_region(name, testing::embedder()).ok());
    ASSERT_TRUE(engine->create_encrypted_region("v", testing::embedder(8, Metric::L2)).ok());
  }
  MemoryMaintenance maintenance(f.db);
  std::vector<std::string> names;
  for (const MemoryRegionInfo& r : mem_take(maintenance.regions())) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "v"}));
  const std::vector<MemoryRegionInventory> inventory = mem_take(maintenance.inventory());
  // This must stop the test on a wrong size, because index 3 is read next.
  ASSERT_EQ(inventory.size(), 4u);
  // The inventory keeps the same name order as regions(), so entry 3 is "v", the one region
  // created encrypted and with L2.
  EXPECT_EQ(inventory[3].region.metric, Metric::L2);
  EXPECT_TRUE(inventory[3].region.encrypted);
  for (const auto& entry : inventory) {
    // live_atoms is an optional count: an empty region has the value 0, while a region that cannot
    // be counted has no value and gives its reason in unavailable.
    EXPECT_EQ(entry.live_atoms, 0u) << entry.region.name;
    EXPECT_FALSE(entry.unavailable);
  }
  // A model id longer than the per-item limit fails both listings.
  auto budget = std::make_shared<storage::ReadBudget>(1000000, 5);
  // The scope keeps the budget in force until the test ends, so the listings that must succeed
  // have to run before it.
  ReadBudgetScope scope(BudgetStack::Result, budget);
  EXPECT_EQ(maintenance.regions().error().kind(), MemError::Kind::ReadLimitExceeded);
  EXPECT_EQ(maintenance.inventory().error().kind(), MemError::Kind::ReadLimitExceeded);
}

// Gives both regions the same content: eleven live atoms, t0 to t10, and one that has already
// expired. A correct count is therefore 11, and 12 would mean that expired atoms are counted.
struct MaintenanceTest : testing::StoreFixture {
  void SetUp() override {
    StoreFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the loop
    // would go on to use an engine that may not exist.
    if (IsSkipped()) return;
    for (const std::string region : {"notes", "vault"}) {
      std::vector<NewAtom> batch;
      for (int i = 0; i < 11; ++i) batch.push_back(atom("k", fmt::format("t{}", i)));
      NewAtom expired = atom("k", "gone");
      // One microsecond in the past is enough for the atom to be expired by the time a test
      // counts.
      expired.expires_at = now_micros() - 1;
      batch.push_back(std::move(expired));
      ASSERT_TRUE(engine->remember_batch(region, std::move(batch)).ok());
    }
  }
};

TEST_F(MaintenanceTest, CountsAndForgottenRegions) {
  MemoryMaintenance maintenance(f.db);
  // The region was stored as "notes", so this lookup also shows that names match without regard to
  // case.
  EXPECT_EQ(mem_take(maintenance.count("NOTES")), 11u);
  EXPECT_EQ(mem_take(maintenance.count("vault")), 11u);
  EXPECT_EQ(error_text(maintenance.count("nope")), "region 'nope' not found (call create_region first)");

  // Forget the vault's content key.
  auto c = mem_take(open_connection(f.db));
  // The key is identified by the slot and generation held in the region's own row, so both are
  // read before the erasure.
  const QueryResult key = mem_take(query(*c, "SELECT rsk_slot, rsk_gen FROM memory_regions WHERE name = 'vault'"));
  {
    OperationGuard guard(f.db);
    ASSERT_TRUE(f.db->forget_region_key(guard.pending(), static_cast<std::uint32_t>(key.rows[0][0].as_int()), 2,
                                        static_cast<std::uint64_t>(key.rows[0][1].as_int()))
                    .ok());
  }
  const std::string forgotten = "region 'vault' has been forgotten: its content key was cryptographically erased";
  const std::vector<MemoryRegionInventory> inventory = mem_take(maintenance.inventory());
  ASSERT_EQ(inventory.size(), 2u);
  EXPECT_EQ(inventory[0].live_atoms, 11u);
  // One forgotten region does not fail the whole inventory: its entry stays, with no count and the
  // reason as text, and the other region is still counted.
  EXPECT_FALSE(inventory[1].live_atoms);
  EXPECT_EQ(inventory[1].unavailable, forgotten);
  FetchQuery none;
  // A fetch for zero atoms could return an empty list without touching the key, yet it has to
  // report the erasure too.
  none.limit = 0;
  EXPECT_EQ(error_text(maintenance.fetch("vault", none)), forgotten);
  EXPECT_EQ(error_text(maintenance.count("vault")), forgotten);
  EXPECT_EQ(mem_take(maintenance.regions()).size(), 2u);
}

TEST_F(MaintenanceTest, MissingAtomKeyStore) {
  // The engine was opened on the database that is about to be reopened, so it is released first.
  engine.reset();
  f.reopen();
  std::filesystem::remove(f.atom_store());
  MemoryMaintenance maintenance(f.db);
  EXPECT_EQ(error_text(maintenance.count("vault")), "atom key store is missing for a non-empty encrypted region");
  // The missing key store affects only the encrypted region; the other one is still counted.
  EXPECT_EQ(mem_take(maintenance.count("notes")), 11u);
}

TEST_F(MaintenanceTest, CountsPageBoundaries) {
  std::vector<NewAtom> batch;
  // With the eleven live atoms from SetUp, 4085 more make exactly 4096. The single atom added
  // later makes 4097, so the count is checked on the boundary and one past it.
  for (int i = 0; i < 4096 - 11; ++i) {
    NewAtom a = atom("k", "t");
    a.embedding = std::vector<float>{1, 0, 0, 0};
    batch.push_back(std::move(a));
  }
  ASSERT_TRUE(engine->remember_batch("vault", std::move(batch)).ok());
  MemoryMaintenance maintenance(f.db);
  EXPECT_EQ(mem_take(maintenance.count("vault")), 4096u);
  NewAtom one = atom("k", "t");
  one.embedding = std::vector<float>{1, 0, 0, 0};
  ASSERT_TRUE(engine->remember("vault", std::move(one)).ok());
  EXPECT_EQ(mem_take(maintenance.count("vault")), 4097u);
}

TEST_F(MaintenanceTest, ReembeddingRegionsAreRefused) {
  // Writes the mark of an unfinished re-embedding straight into the region's metadata. The
  // expected error takes the model name m2 from this mark.
  f.sql("UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,"
        "\"reembed_to_metric\":\"l2\",\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}' WHERE name = 'notes'");
  MemoryMaintenance maintenance(f.db);
  const std::string stopped =
      "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region before using it";
  EXPECT_EQ(error_text(maintenance.count("notes")), stopped);
  const auto inventory = mem_take(maintenance.inventory());
  EXPECT_EQ(inventory[0].unavailable, stopped);
  EXPECT_EQ(inventory[1].live_atoms, 11u);
}

}  // namespace
}  // namespace viduvurar::memory
