// Regions: creation, attachment, identity, encrypted regions' content keys,
// the change hooks and handle validation.
#include <gtest/gtest.h>

#include <thread>

#include "memory/schema.hpp"
#include "memory_support.hpp"

namespace viduvurar::memory {
namespace {

using testing::embedder;
using testing::error_text;
using testing::mem_take;
using testing::MemoryFixture;
using Rows = std::vector<std::vector<std::string>>;

struct RegionsTest : ::testing::Test {
  MemoryFixture f;
  // Shared by most tests here. Tests that need a mismatch, or need to watch the embedder's
  // lifetime, make their own.
  std::shared_ptr<testing::TestEmbedder> e = embedder();

  // Ordered by id, so two snapshots can be compared as a whole to show that nothing was changed.
  Rows region_rows() {
    return f.rows("SELECT id, name, embedding_dim, embedding_metric, model_id, encrypted FROM memory_regions "
                  "ORDER BY id");
  }
  // The stored counter that region ids are taken from. It shows whether a failed creation used up
  // an id.
  std::string next_region_id() {
    return f.rows("SELECT value FROM memory_meta WHERE key = 'next_region_id'").at(0).at(0);
  }
  storage::SlotRecord region_slot(const std::string& name) {
    auto row = f.rows(fmt::format("SELECT rsk_slot FROM memory_regions WHERE name = '{}'", name));
    const std::string slot = row.at(0).at(0);  // Integer(n)
    // The cell reads like "Integer(5)". Skipping the 8 characters of "Integer(" leaves "5)", and
    // stoul stops at the bracket.
    const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(slot.substr(8)));
    return testing_support::take(f.db->read_region_slot(n));
  }
};

TEST_F(RegionsTest, CreateTwiceAttachesOnce) {
  REQUIRE_ANN();
  auto engine = f.engine();
  EXPECT_EQ(mem_take(engine->create_region("Notes", e)), 1);
  // The generation moves with commits, so an equal value after the second call shows that
  // attaching to an existing region writes nothing.
  const std::uint64_t commits = f.db->txn_manager().generation();
  EXPECT_EQ(mem_take(engine->create_region("notes", embedder())), 1);
  EXPECT_EQ(f.db->txn_manager().generation(), commits);
  // The registered handle keeps the first embedder.
  EXPECT_EQ(mem_take(engine->attached_region("notes")).embedder.get(), e.get());
  EXPECT_EQ(region_rows(), (Rows{{"Integer(1)", "Text(\"notes\")", "Integer(4)", "Text(\"cosine\")",
                                  "Text(\"test-embed-v1\")", "Integer(0)"}}));
  // Names are matched without regard to case; the row holds the lower-case form "notes".
  const std::optional<RegionIdentity> id = mem_take(engine->region("NOTES"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->name, "notes");
  EXPECT_EQ(id->dim, 4);
  EXPECT_EQ(id->metric, Metric::Cosine);
  EXPECT_FALSE(id->encrypted);
  EXPECT_EQ(id->model_id, "test-embed-v1");
  // An unknown name is an empty result here, not the error that attached_region gives.
  EXPECT_FALSE(mem_take(engine->region("nope")));
  EXPECT_EQ(f.indexes("memory_atoms_d4_cosine"),
            (std::vector<std::string>{"memory_atoms_d4_cosine_ann", "memory_atoms_d4_cosine_rk",
                                      "memory_atoms_d4_cosine_jsonb"}));
}

TEST_F(RegionsTest, MismatchesOnAnAttachedRegion) {
  REQUIRE_ANN();
  auto engine = f.engine();
  ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
  struct Case {
    std::function<Result<std::int64_t, MemError>()> call;
    std::string error;
  };
  // The first four requests disagree with the attached handle. The next three carry a model id
  // that is refused in itself: placeholders are matched in any case, and a blank id counts as
  // empty. The last two have dimensions outside 1 to 65535.
  const Case cases[] = {
      {[&] { return engine->create_region("notes", embedder(8)); },
       "region 'notes' exists with dim 4, embedder has dim 8"},
      {[&] { return engine->create_region("notes", embedder(4, Metric::L2)); },
       "region 'notes' exists with metric cosine, embedder has l2"},
      {[&] { return engine->create_region("notes", embedder(4, Metric::Cosine, "other-v1")); },
       MemError::model_mismatch("notes", "test-embed-v1", "other-v1").message()},
      {[&] { return engine->create_encrypted_region("notes", e); },
       "region 'notes' already attached with encrypted=false"},
      {[&] { return engine->create_region("notes", embedder(4, Metric::Cosine, "Default")); },
       "model id 'Default' is a placeholder; supply the embedder's stable model id"},
      {[&] { return engine->create_region("notes", embedder(4, Metric::Cosine, "UNKNOWN")); },
       "model id 'UNKNOWN' is a placeholder; supply the embedder's stable model id"},
      {[&] { return engine->create_region("notes", embedder(4, Metric::Cosine, "  ")); },
       "model id must not be empty"},
      {[&] { return engine->create_region("other", embedder(65536)); },
       "embedding dimension must be between 1 and 65535, got 65536"},
      {[&] { return engine->create_region("other", embedder(0)); }, "embedding dimension must be at least 1, got 0"},
  };
  // Taken once before the loop, so a change made by any of the requests would also show in the
  // checks after the later ones.
  const Rows before = region_rows();
  const std::string next = next_region_id();
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.call()), c.error);
    EXPECT_EQ(region_rows(), before);
    EXPECT_EQ(next_region_id(), next);
    // No refused request reserved a region key slot (the store is not even made).
    EXPECT_FALSE(testing_support::take(f.db->region_store_exists())) << c.error;
  }
  // After a reopen the row is checked instead of the handle.
  auto other = f.engine();
  EXPECT_EQ(error_text(other->create_encrypted_region("notes", e)),
            "region 'notes' exists with encrypted=false, requested encrypted=true");
  EXPECT_EQ(error_text(other->create_region("notes", embedder(8))),
            "region 'notes' exists with dim 4, embedder has dim 8");
}

TEST_F(RegionsTest, ModelIdsAndLimits) {
  REQUIRE_ANN();
  auto engine = f.engine();
  // The tab and the space are trimmed before the id is stored.
  ASSERT_EQ(mem_take(engine->create_region("a", embedder(4, Metric::Cosine, "\ttest-embed-v1 "))), 1);
  EXPECT_EQ(f.rows("SELECT model_id FROM memory_regions WHERE name = 'a'"), (Rows{{"Text(\"test-embed-v1\")"}}));
  // The trimmed id matches the stored one.
  EXPECT_EQ(mem_take(engine->create_region("a", e)), 1);
  // Placeholders are matched against the whole id, so one that merely starts with "unknown" is
  // accepted.
  EXPECT_EQ(mem_take(engine->create_region("b", embedder(4, Metric::Cosine, "unknown-v2"))), 2);
  // 65535 is the largest dimension accepted.
  EXPECT_EQ(mem_take(engine->create_region("c", embedder(65535, Metric::Inner))), 3);
}

TEST_F(RegionsTest, TwoEnginesCreateOneRegion) {
  REQUIRE_ANN();
  auto a = f.engine();
  auto b = f.engine();
  // Each thread writes its own element, and both are joined before the values are read.
  std::int64_t ids[2] = {0, 0};
  std::thread ta([&] { ids[0] = mem_take(a->create_region("notes", embedder())); });
  std::thread tb([&] { ids[1] = mem_take(b->create_region("notes", embedder())); });
  ta.join();
  tb.join();
  // Whichever engine comes second must find the other's row and attach to it. Both therefore see
  // id 1, and one row exists.
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_regions"), (Rows{{"Integer(1)"}}));
}

TEST_F(RegionsTest, AttachAndLookupOnAnotherEngine) {
  // The first engine is gone after this block; the row stays in the database, but its handle does
  // not.
  REQUIRE_ANN();
  {
    auto engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
  }
  auto engine = f.engine();
  auto looked = engine->attached_region("notes");
  ASSERT_FALSE(looked.ok());
  // Tag 6 marks a region that exists but has no handle in this engine, as opposed to an unknown
  // name, which has an error of its own below.
  EXPECT_EQ(looked.error().tag(), 6);
  EXPECT_EQ(looked.error().message(),
            "region 'notes' exists but is not attached to an embedder in this engine (call attach_existing_region "
            "first)");
  EXPECT_EQ(error_text(engine->attach_existing_region("nope", e, nullptr, false)),
            "region 'nope' not found (call create_region first)");
  EXPECT_EQ(error_text(engine->attached_region("nope")), "region 'nope' not found (call create_region first)");
  EXPECT_EQ(mem_take(engine->attach_existing_region("NOTES", e, nullptr, false)), 1);
  EXPECT_EQ(mem_take(engine->attached_region("notes")).region_id, 1);
  // Re-creating on a third engine attaches as well.
  auto third = f.engine();
  EXPECT_EQ(mem_take(third->create_region("notes", embedder())), 1);
}

TEST_F(RegionsTest, MaxAtomIdAtAttachment) {
  REQUIRE_ANN();
  {
    auto engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
    ASSERT_EQ(mem_take(engine->create_region("other", e)), 2);
  }
  // Written past the engine and out of order. Both regions share one shape table, so the maximum
  // for region 1 must be 9: neither 4, its last row, nor 20, which belongs to region 2.
  f.sql("INSERT INTO memory_atoms_d4_cosine (id, region_id, kind, embedding, payload, created_at, accessed_at) "
        "VALUES (3, 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', now(), now()), (9, 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', now(), now()), "
        "(4, 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', now(), now()), (20, 2, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', now(), now())");
  // A new engine, because the maximum is read from the table when a region is attached.
  auto engine = f.engine();
  ASSERT_EQ(mem_take(engine->attach_existing_region("notes", e, nullptr, false)), 1);
  EXPECT_EQ(mem_take(engine->attached_region("notes")).max_atom_id->load(), 9);
  ASSERT_EQ(mem_take(engine->attach_existing_region("other", e, nullptr, false)), 2);
  EXPECT_EQ(mem_take(engine->attached_region("other")).max_atom_id->load(), 20);
}

TEST_F(RegionsTest, CreatingAnEncryptedRegionNeedsRegionKeys) {
  REQUIRE_ANN();
  // This fixture's database has no region keys enabled.
  MemoryFixture plain(false);
  auto engine = plain.engine();
  EXPECT_EQ(error_text(engine->create_encrypted_region("notes", e)),
            "per-region cryptographic erasure is not enabled for this database");
  ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
  // The plain region of that name is attached by now, yet the missing feature is still what gets
  // reported, so that check comes before the comparison with the handle.
  EXPECT_EQ(error_text(engine->create_encrypted_region("notes", e)),
            "per-region cryptographic erasure is not enabled for this database");
}

TEST_F(RegionsTest, EncryptedRegionKeys) {
  auto engine = f.engine();
  ASSERT_EQ(mem_take(engine->create_encrypted_region("vault", e)), 1);
  EXPECT_EQ(f.rows("SELECT encrypted, rsk_gen IS NOT NULL FROM memory_regions"),
            (Rows{{"Integer(1)", "Boolean(true)"}}));
  const storage::SlotRecord slot = region_slot("vault");
  EXPECT_EQ(slot.state, storage::SlotState::Live);
  // The slot names the region id as its owner, and the row holds the slot's generation. Both sides
  // have to agree for the key to count as this region's.
  EXPECT_EQ(slot.owner, 1u);
  EXPECT_EQ(f.rows("SELECT rsk_gen FROM memory_regions"), (Rows{{fmt::format("Integer({})", slot.generation)}}));
  // There is no "_ann" index, unlike on the plain table of the same shape.
  EXPECT_EQ(f.indexes("memory_atoms_d4_cosine_enc"),
            (std::vector<std::string>{"memory_atoms_d4_cosine_enc_rk", "memory_atoms_d4_cosine_enc_ri"}));

  const AttachedRegion first = mem_take(engine->attached_region("vault"));
  auto other = f.engine();
  ASSERT_EQ(mem_take(other->attach_existing_region("vault", e, nullptr, false)), 1);
  // Two engines on the same database must arrive at the same content keys, or one could not read
  // what the other wrote.
  const AttachedRegion second = mem_take(other->attached_region("vault"));
  ASSERT_TRUE(first.encrypted() && second.encrypted());
  EXPECT_TRUE(std::equal(first.content_key->atom_wrap_key->span().begin(), first.content_key->atom_wrap_key->span().end(),
                         second.content_key->atom_wrap_key->span().begin()));
  EXPECT_TRUE(std::equal(first.content_key->identity_mac_key->span().begin(),
                         first.content_key->identity_mac_key->span().end(),
                         second.content_key->identity_mac_key->span().begin()));
  // Within one region, the key that wraps atom keys and the key for identity MACs must differ.
  EXPECT_FALSE(std::equal(first.content_key->atom_wrap_key->span().begin(), first.content_key->atom_wrap_key->span().end(),
                          first.content_key->identity_mac_key->span().begin()));
  EXPECT_EQ(error_text(engine->create_region("vault", e)),
            "region 'vault' already attached with encrypted=true");
  auto third = f.engine();
  EXPECT_EQ(error_text(third->create_region("vault", e)),
            "region 'vault' exists with encrypted=true, requested encrypted=false");
}

TEST_F(RegionsTest, OldSealedTableFailsCreationAndTombstonesTheKey) {
  // A table that already has the name of the encrypted shape but lacks the key columns. Creation
  // cannot use it, and fails after the region key has been made.
  f.sql("CREATE TABLE memory_atoms_d4_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL)");
  f.sql("CREATE INDEX memory_atoms_d4_cosine_enc_ri ON memory_atoms_d4_cosine_enc (region_id, id)");
  auto engine = f.engine();
  EXPECT_EQ(error_text(engine->create_encrypted_region("vault", e)),
            "encrypted atoms table 'memory_atoms_d4_cosine_enc' is missing key_slot/key_gen columns "
            "(pre-per-atom-erasure schema); recreate the database");
  EXPECT_TRUE(region_rows().empty());
  EXPECT_TRUE(testing_support::take(f.db->live_region_slots()).empty());
  // Slot 0 is a tombstone rather than unused, which shows that the key was created and then erased
  // when the creation failed.
  const storage::SlotRecord slot = testing_support::take(f.db->read_region_slot(0));
  EXPECT_EQ(slot.state, storage::SlotState::Tombstone);
  // The counter stays advanced after the failure: id 1 is used up.
  EXPECT_EQ(next_region_id(), "Integer(2)");
  EXPECT_FALSE(engine->attached_region("vault").ok());
  // The consumed id is not handed out again.
  EXPECT_EQ(mem_take(engine->create_encrypted_region("v2", embedder(8))), 2);
}

TEST_F(RegionsTest, ForgettingTheKeyDetachesTheRegion) {
  auto engine = f.engine();
  // An embedder of its own rather than the shared one, so that the test can give up its reference.
  auto vault_embedder = embedder();
  ASSERT_EQ(mem_take(engine->create_encrypted_region("vault", vault_embedder)), 1);
  const storage::SlotRecord slot = region_slot("vault");
  // Does not keep the embedder alive. After the reset below, it shows whether the engine's handle
  // still does.
  std::weak_ptr<testing::TestEmbedder> watch = vault_embedder;
  vault_embedder.reset();
  {
    OperationGuard guard(f.db);
    // Erases the key in slot 0 of region 1 at this generation. What the detached handle owned goes
    // to the guard's pending list and is destroyed when the guard ends.
    ASSERT_TRUE(f.db->forget_region_key(guard.pending(), 0, 1, slot.generation).ok());
    // Detached, but released only after the lock.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(guard.pending().size(), 1u);
  }
  EXPECT_TRUE(watch.expired());
  // The region row is still there, so this lookup reports "not attached"; the calls below go on to
  // the key slot and find the erased key.
  EXPECT_EQ(engine->attached_region("vault").error().tag(), 6);
  const std::string forgotten = "region 'vault' has been forgotten: its content key was cryptographically erased";
  EXPECT_EQ(error_text(engine->create_encrypted_region("vault", e)), forgotten);
  EXPECT_EQ(error_text(engine->attach_existing_region("vault", e, nullptr, false)), forgotten);
  EXPECT_EQ(error_text(engine->region("vault")), forgotten);
  // Tag 4 marks a forgotten region, distinct from tag 6 for one that is not attached.
  EXPECT_EQ(engine->region("vault").error().tag(), 4);
  // Forgetting again is accepted (the slot is past that generation).
  OperationGuard guard(f.db);
  EXPECT_TRUE(f.db->forget_region_key(guard.pending(), 0, 1, slot.generation).ok());
}

TEST_F(RegionsTest, MissingRegionStoreMeansForgotten) {
  {
    auto engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_encrypted_region("vault", e)), 1);
  }
  // The database is reopened before the store file is removed, so the engine below starts without
  // the old one's state.
  f.reopen();
  std::filesystem::remove(f.region_store());
  auto engine = f.engine();
  const std::string forgotten = "region 'vault' has been forgotten: its content key was cryptographically erased";
  // Without the store no key can be found for the row, and that is reported just like an erased
  // key.
  EXPECT_EQ(error_text(engine->attach_existing_region("vault", e, nullptr, false)), forgotten);
  EXPECT_EQ(error_text(engine->create_encrypted_region("vault", e)), forgotten);
  EXPECT_EQ(error_text(engine->region("vault")), forgotten);
}

TEST_F(RegionsTest, UnreadableRegionStoreFailsOpen) {
  {
    auto engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_encrypted_region("vault", e)), 1);
  }
  f.reopen();
  std::filesystem::remove(f.region_store());
  // An engine opened while the store is missing (its key sweep skipped),
  // then the store's name turns into a symlink loop: the key check meets an
  // I/O error, which is reported as such and never as an erased key.
  auto engine = f.engine();
  // The link's target is its own file name, relative to the same directory, so following it leads
  // back to itself and fails.
  std::filesystem::create_symlink(f.region_store().filename(), f.region_store());
  struct Case {
    const char* call;
    std::function<Result<void, MemError>()> run;
  };
  // The three calls return different value types. Dropping the value and keeping the error gives
  // them one signature, so they fit in one table.
  const auto discard = [](auto r) -> Result<void, MemError> {
    if (!r.ok()) return Err{std::move(r).error()};
    return {};
  };
  const Case cases[] = {
      {"attach_existing_region", [&] { return discard(engine->attach_existing_region("vault", e, nullptr, false)); }},
      {"create_encrypted_region", [&] { return discard(engine->create_encrypted_region("vault", e)); }},
      {"region", [&] { return discard(engine->region("vault")); }},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.call;
    // Tag 2 is a storage error. Reporting tag 4 here would tell the user that the key is gone for
    // good when the store merely could not be read.
    EXPECT_EQ(r.error().tag(), 2) << c.call << ": " << r.error().message();
    ASSERT_NE(r.error().storage_error(), nullptr) << c.call;
    EXPECT_EQ(r.error().storage_error()->kind(), storage::StorageError::Kind::Io) << c.call;
    // A failed key check must not leave a handle behind.
    EXPECT_FALSE(engine->attached_region("vault").ok()) << c.call;
  }
  engine.reset();
  // Opening an engine sweeps the region keys and so meets the same I/O error. It fails as a whole
  // instead of skipping the sweep as it did when the store was missing.
  auto opened = MemoryEngine::open(f.db);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().tag(), 2);
  EXPECT_EQ(opened.error().storage_error()->kind(), storage::StorageError::Kind::Io);
  // The region's row survives the failures, so the region is not lost along with access to the
  // store.
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_regions"), (Rows{{"Integer(1)"}}));
}

TEST_F(RegionsTest, RegionUseBlocksKeyErasure) {
  auto engine = f.engine();
  ASSERT_EQ(mem_take(engine->create_encrypted_region("vault", e)), 1);
  const storage::SlotRecord slot = region_slot("vault");
  const AttachedRegion handle = mem_take(engine->attached_region("vault"));
  {
    // Holds the region in use until the end of the block. Erasing the key meanwhile would pull it
    // from under a running operation, so the request is refused rather than made to wait.
    storage::RegionUseGuard use = mem_take(engine->preflight_region("vault", handle, nullptr));
    OperationGuard guard(f.db);
    auto refused = f.db->forget_region_key(guard.pending(), 0, 1, slot.generation);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "memory region 1 is in use by another operation");
  }
  // The refusal left the key as it was.
  EXPECT_EQ(region_slot("vault").state, storage::SlotState::Live);
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  EXPECT_EQ(error_text(engine->preflight_region("vault", handle, token)), "the operation was cancelled");
  // Neither the guard that has ended nor the cancelled preflight leaves a use behind; a leftover
  // would block erasure from then on.
  EXPECT_FALSE(f.db->region_in_use(1));
}

TEST_F(RegionsTest, RegionKeySweepAtOpen) {
  {
    auto engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_encrypted_region("a", e)), 1);
    ASSERT_EQ(mem_take(engine->create_encrypted_region("b", e)), 2);
    ASSERT_EQ(mem_take(engine->create_encrypted_region("c", e)), 3);
  }
  // A key no row claims (a creation that died before its row), a row that
  // claims nothing, and a row whose generation disagrees lose their keys.
  const auto orphan = testing_support::take(f.db->create_region_key(9, storage::WrappedKey{}));
  f.sql("UPDATE memory_regions SET rsk_gen = NULL WHERE name = 'b'");
  f.sql("UPDATE memory_regions SET rsk_gen = rsk_gen + 5 WHERE name = 'c'");
  // Opening this engine runs the sweep over the three edits above.
  auto engine = f.engine();
  std::vector<std::uint64_t> owners;
  for (const auto& s : testing_support::take(f.db->live_region_slots())) owners.push_back(s.owner);
  // Region "a" is the one whose row and slot still agree, so its owner id 1 is left alone.
  EXPECT_EQ(owners, std::vector<std::uint64_t>{1});
  EXPECT_EQ(testing_support::take(f.db->read_region_slot(orphan.first)).state, storage::SlotState::Tombstone);
  // With a Live slot left, a negative generation fails the sweep.
  f.sql("UPDATE memory_regions SET rsk_gen = -1 WHERE name = 'b'");
  EXPECT_EQ(error_text(MemoryEngine::open(f.db)), "key generation out of range");
}

struct PreflightCase {
  const char* edit;
  const char* error;
  // Whether the failed preflight also drops the engine's handle.
  bool detached;
};

TEST_F(RegionsTest, PreflightAfterEdits) {
  REQUIRE_ANN();
  // The handle is dropped when no row with its name and encryption flag is left: deleted, renamed
  // or switched to encrypted. A row that is still found but has a new model, a mark or an invalid
  // value is refused, and the handle stays.
  const PreflightCase cases[] = {
      {"UPDATE memory_regions SET model_id = 'm2', embedding_dim = 8",
       "region 'notes' was re-embedded to 'm2' (8 dim) while this handle was in use; re-attach it before reading or "
       "writing again",
       false},
      {"DELETE FROM memory_regions", "region 'notes' not found (call create_region first)", true},
      {"UPDATE memory_regions SET encrypted = 1", "region 'notes' not found (call create_region first)", true},
      {"UPDATE memory_regions SET name = 'other'", "region 'notes' not found (call create_region first)", true},
      {"UPDATE memory_regions SET metadata = '[1]'", "memory region metadata must be a JSON object", false},
      {"UPDATE memory_regions SET metadata = '{\"reembed_phase\":\"vectors\"}'",
       "memory region 1 has an incomplete or invalid re-embed mark (reembed_to_model)", false},
      {"UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,"
       "\"reembed_to_metric\":\"l2\",\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}'",
       "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region before using it", false},
      {"UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,"
       "\"reembed_to_metric\":\"l2\",\"reembed_done_through\":0,\"reembed_phase\":\"repair\"}'",
       "memory region 1 has a repair mark that disagrees with its stored provenance", false},
      {"UPDATE memory_regions SET embedding_metric = 'COSINE'", "unknown stored metric 'COSINE'", false},
      {"UPDATE memory_regions SET encrypted = 2", "stored encrypted must be INTEGER 0 or 1, got Integer(2)", false},
  };
  for (const PreflightCase& c : cases) {
    // A fresh database for each case, so one edit cannot influence the next.
    MemoryFixture fx;
    auto engine = fx.engine();
    ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
    const AttachedRegion handle = mem_take(engine->attached_region("notes"));
    // The edit goes straight to the table, so the handle taken above is now out of date.
    fx.sql(c.edit);
    EXPECT_EQ(error_text(engine->preflight_region("notes", handle, nullptr)), c.error) << c.edit;
    EXPECT_EQ(engine->attached_region("notes").ok(), !c.detached) << c.edit;
    // A preflight that fails must also give up its use of the region.
    EXPECT_FALSE(fx.db->region_in_use(1));
  }
}

TEST_F(RegionsTest, IdentityAfterEdits) {
  REQUIRE_ANN();
  struct Case {
    const char* edit;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE memory_regions SET embedding_metric = 'COSINE'", "unknown stored metric 'COSINE'"},
      {"UPDATE memory_regions SET rsk_slot = 4294967296", "rsk_slot out of range"},
      {"UPDATE memory_regions SET rsk_gen = -1", "key generation out of range"},
      {"UPDATE memory_regions SET encrypted = 2", "stored encrypted must be INTEGER 0 or 1, got Integer(2)"},
      {"UPDATE memory_regions SET embedding_dim = 65536", "stored embedding_dim out of range"},
  };
  for (const Case& c : cases) {
    MemoryFixture fx;
    auto engine = fx.engine();
    // The region is attached, yet the errors below come from the edited row: region() reads what
    // is stored, not the handle.
    ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
    fx.sql(c.edit);
    EXPECT_EQ(error_text(engine->region("notes")), c.error) << c.edit;
  }
  // A mid-re-embedding region reports what its row holds.
  MemoryFixture fx;
  auto engine = fx.engine();
  ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
  // The same incomplete mark makes a preflight fail, but looking up the identity does not depend
  // on it. The slot number is the largest one accepted.
  fx.sql("UPDATE memory_regions SET rsk_slot = 4294967295, metadata = '{\"reembed_phase\":\"vectors\"}'");
  EXPECT_TRUE(mem_take(engine->region("notes")).has_value());
}

TEST_F(RegionsTest, RepairMarkAttachesOnlyWhenAllowed) {
  REQUIRE_ANN();
  {
    auto engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
  }
  // The mark's model, dimension and metric match the row, as a repair mark requires: the vectors
  // are converted, and the work after them is still open.
  f.sql("UPDATE memory_regions SET metadata = '{\"keep\":1,\"reembed_to_model\":\"test-embed-v1\",\"reembed_to_dim\":4,"
        "\"reembed_to_metric\":\"cosine\",\"reembed_done_through\":7,\"reembed_phase\":\"repair\"}'");
  auto engine = f.engine();
  EXPECT_EQ(error_text(engine->attach_existing_region("notes", e, nullptr, false)),
            "region 'notes' stopped during re-embedding to 'test-embed-v1'; resume reembed_region before using it");
  EXPECT_EQ(error_text(engine->create_region("notes", e)),
            "region 'notes' stopped during re-embedding to 'test-embed-v1'; resume reembed_region before using it");
  // The last argument permits a region with a repair mark. Without it, even the model the region
  // already has is turned away.
  EXPECT_EQ(mem_take(engine->attach_existing_region("notes", e, nullptr, true)), 1);
  const AttachedRegion handle = mem_take(engine->attached_region("notes"));
  auto c = mem_take(open_connection(f.db));
  EXPECT_TRUE(engine->validate_region(*c, handle, "notes", true).ok());
  // Being attached is not enough: each validation has to permit the repair mark again, so ordinary
  // use of this handle stays refused.
  EXPECT_FALSE(engine->validate_region(*c, handle, "notes", false).ok());
}

TEST_F(RegionsTest, CancelledBeforeTheLock) {
  auto engine = f.engine();
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  // The token is cancelled before the call, so the request must end before a region row is
  // written.
  EXPECT_EQ(error_text(engine->ensure_region("notes", e, false, token)), "the operation was cancelled");
  EXPECT_TRUE(region_rows().empty());
}

}  // namespace
}  // namespace viduvurar::memory
