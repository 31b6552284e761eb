// Forget: receipts, cryptographic erasure, interrupted erasure and what the
// next open repairs, and the model-free forget.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "memory/maintenance.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/txn/manager.hpp"
#include "request_budgets.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::key_row;
using testing::mem_take;
using Ids = std::vector<std::int64_t>;

// Shorthands over the fixture's two regions, "notes" in plaintext and "vault" encrypted. The tests
// run most cases on both, because only a vault atom has a key to destroy, while the row deletion
// has to behave alike in either.
struct ForgetTest : testing::StoreFixture {
  // Writes one atom of kind "k" in its own remember call and returns its id. With immutable set, a
  // later forget skips the atom and lists it in immutable_skipped, unless its last argument is
  // true.
  std::int64_t put(const std::string& region, const std::string& text, bool immutable = false) {
    NewAtom a = atom("k", text);
    a.immutable = immutable;
    return mem_take(engine->remember(region, std::move(a)));
  }
  // Asks for a single id and takes the first attestation. This also works after a forget, since
  // verify answers a deleted id with Verdict::Missing rather than leaving it out.
  Verdict verdict(const std::string& region, std::int64_t id) {
    return mem_take(engine->verify(region, Ids{id})).at(0).verdict;
  }
};

// A forget of more ids than one delete statement binds: every listed atom of
// the region goes, with the edges on either side of it, whichever statement
// its id falls in; atoms it does not list, and their edges, stay.
TEST_F(ForgetTest, ManyIdsAcrossDeleteStatements) {
  for (const std::string region : {"notes", "vault"}) {
    SCOPED_TRACE(region);
    std::vector<NewAtom> batch;
    // At 128 ids to a delete statement, 300 ids need three statements: 128, 128 and 44.
    for (int i = 0; i < 300; ++i) batch.push_back(atom("k", fmt::format("t{}", i)));
    const Ids ids = mem_take(engine->remember_batch(region, std::move(batch)));
    const std::int64_t kept = put(region, "kept");
    // This atom lives in the opposite region and is listed in the request below, so it shows that
    // a forget is bounded by its region and not by the ids alone.
    const std::int64_t other = put(region == "notes" ? "vault" : "notes", "elsewhere");
    // Every seventh atom, 43 of them (0, 7, up to 294), gets an edge to and from the unlisted
    // atom. Each such edge has just one deleted end, so it goes only if the delete matches both
    // src_id and dst_id.
    for (std::size_t i = 0; i < ids.size(); i += 7) {
      f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({0}, {1}, 'causes'), ({1}, {0}, "
                        "'causes')",
                        kept, ids[i]));
    }
    // The first edge joins the two extreme ids, whose deletes fall in different statements. The
    // second has no deleted end, because "other" is listed but belongs to the other region, so it
    // is the one edge that must survive.
    f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'causes'), ({}, {}, 'causes')",
                      ids.front(), ids.back(), kept, other));
    // The request runs from newest to oldest, so nothing may rely on ascending ids. It then adds a
    // repeat, the other region's atom and an id that was never written; none of the three may
    // change the count of 300.
    Ids request(ids.rbegin(), ids.rend());
    request.insert(request.end(), {ids[150], other, 999999});
    const ErasureReceipt r = mem_take(engine->forget(region, request, false));
    EXPECT_EQ(r.rows_deleted, 300u);
    // erased_count counts destroyed keys, not rows, so it stays 0 for the plaintext region
    // although 300 rows went.
    EXPECT_EQ(r.erased_count, region == "vault" ? 300u : 0u);
    const std::string listed = join_ids(ids, ", ");
    EXPECT_TRUE(f.rows(fmt::format("SELECT id FROM {} WHERE id IN ({})", table_of(region), listed)).empty());
    EXPECT_TRUE(
        f.rows(fmt::format("SELECT src_id FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", listed)).empty());
    // Only kept's outgoing edges are read, and each region's turn writes a new kept atom, so what
    // the first turn left in the table does not disturb the second.
    EXPECT_EQ(f.rows(fmt::format("SELECT dst_id FROM memory_edges WHERE src_id = {}", kept)),
              (testing::Rows{{fmt::format("Integer({})", other)}}));
    EXPECT_EQ(verdict(region, kept), region == "vault" ? Verdict::Authentic : Verdict::PlaintextUnattested);
    EXPECT_TRUE(mem_take(engine->fetch_one(region == "notes" ? "vault" : "notes", other)).has_value());
  }
}

// The rows pointing at atoms (idempotency bindings, similarity policies,
// similarity edges either way) go with exactly the region's atoms the forget
// deleted, whichever delete statement their ids fall in; those of a listed
// atom of another region, and of unlisted atoms, stay.
TEST_F(ForgetTest, PointingRowsGoWithTheDeletedAtomsOnly) {
  for (const std::string region : {"notes", "vault"}) {
    SCOPED_TRACE(region);
    const std::string other = region == "notes" ? "vault" : "notes";
    std::vector<NewAtom> batch;
    for (int i = 0; i < 300; ++i) batch.push_back(atom("k", fmt::format("p{}", i)));
    const Ids ids = mem_take(engine->remember_batch(region, std::move(batch)));
    const std::int64_t kept = put(region, "kept");
    const std::int64_t foreign = put(other, "foreign");
    // The rows below are inserted by plain SQL and need the numeric region id: 1 for notes, 2 for
    // vault. With only these two in play, 3 - region_id names the other one.
    const std::int64_t region_id = region == "notes" ? 1 : 2;
    // Gives an atom one row in each table that points at atoms, with the similarity edge in both
    // directions. The key and request texts are built from the id (atom 7 gets 'key7' and 'req7'),
    // so bindings in the same region do not collide.
    const auto point_at = [&](std::int64_t id, std::int64_t rid, std::int64_t peer) {
      f.sql(fmt::format("INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES "
                        "({0}, 'k', 'key{1}', 'req{1}', {1})",
                        rid, id));
      f.sql(fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) "
                        "VALUES ({}, {}, 3, 0.5, '[]')",
                        rid, id));
      f.sql(fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({0}, {1}), ({1}, {0})", id,
                        peer));
    };
    // The last ids of each 128-id statement and the first of the next.
    for (const std::size_t i : {std::size_t{0}, std::size_t{127}, std::size_t{128}, std::size_t{255},
                                std::size_t{256}, std::size_t{299}})
      point_at(ids[i], region_id, kept + 1000 + static_cast<std::int64_t>(i));
    // The unlisted atom and the listed foreign one get the same rows as the deleted ones. The
    // peers are bare numbers at distinct offsets, so the surviving edges can be told apart by
    // their ends.
    point_at(kept, region_id, kept + 5000);
    point_at(foreign, 3 - region_id, kept + 6000);
    Ids request(ids.begin(), ids.end());
    request.push_back(foreign);
    const ErasureReceipt r = mem_take(engine->forget(region, request, false));
    EXPECT_EQ(r.rows_deleted, 300u);
    const auto integer = [](std::int64_t v) { return fmt::format("Integer({})", v); };
    EXPECT_EQ(f.rows("SELECT atom_id FROM memory_idempotency ORDER BY atom_id"),
              (testing::Rows{{integer(kept)}, {integer(foreign)}}));
    EXPECT_EQ(f.rows("SELECT src_id FROM memory_similarity_policies ORDER BY src_id"),
              (testing::Rows{{integer(kept)}, {integer(foreign)}}));
    // The expected order relies on foreign being written after kept and so having the larger id,
    // with both below the offset peers: kept, foreign, kept + 5000, kept + 6000.
    EXPECT_EQ(f.rows("SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id"),
              (testing::Rows{{integer(kept), integer(kept + 5000)},
                             {integer(foreign), integer(kept + 6000)},
                             {integer(kept + 5000), integer(kept)},
                             {integer(kept + 6000), integer(foreign)}}));
    EXPECT_TRUE(mem_take(engine->fetch_one(other, foreign)).has_value());
    // The next region's turn compares these tables whole, so the four kinds of surviving rows have
    // to be cleared first.
    f.sql("DELETE FROM memory_idempotency");
    f.sql("DELETE FROM memory_similarity_policies");
    f.sql("DELETE FROM memory_similarity_edges");
  }
}

TEST_F(ForgetTest, ReceiptOfCryptographicErasure) {
  const std::int64_t a = put("vault", "alpha");
  const std::int64_t b = put("vault", "beta");
  // The slot number and the wrapped key are read before the forget, because the row that leads to
  // the slot is deleted with the atom and the slot itself is overwritten.
  const testing::KeyRow ka = key_row(f, a);
  const storage::WrappedKey wrapped_before = testing::atom_slot(f, ka.slot).wrapped_key;
  // The repeated id must not be counted twice or erase a slot twice: three ids asked, two keys and
  // two rows gone.
  const ErasureReceipt r = mem_take(engine->forget("vault", Ids{a, b, a}, false));
  EXPECT_TRUE(r.cryptographic_erasure);
  EXPECT_EQ(r.erased_count, 2u);
  EXPECT_EQ(r.rows_deleted, 2u);
  EXPECT_EQ(r.algorithm, "AES-256-KW(RFC3394)");
  EXPECT_EQ(r.wrapped_key_size, 40u);
  EXPECT_TRUE(r.fsync && r.readback_confirmed);
  // Comparing with kScopeCaveat alone would follow any edit of that constant; the literal length
  // makes an edit that changes the size show up here.
  EXPECT_EQ(r.scope_caveat.size(), 447u);
  EXPECT_EQ(r.scope_caveat, kScopeCaveat);
  ASSERT_EQ(r.slots_erased.size(), 2u);
  for (const SlotErasure& e : r.slots_erased) {
    // Erasing leaves a tombstone in the slot with the generation raised by one, so a row that
    // still names the old generation no longer matches the slot.
    EXPECT_EQ(e.new_gen, e.old_gen + 1);
    const storage::SlotRecord slot = testing::atom_slot(f, e.slot);
    EXPECT_EQ(slot.state, storage::SlotState::Tombstone);
    EXPECT_EQ(slot.generation, e.new_gen);
  }
  // The order of slots_erased is not assumed; the entry is picked by its atom id before its slot
  // is compared.
  EXPECT_EQ(r.slots_erased[0].atom_id == a ? r.slots_erased[0].slot : r.slots_erased[1].slot, ka.slot);
  // The wrapped key is gone from the key store file.
  const std::string store = testing_support::read_file(f.atom_store());
  EXPECT_EQ(store.find(std::string(wrapped_before.begin(), wrapped_before.end())), std::string::npos);
  EXPECT_EQ(verdict("vault", a), Verdict::Missing);
  EXPECT_TRUE(atoms("vault").empty());

  // A plaintext forget destroys no key, so the algorithm, key size and both durability flags stay
  // empty, while the row count and the caveat are still filled in.
  const std::int64_t n = put("notes", "gamma");
  const ErasureReceipt plain = mem_take(engine->forget("notes", Ids{n}, false));
  EXPECT_FALSE(plain.cryptographic_erasure);
  EXPECT_EQ(plain.algorithm, "");
  EXPECT_EQ(plain.wrapped_key_size, 0u);
  EXPECT_EQ(plain.erased_count, 0u);
  EXPECT_EQ(plain.rows_deleted, 1u);
  EXPECT_FALSE(plain.fsync || plain.readback_confirmed);
  EXPECT_EQ(plain.scope_caveat, kScopeCaveat);
}

// Runs the receipt through requests that delete little or nothing: immutable atoms, foreign and
// unknown ids, an empty list, an unknown region, a key already destroyed and an atom in use.
TEST_F(ForgetTest, ReceiptCases) {
  for (const std::string region : {"notes", "vault"}) {
    const std::int64_t frozen = put(region, "frozen", true);
    const ErasureReceipt kept = mem_take(engine->forget(region, Ids{frozen}, false));
    EXPECT_EQ(kept.rows_deleted, 0u);
    EXPECT_EQ(kept.immutable_skipped, Ids{frozen});
    EXPECT_FALSE(kept.fsync);
    // The flag follows the kind of region, not the outcome: it is true for the vault even though
    // the only listed atom was skipped and nothing was synced.
    EXPECT_EQ(kept.cryptographic_erasure, region == "vault");
    // The last argument forces the forget: the same immutable atom now goes and is no longer
    // reported as skipped.
    const ErasureReceipt forced = mem_take(engine->forget(region, Ids{frozen}, true));
    EXPECT_EQ(forced.rows_deleted, 1u);
    EXPECT_TRUE(forced.immutable_skipped.empty());

    const std::int64_t mine = put(region, "mine");
    const std::int64_t other = put(region == "notes" ? "vault" : "notes", "other");
    const ErasureReceipt mixed = mem_take(engine->forget(region, Ids{mine, other, 999999}, false));
    EXPECT_EQ(mixed.rows_deleted, 1u);
    EXPECT_TRUE(mem_take(engine->fetch_one(region == "notes" ? "vault" : "notes", other)).has_value());

    const ErasureReceipt empty = mem_take(engine->forget(region, Ids{}, false));
    EXPECT_EQ(empty.rows_deleted, 0u);
    // The key size also describes the region's scheme, so an empty request on the vault still
    // reports 40 bytes.
    EXPECT_EQ(empty.wrapped_key_size, region == "vault" ? 40u : 0u);
  }
  // The region is looked up even when there are no ids to forget, so a wrong name is an error and
  // not an empty receipt.
  EXPECT_EQ(error_text(engine->forget("nope", Ids{}, false)), "region 'nope' not found (call create_region first)");

  // A key already tombstoned at a later generation: the row goes, no erasure.
  const std::int64_t erased = put("vault", "erased");
  const testing::KeyRow k = key_row(f, erased);
  {
    // Destroys the key directly in the key store and leaves the row, the state an interrupted
    // forget leaves. The block ends the guard before the engine's own forget starts.
    OperationGuard guard(f.db);
    ASSERT_TRUE(f.db->forget_atom_key(guard.pending(), k.slot, static_cast<std::uint64_t>(erased), k.generation).ok());
  }
  const ErasureReceipt late = mem_take(engine->forget("vault", Ids{erased}, false));
  EXPECT_EQ(late.rows_deleted, 1u);
  EXPECT_EQ(late.erased_count, 0u);

  // An atom held by an external callback.
  const std::int64_t held = put("vault", "held");
  // The hold lasts as long as this variable, so it is still in force for the check below: the
  // forget has to refuse before it touches the key, and the slot stays Live.
  auto use = f.db->acquire_atom_uses({static_cast<std::uint64_t>(held)});
  EXPECT_EQ(error_text(engine->forget("vault", Ids{held}, false)),
            fmt::format("memory atom {} is in use by an external callback", held));
  EXPECT_EQ(testing::atom_slot(f, key_row(f, held).slot).state, storage::SlotState::Live);
}

// The edge starts at a plaintext atom and ends at the forgotten vault atom, so edges must be
// removed by atom id, whatever region their other end belongs to.
TEST_F(ForgetTest, EdgesFromOtherRegionsGo) {
  const std::int64_t target = put("vault", "target");
  const std::int64_t source = mem_take(engine->remember("notes", atom("k", "src")));
  f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'causes', 1.0)", source,
                    target));
  ASSERT_TRUE(engine->forget("vault", Ids{target}, false).ok());
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_edges"), (testing::Rows{{"Integer(0)"}}));
}

// Forgets over a page cache of a few pages, so the filter's reads evict
// most of what they load and the deletes find those leaves among the pages
// the cache keeps for the forget: batches committed between the forgets
// reuse the pages the deletes freed, and still every listed atom of the
// region goes, every other reads back its own text, and the cache keeps no
// page once a forget returned.
TEST(ForgetSmallCache, FilterAndDeletesShareTheEvictedLeaves) {
  testing_support::TempDir dir;
  storage::DatabaseBuilder b = storage::db_testing::iot_builder(dir / "small.vdb");
  b.region_keys(true);
  b.cache_size(6);
  const auto db = testing_support::take(storage::create_database(std::move(b)));
  const auto engine = mem_take(MemoryEngine::open(db));
  const auto e = testing::embedder();
  ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
  ASSERT_EQ(mem_take(engine->create_encrypted_region("vault", e)), 2);
  // Reads how many pages the cache is keeping for an operation; anything above zero after a forget
  // would mean a page was not given back.
  const auto held = [&] { return db->txn_manager().pool().with_cache([](storage::SieveCache& c) { return c.held(); }); };
  // The text follows from the serial number alone, and both its length and its letter vary. For
  // 100 it is "100:" and then 403 letters 'w' (100 % 97 = 3, 100 % 26 = 22), so a row read from
  // the wrong page shows up as a mismatch.
  const auto text_of = [](std::int64_t n) { return fmt::format("{}:{}", n, std::string(400 + n % 97, 'a' + n % 26)); };
  for (const std::string region : {"notes", "vault"}) {
    SCOPED_TRACE(region);
    // The model of what the region must hold, id to text. The serial keeps counting across rounds,
    // so atoms written into reused pages never repeat the text of earlier ones.
    std::map<std::int64_t, std::string> live;
    std::int64_t serial = 0;
    const auto add = [&](int count) {
      std::vector<NewAtom> batch;
      std::vector<std::string> texts;
      for (int i = 0; i < count; ++i) {
        texts.push_back(text_of(serial++));
        batch.push_back(NewAtom::make("k", texts.back()));
      }
      const Ids ids = mem_take(engine->remember_batch(region, std::move(batch)));
      for (std::size_t i = 0; i < ids.size(); ++i) live[ids[i]] = texts[i];
    };
    add(400);
    NewAtom pinned = NewAtom::make("k", "pinned");
    pinned.immutable = true;
    const std::int64_t immutable = mem_take(engine->remember(region, std::move(pinned)));
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      Ids request{immutable};
      std::size_t i = 0;
      // Takes every third atom, starting one further each round, so the deletes are spread over
      // all leaves instead of emptying a few. The index advances on erased entries too: with 400
      // atoms, round 0 takes 0, 3, up to 399, which is 134 atoms.
      for (auto it = live.begin(); it != live.end(); ++i) {
        if (i % 3 == static_cast<std::size_t>(round % 3)) {
          request.push_back(it->first);
          it = live.erase(it);
        } else {
          ++it;
        }
      }
      // The immutable atom heads the request and is skipped, hence one less than the number of ids
      // sent.
      const std::uint64_t listed = request.size() - 1;
      const ErasureReceipt r = mem_take(engine->forget(region, request, false));
      EXPECT_EQ(r.rows_deleted, listed);
      EXPECT_EQ(r.immutable_skipped, Ids{immutable});
      EXPECT_EQ(held(), 0u);
      const auto hits = mem_take(engine->fetch_by_ids(region, request));
      // The request still names the immutable atom, so exactly one of its ids may answer.
      EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [](const auto& h) { return h.has_value(); }), 1);
      Ids kept;
      for (const auto& [id, text] : live) kept.push_back(id);
      const auto back = mem_take(engine->fetch_by_ids(region, kept));
      ASSERT_EQ(back.size(), kept.size());
      for (std::size_t k = 0; k < kept.size(); ++k) {
        ASSERT_TRUE(back[k].has_value()) << kept[k];
        EXPECT_EQ(back[k]->id, kept[k]);
        EXPECT_EQ(std::string_view(back[k]->text), live[kept[k]]) << kept[k];
      }
      add(60);
    }
  }
}

// Checks that a forget reaches its atoms by id: it must not read the rest of the region, and it
// must leave unlisted, immutable and foreign atoms with the edges among them.
TEST_F(ForgetTest, TouchesOnlyTheNamedAtoms) {
  for (const std::string region : {"notes", "vault"}) {
    const std::string other = region == "notes" ? "vault" : "notes";
    const auto ids = [&](const std::string& r) {
      Ids out;
      FetchQuery q;
      q.limit = 100;
      q.kind = "k";
      for (const AtomHit& h : mem_take(engine->fetch(r, q))) out.push_back(h.id);
      return out;
    };
    // Taken before the writes because the region need not be empty: on the vault's turn it already
    // holds the "foreign" atom from the turn of notes.
    Ids expected = ids(region);
    // One byte over 5 MiB, written before the budgets below apply, so that only a forget that
    // reads unlisted atoms would run into them.
    const std::int64_t big = put(region, std::string((5u << 20) + 1, 'x'));
    const std::int64_t a = put(region, "a");
    const std::int64_t b = put(region, "b", true);
    const std::int64_t kept = put(region, "kept");
    const std::int64_t foreign = put(other, "foreign");
    // Four edges: a to kept, kept to foreign, foreign to a, kept to b. The two that touch a must
    // go; kept to b stays because b is immutable and is not deleted, although it is listed.
    f.sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({0}, {1}, 'causes', 1.0), "
                      "({1}, {2}, 'causes', 1.0), ({2}, {0}, 'causes', 1.0), ({1}, {3}, 'causes', 1.0)",
                      a, kept, foreign, b));
    ErasureReceipt receipt;
    {
      testing::RequestBudgets budgets;  // a scan of the region would meet the big atom
      receipt = mem_take(engine->forget(region, Ids{a, b, foreign, 999999, a}, false));
    }
    EXPECT_EQ(receipt.rows_deleted, 1u) << region;
    EXPECT_EQ(receipt.immutable_skipped, Ids{b}) << region;
    EXPECT_EQ(receipt.erased_count, region == "vault" ? 1u : 0u);
    expected.insert(expected.end(), {big, b, kept});
    EXPECT_EQ(ids(region), expected) << region;
    const Ids others = ids(other);
    EXPECT_NE(std::find(others.begin(), others.end(), foreign), others.end()) << region;
    const auto integer = [](std::int64_t v) { return fmt::format("Integer({})", v); };
    EXPECT_EQ(f.rows("SELECT src_id, dst_id FROM memory_edges ORDER BY src_id, dst_id"),
              (testing::Rows{{integer(kept), integer(b)}, {integer(kept), integer(foreign)}}))
        << region;
    f.sql("DELETE FROM memory_edges");
    // The second turn fetches from this region as its "other", and would otherwise read the big
    // atom back.
    ASSERT_TRUE(engine->forget(region, Ids{big}, true).ok());
  }
}

// A forget destroys keys before it deletes rows. This test stops it between the two steps and
// checks the state in between, then the repair at the next open.
TEST_F(ForgetTest, InterruptedErasureIsFinishedByTheNextOpen) {
  const std::int64_t a = put("vault", "alpha");
  ASSERT_TRUE(engine->remember_if_absent_keyed("vault", atom("k", "keyed"), Ids{a}, std::nullopt, "kk").ok());
  // A binding that points at the atom by hand, so the repair has one to remove besides the row and
  // the edges.
  f.sql(fmt::format("INSERT INTO memory_idempotency VALUES (2, 'x', 'mac', 'req', {})", a));
  const testing::KeyRow k = key_row(f, a);
  {
    auto other = mem_take(open_connection(f.db));
    // An open write transaction on another connection makes the row delete fail after the key is
    // already destroyed: the forget returns an error, yet the erasure cannot be undone.
    ASSERT_TRUE(begin(*other).ok());
    EXPECT_TRUE(error_text(engine->forget("vault", Ids{a}, false)).ends_with("a write transaction is already active"));
    rollback_quietly(*other);
  }
  // The key is gone, the row stays: reads skip it, verify says key_erased.
  EXPECT_FALSE(mem_take(engine->fetch_one("vault", a)));
  const AtomAttestation att = mem_take(engine->verify("vault", Ids{a})).at(0);
  EXPECT_EQ(att.verdict, Verdict::KeyErased);
  EXPECT_EQ(att.key_slot, k.slot);
  // The attestation reports the tombstone's generation, one above the generation the row was
  // written with.
  EXPECT_EQ(att.key_gen, k.generation + 1);
  EXPECT_FALSE(att.aad_bound);
  ASSERT_EQ(atoms("vault").size(), 2u);
  // The next open deletes the row with its binding and edges.
  auto reopened = f.engine();
  ASSERT_TRUE(reopened->attach_existing_region("vault", e, nullptr, false).ok());
  EXPECT_EQ(atoms("vault").size(), 1u);
  EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM memory_idempotency WHERE atom_id = {}", a)),
            (testing::Rows{{"Integer(0)"}}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_edges"), (testing::Rows{{"Integer(0)"}}));
  EXPECT_EQ(mem_take(reopened->verify("vault", Ids{a})).at(0).verdict, Verdict::Missing);
}

// Runs the same forget twice from one starting state, model-free on a backup and through the
// engine on the original. Both then meet the same slots and generations, so the receipts can be
// compared field by field.
TEST_F(ForgetTest, ModelFreeForgetMatchesTheEngine) {
  const std::int64_t a = put("vault", "alpha");
  const std::int64_t b = put("vault", "beta");
  const std::int64_t frozen = put("vault", "frozen", true);
  const std::int64_t n = put("notes", "gamma");
  engine.reset();
  const auto copy = f.dir / "copy.vdb";
  ASSERT_TRUE(f.db->backup(copy).ok());
  const ErasureReceipt model_free = [&] {
    auto db = testing::open_db(copy, "pw");
    MemoryMaintenance maintenance(db);
    EXPECT_EQ(mem_take(maintenance.verify("vault", Ids{a, 999}))[0].verdict, Verdict::Authentic);
    EXPECT_EQ(mem_take(maintenance.verify("notes", Ids{n}))[0].verdict, Verdict::PlaintextUnattested);
    return mem_take(maintenance.forget("vault", Ids{a, b, frozen}, false));
  }();
  engine = f.engine();
  ASSERT_TRUE(engine->attach_existing_region("vault", e, nullptr, false).ok());
  const ErasureReceipt engine_receipt = mem_take(engine->forget("vault", Ids{a, b, frozen}, false));
  EXPECT_EQ(model_free.slots_erased, engine_receipt.slots_erased);
  EXPECT_EQ(model_free.rows_deleted, engine_receipt.rows_deleted);
  EXPECT_EQ(model_free.immutable_skipped, engine_receipt.immutable_skipped);
  EXPECT_EQ(model_free.immutable_skipped, Ids{frozen});
}

// The model-free forget tolerates missing similarity tables but not a missing or malformed edge
// table, since it could then leave edges to deleted atoms behind.
TEST_F(ForgetTest, ModelFreeForgetChecksTables) {
  const std::int64_t n = put("notes", "gamma");
  const std::int64_t frozen = put("notes", "frozen", true);
  MemoryMaintenance maintenance(f.db);
  f.sql("DROP TABLE memory_similarity_policies");
  f.sql("DROP TABLE memory_similarity_edges");
  EXPECT_EQ(mem_take(maintenance.forget("notes", Ids{n}, false)).rows_deleted, 1u);
  const std::int64_t m = put("notes", "delta");
  f.sql("DROP TABLE memory_edges");
  f.sql("CREATE TABLE memory_edges (src_id INTEGER, kind TEXT, PRIMARY KEY (src_id, kind))");
  EXPECT_EQ(error_text(maintenance.forget("notes", Ids{m}, false)),
            "memory maintenance cannot safely erase atoms: table 'memory_edges' lacks dst_id");
  // The refusal comes before any delete, so the atom is still readable.
  EXPECT_TRUE(mem_take(engine->fetch_one("notes", m)).has_value());
  f.sql("DROP TABLE memory_edges");
  // Without the edge table, requests that delete nothing still succeed: an empty list, and one
  // whose only atom is immutable. The table is demanded only once an atom is really to be deleted.
  EXPECT_EQ(mem_take(maintenance.forget("notes", Ids{}, false)).rows_deleted, 0u);
  EXPECT_EQ(mem_take(maintenance.forget("notes", Ids{frozen}, false)).immutable_skipped, Ids{frozen});
  EXPECT_EQ(error_text(maintenance.forget("notes", Ids{m}, false)),
            "memory maintenance cannot safely erase atoms: required table 'memory_edges' is missing");
}

}  // namespace
}  // namespace viduvurar::memory
