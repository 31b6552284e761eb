// The committed golden set of the memory store (tests/memory/golden/files,
// written by write_memory_golden from golden_workload.hpp) read by this
// build: the atoms of both regions fetch back whole (sealed framing, key
// wrapping and content-key derivation unchanged), the idempotency digests
// stored by the writer are the ones this build computes (labels and framing
// unchanged), keyed retries replay, and the edges and counts are there.
#include <gtest/gtest.h>

#include "memory/golden/golden_workload.hpp"
#include "memory/idempotency.hpp"
#include "memory/maintenance.hpp"
#include "memory/mock_models.hpp"
#include "memory/writes.hpp"
#include "memory/memory_support.hpp"

namespace viduvurar::memory::golden {
namespace {

// Opens a scratch copy of the committed database, attaches its two regions and checks what this
// build reads against the constants in kGoldenAtoms. One test reads atoms, edges and counts; the
// other computes the idempotency digests again, compares them with the stored rows and then
// repeats the keyed write. Both rely on the fixed ids, since atoms are numbered across regions: 1
// to 4 in notes and 5 to 8 in vault.
const std::filesystem::path kGoldenDir = std::filesystem::path(VIDU_TEST_DATA_DIR) / "memory/golden/files";

class MemoryGolden : public ::testing::Test {
 protected:
  // Runs before each test on a new directory, so the repeated write in one test cannot reach the
  // other or the committed files.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kGoldenDir / std::string(kGoldenDataName)));
    // The whole directory is copied under unchanged names because the key stores are separate
    // files whose paths derive from the database's path.
    for (const auto& entry : std::filesystem::directory_iterator(kGoldenDir)) {
      std::filesystem::copy_file(entry.path(), dir_.path() / entry.path().filename());
    }
    db_ = testing::open_db(dir_.path() / std::string(kGoldenDataName), kGoldenPassphrase);
    engine_ = testing::mem_take(MemoryEngine::open(db_));
    auto mock = std::make_shared<MockEmbedder>(4);
    // The expected values are the stored region ids, so attaching must find the existing regions
    // in the order they were created.
    ASSERT_EQ(testing::mem_take(engine_->attach_existing_region("notes", mock, nullptr, false)), 1);
    ASSERT_EQ(testing::mem_take(engine_->attach_existing_region("vault", mock, nullptr, false)), 2);
  }

  // Declared first and therefore destroyed last, after the engine and database that use its files
  // have been released.
  testing_support::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<MemoryEngine> engine_;
};

TEST_F(MemoryGolden, AtomsReadBack) {
  for (const auto& [region, first] : {std::pair{"notes", 1}, std::pair{"vault", 5}}) {
    std::vector<std::int64_t> ids{first, first + 1, first + 2, first + 3};
    // The result is read by position, slot i for ids[i], and each slot is tested before it is
    // dereferenced.
    const auto hits = testing::mem_take(engine_->fetch_by_ids(region, ids));
    // Only three atoms come from the table; the fourth is derived and is checked by its text after
    // the loop.
    for (std::size_t i = 0; i < 3; ++i) {
      const GoldenAtom& g = kGoldenAtoms[i];
      ASSERT_TRUE(hits[i]) << region << " " << ids[i];
      const AtomHit& h = *hits[i];
      EXPECT_EQ(h.kind, g.kind);
      EXPECT_EQ(std::string_view(h.text), g.text);
      // Payloads are compared as JSON values, so this check does not depend on how they are
      // spelled.
      EXPECT_TRUE(sql::json_value_eq(h.payload, sql::parse_json(g.payload).value())) << g.payload;
      // Exact equality works here because the table's floats, such as 0.75 and 0.25, have exact
      // binary forms.
      EXPECT_EQ(h.importance, g.importance);
      EXPECT_EQ(h.confidence, g.confidence);
      EXPECT_EQ(h.created_at, g.created_at);
      EXPECT_EQ(h.expires_at, g.expires_at);
      EXPECT_EQ(h.immutable, g.immutable);
    }
    ASSERT_TRUE(hits[3]);
    EXPECT_EQ(std::string_view(hits[3]->text), "from the first");
  }
  // An edge runs from the derived atom to its source, so ordering by src_id gives 4 to 1 for
  // notes, then 8 to 5 for vault.
  const auto edges = testing::mem_take(query(*testing::mem_take(open_connection(db_)),
                                              "SELECT src_id, dst_id, kind, weight FROM memory_edges ORDER BY src_id"));
  ASSERT_EQ(edges.rows.size(), 2u);
  EXPECT_EQ(edges.rows[0][0].as_int(), 4);
  EXPECT_EQ(edges.rows[0][1].as_int(), 1);
  EXPECT_EQ(edges.rows[1][0].as_int(), 8);
  EXPECT_EQ(edges.rows[1][1].as_int(), 5);
  EXPECT_EQ(edges.rows[0][2].as_text(), "derived_from");
  MemoryMaintenance maintenance(db_);
  EXPECT_EQ(testing::mem_take(maintenance.count("notes")), 4u);
  EXPECT_EQ(testing::mem_take(maintenance.count("vault")), 4u);
}

TEST_F(MemoryGolden, DigestsAndReplays) {
  const GoldenAtom& keyed = kGoldenAtoms[2];
  // The keyed atom is third in the table, hence id 1 + 2 = 3 in notes and 5 + 2 = 7 in vault.
  for (const auto& [region, atom_id] : {std::pair{"notes", 3}, std::pair{"vault", 7}}) {
    const AttachedRegion handle = testing::mem_take(engine_->attached_region(region));
    const std::string key_mac = idempotency_key_mac(digest_key(handle), keyed.kind, kGoldenKey);
    const NewAtom atom = golden_new_atom(keyed);
    // The key digest is an input here, so it has to be computed first. The empty list and nullopt
    // are the same arguments that the repeated write below passes.
    const std::string request_mac =
        idempotency_request_mac(digest_key(handle), key_mac, atom, render_payload(atom.payload), {}, std::nullopt);
    // A named local, because the query takes a pointer to it as a span of one parameter.
    const sql::Value param = sql::Value::integer(handle.region_id);
    const auto rows = testing::mem_take(query(*testing::mem_take(open_connection(db_)),
                                              "SELECT kind, key_mac, request_mac, atom_id FROM memory_idempotency "
                                              "WHERE region_id = $1",
                                              {&param, 1}));
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0].as_text(), keyed.kind);
    EXPECT_EQ(rows.rows[0][1].as_text(), key_mac) << region;
    EXPECT_EQ(rows.rows[0][2].as_text(), request_mac) << region;
    EXPECT_EQ(rows.rows[0][3].as_int(), atom_id);
    const RememberOutcome replay =
        testing::mem_take(engine_->remember_if_absent_keyed(region, golden_new_atom(keyed), {}, std::nullopt, kGoldenKey));
    // The outcome must name the atom already stored, 3 or 7, rather than a new id.
    EXPECT_EQ(replay, (RememberOutcome{atom_id, false}));
  }
}

}  // namespace
}  // namespace viduvurar::memory::golden
