// Region drop, and the repairs every engine open runs: the atom key store,
// persisted sealed segments and encrypted rows brought into agreement, and
// stale similarity policies and edges removed.
#include <gtest/gtest.h>

#include "memory/erasure.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using testing::Rows;
using Ids = std::vector<std::int64_t>;

// Tests what dropping a region removes, and what a newly opened engine cleans up. The fixture
// starts with a plain region "notes" and an encrypted one "vault". Tests plant leftovers directly,
// through SQL, raw write transactions or the key store, then call reopen_engine and look at
// tables, key slots and the commit counter. Apart from the last test, which also reopens the
// database, only the engine is replaced, so the planted state stays in the same open database.
struct DropTest : testing::StoreFixture {
  std::size_t live_slots() { return testing_support::take(f.db->live_atom_slots()).size(); }
  void reopen_engine() {
    // The old engine is destroyed before its successor is opened. A new engine starts without
    // these attachments, so both regions are attached again before a test uses them.
    engine.reset();
    engine = f.engine();
    ASSERT_TRUE(engine->attach_existing_region("notes", e, nullptr, false).ok());
    ASSERT_TRUE(engine->attach_existing_region("vault", e, nullptr, false).ok());
  }
};

TEST_F(DropTest, DropsAPlainRegionWhole) {
  const std::int64_t a = mem_take(engine->remember("notes", atom("k", "a")));
  const std::int64_t b = mem_take(engine->remember("notes", atom("k", "b"), Ids{a}));
  const std::int64_t v = mem_take(engine->remember("vault", atom("k", "v")));
  ASSERT_TRUE(engine->remember_if_absent_keyed("notes", atom("k", "keyed"), {}, std::nullopt, "key").ok());
  // The edges cross the region border in both directions, v to a and b to v. Both must go although
  // v survives, since each has an end in the dropped region.
  f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'causes', 1.0), ({}, {}, "
                    "'causes', 1.0)",
                    v, a, b, v));
  f.sql(fmt::format("INSERT INTO memory_similarity_policies VALUES (1, {}, 3, 0.5, '[]')", a));
  f.sql(fmt::format("INSERT INTO memory_similarity_edges VALUES ({}, {})", a, b));
  ASSERT_TRUE(engine->drop_region("notes").ok());
  EXPECT_EQ(f.rows("SELECT name FROM memory_regions"), (Rows{{"Text(\"vault\")"}}));
  EXPECT_TRUE(atoms("notes").empty());
  for (const char* table : {"memory_edges", "memory_idempotency", "memory_similarity_policies", "memory_similarity_edges"}) {
    EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM {}", table)), (Rows{{"Integer(0)"}})) << table;
  }
  EXPECT_EQ(engine->attached_region("notes").error().tag(), 5);
  // Dropping a region that does not exist succeeds, so a drop can be repeated.
  EXPECT_TRUE(engine->drop_region("ghost").ok());
  // The name is free again, even for an embedder of another size, but the id is not: "notes" was 1
  // and "vault" is 2, so the new region gets 3.
  EXPECT_EQ(mem_take(engine->create_region("notes", testing::embedder(8))), 3);
}

TEST_F(DropTest, DropsAnEncryptedRegionWithItsKeys) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->remember("vault", atom("k", "t")).ok());
  ASSERT_EQ(live_slots(), 3u);
  // Read before the drop, while the key is still Live and can be listed; the slot number is needed
  // afterwards to find the Tombstone. Only the vault has a region key, so the first entry is the
  // right one.
  const auto region_slot = testing_support::take(f.db->live_region_slots()).at(0);
  {
    const AttachedRegion handle = mem_take(engine->attached_region("vault"));
    // use keeps the region busy until the end of the block. The drop is refused instead of
    // waiting, and it leaves all three rows and keys in place; the same call succeeds once use is
    // gone.
    auto use = mem_take(engine->preflight_region("vault", handle, nullptr));
    EXPECT_EQ(error_text(engine->drop_region("vault")), "memory region 2 is in use by another operation");
    EXPECT_EQ(atoms("vault").size(), 3u);
    EXPECT_EQ(live_slots(), 3u);
  }
  ASSERT_TRUE(engine->drop_region("vault").ok());
  EXPECT_EQ(live_slots(), 0u);
  EXPECT_TRUE(atoms("vault").empty());
  EXPECT_EQ(testing_support::take(f.db->read_region_slot(region_slot.slot)).state, storage::SlotState::Tombstone);
}

struct Segment {
  std::uint32_t slot;
  std::uint64_t generation;
};

Segment make_segment(testing::MemoryFixture& f, std::int64_t region, std::int64_t segment_id, const std::string& name,
                     bool record = true) {
  const storage::SlotGeneration key =
      testing_support::take(f.db->write_atom_key(static_cast<std::uint64_t>(segment_id), storage::WrappedKey{}));
  storage::WriteTxn w = testing_support::take(f.db->begin_write());
  EXPECT_TRUE(w.create_table(name).ok());
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  const std::uint8_t count[4] = {1, 0, 0, 0};
  const std::uint8_t one[4] = {0, 0, 0, 1};
  const std::uint8_t chunk[3] = {7, 7, 7};
  EXPECT_TRUE(w.insert(name, ByteView(zero), ByteView(count)).ok());
  EXPECT_TRUE(w.insert(name, ByteView(one), ByteView(chunk)).ok());
  // The commit has to come before the SQL below, which writes as well: the database accepts only
  // one active write transaction.
  EXPECT_TRUE(w.commit().ok());
  if (record) {
    f.sql(fmt::format("INSERT INTO memory_meta VALUES ('annseg_slot:{0}', {1}), ('annseg_gen:{0}', {2}), "
                      "('annseg_id:{0}', {3})",
                      region, key.slot, key.generation, segment_id));
  }
  return {key.slot, key.generation};
}

bool has_named_table(storage::Database& db, const std::string& name) {
  const auto names = testing_support::take(db.named_table_names());
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(DropTest, SegmentsAtOpen) {
  ASSERT_TRUE(engine->remember("vault", atom("k", "t")).ok());
  const std::string name = annseg_name(2, "memory_atoms_d4_cosine_enc");
  // Differs from the name above in writing the region number with a leading zero. The repair must
  // not take this table for a segment of region 2, so it has to survive both opens.
  const std::string odd = "__annseg_r02__memory_atoms_d4_cosine_enc";
  const Segment seg = make_segment(f, 2, 900000, name);
  {
    storage::WriteTxn w = testing_support::take(f.db->begin_write());
    ASSERT_TRUE(w.create_table(odd).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  reopen_engine();
  // With its record in place the segment is kept whole: the table, the Live key and the three
  // memory_meta rows.
  EXPECT_TRUE(has_named_table(*f.db, name));
  EXPECT_TRUE(has_named_table(*f.db, odd));
  EXPECT_EQ(testing::atom_slot(f, seg.slot).state, storage::SlotState::Live);
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_meta WHERE key LIKE 'annseg_%'"), (Rows{{"Integer(3)"}}));
  // Its record gone, the segment and its key go at the next open.
  f.sql("DELETE FROM memory_meta WHERE key LIKE 'annseg_%'");
  reopen_engine();
  EXPECT_FALSE(has_named_table(*f.db, name));
  EXPECT_TRUE(has_named_table(*f.db, odd));
  EXPECT_EQ(testing::atom_slot(f, seg.slot).state, storage::SlotState::Tombstone);
  // The one key left is that of the remembered atom: the repair removes the segment's key without
  // touching keys that rows still use.
  EXPECT_EQ(live_slots(), 1u);
}

TEST_F(DropTest, ForgetDiscardsTheSegment) {
  const std::int64_t a = mem_take(engine->remember("vault", atom("k", "t")));
  const std::string name = annseg_name(2, "memory_atoms_d4_cosine_enc");
  const Segment seg = make_segment(f, 2, 900000, name);
  // No atom has this id, yet the forget still discards the region's segment with its key and
  // record. Atom a stays readable, as its row and key are separate from the segment.
  ASSERT_TRUE(engine->forget("vault", Ids{999999}, false).ok());
  EXPECT_FALSE(has_named_table(*f.db, name));
  EXPECT_EQ(testing::atom_slot(f, seg.slot).state, storage::SlotState::Tombstone);
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_meta WHERE key LIKE 'annseg_%'"), (Rows{{"Integer(0)"}}));
  EXPECT_TRUE(mem_take(engine->fetch_one("vault", a)).has_value());
}

TEST_F(DropTest, SimilarityRepairAtOpen) {
  // No atom 424242 was ever stored, so the policy has no source. The record (424242, 7) falls with
  // it, and (555, 556) has no policy at all.
  f.sql("INSERT INTO memory_similarity_policies VALUES (1, 424242, 5, 0.5, '[]')");
  f.sql("INSERT INTO memory_similarity_edges VALUES (424242, 7), (555, 556)");
  // Two edges join the same pair and differ only in kind. The similar_to edge goes with its
  // record; the causes edge stays even though its ends do not exist, as this repair covers
  // similarity only.
  f.sql("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES (424242, 7, 'similar_to', 1.0), (424242, 7, "
        "'causes', 1.0)");
  reopen_engine();
  EXPECT_EQ(f.rows("SELECT kind FROM memory_edges"), (Rows{{"Text(\"causes\")"}}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_similarity_edges"), (Rows{{"Integer(0)"}}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_similarity_policies"), (Rows{{"Integer(0)"}}));

  // A live source keeps its policy; its edge to a vanished target goes.
  const std::int64_t src = mem_take(engine->remember("notes", atom("k", "src")));
  const std::int64_t dst = mem_take(engine->remember("notes", atom("k", "dst")));
  f.sql(fmt::format("INSERT INTO memory_similarity_policies VALUES (1, {}, 5, 0.5, '[]')", src));
  f.sql(fmt::format("INSERT INTO memory_similarity_edges VALUES ({0}, {1}), ({0}, 31337)", src, dst));
  reopen_engine();
  EXPECT_EQ(f.rows("SELECT dst_id FROM memory_similarity_edges"), (Rows{{fmt::format("Integer({})", dst)}}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_similarity_policies"), (Rows{{"Integer(1)"}}));
}

// The repair writes only when its reads find something to delete, and then
// for each kind of leftover on its own: the commit counter moves by one at
// the open that repairs and not at the next. A similar_to edge without a
// record is no leftover: that open commits nothing and the edge stays.
TEST_F(DropTest, SimilarityRepairWritesForEachLeftoverAlone) {
  const std::int64_t src = mem_take(engine->remember("notes", atom("k", "src")));
  const std::int64_t dst = mem_take(engine->remember("notes", atom("k", "dst")));
  const std::string live_policy = fmt::format("INSERT INTO memory_similarity_policies VALUES (1, {}, 5, 0.5, '[]')", src);
  const Rows live_source{{fmt::format("Integer({})", src)}};
  const Rows kept_record{{fmt::format("Integer({})", src), fmt::format("Integer({})", dst)}};
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    std::uint64_t commits;
    Rows policies;
    Rows records;
  };
  // The first four cases each plant one kind of leftover, so a repair that looked for only some
  // kinds would miss a commit here. In the last, the record runs from src to dst but the
  // similar_to edge from dst to src, so the edge has no record of its own and must still be left
  // alone.
  const Case cases[] = {
      {"a record without a policy", {"INSERT INTO memory_similarity_edges VALUES (555, 556)"}, 1, {}, {}},
      {"a policy whose source is gone", {"INSERT INTO memory_similarity_policies VALUES (1, 424242, 5, 0.5, '[]')"},
       1, {}, {}},
      {"a policy of a region that is gone", {live_policy, "UPDATE memory_similarity_policies SET region_id = 99"}, 1,
       {}, {}},
      {"a record whose target is gone",
       {live_policy, fmt::format("INSERT INTO memory_similarity_edges VALUES ({0}, {1}), ({0}, 31337)", src, dst)}, 1,
       live_source, kept_record},
      {"nothing to repair",
       {live_policy, fmt::format("INSERT INTO memory_similarity_edges VALUES ({}, {})", src, dst),
        fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'similar_to', 1.0)", dst,
                    src)},
       0, live_source, kept_record},
  };
  for (const Case& c : cases) {
    for (const std::string& statement : c.setup) f.sql(statement);
    // Read after the setup, whose statements commit too. With a counter of 40 here and one commit
    // expected, both opens below must show 41: the first repairs, the second finds nothing. For
    // "nothing to repair" both show 40.
    const std::uint64_t before = f.db->txn_manager().generation();
    reopen_engine();
    EXPECT_EQ(f.db->txn_manager().generation(), before + c.commits) << c.what;
    EXPECT_EQ(f.rows("SELECT src_id FROM memory_similarity_policies"), c.policies) << c.what;
    EXPECT_EQ(f.rows("SELECT src_id, dst_id FROM memory_similarity_edges"), c.records) << c.what;
    reopen_engine();
    EXPECT_EQ(f.db->txn_manager().generation(), before + c.commits) << c.what;
    // Empties policies and records so the next case starts alone. memory_edges is left as it is,
    // because the check after the loop looks for the edge the last case inserted.
    f.sql("DELETE FROM memory_similarity_policies");
    f.sql("DELETE FROM memory_similarity_edges");
  }
  EXPECT_EQ(f.rows("SELECT src_id, dst_id, kind FROM memory_edges"),
            (Rows{{fmt::format("Integer({})", dst), fmt::format("Integer({})", src), "Text(\"similar_to\")"}}));
}

TEST_F(DropTest, RecoveryAfterLosses) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->remember("vault", atom("k", "t")).ok());
  ASSERT_TRUE(engine->remember("notes", atom("k", "t")).ok());
  // A key allocated by a write that never committed.
  (void)testing_support::take(f.db->write_atom_key(777777, storage::WrappedKey{}));
  reopen_engine();
  // The three vault atoms keep their keys and the key of 777777 goes, as no row names it. The atom
  // in "notes" is plain and has no key to count.
  EXPECT_EQ(live_slots(), 3u);

  // Another writer holds the database: open fails at once.
  {
    auto other = mem_take(open_connection(f.db));
    // The open transaction makes the engine's open fail with an error instead of waiting. It is
    // rolled back before the block ends so that later opens can write.
    ASSERT_TRUE(begin(*other).ok());
    EXPECT_TRUE(error_text(MemoryEngine::open(f.db)).ends_with("a write transaction is already active"));
    rollback_quietly(*other);
  }
  // An unreadable region key store fails the open and changes nothing.
  engine.reset();
  f.reopen();
  const auto saved = f.dir / "regions.saved";
  std::filesystem::rename(f.region_store(), saved);
  // The link's target is its own file name, so it points to itself and cannot be opened. The path
  // is still occupied, which sets this case apart from a missing store: an unreadable store must
  // not lead to erasure.
  std::filesystem::create_symlink(f.region_store().filename(), f.region_store());
  EXPECT_FALSE(MemoryEngine::open(f.db).ok());
  EXPECT_EQ(atoms("vault").size(), 3u);
  EXPECT_EQ(live_slots(), 3u);
  // A missing region key store erases every encrypted row and key (by design).
  std::filesystem::remove(f.region_store());
  engine = f.engine();
  EXPECT_TRUE(atoms("vault").empty());
  EXPECT_EQ(live_slots(), 0u);
  // The plain region does not depend on the region key store, so its atom outlives the loss.
  EXPECT_EQ(atoms("notes").size(), 1u);
}

}  // namespace
}  // namespace viduvurar::memory
