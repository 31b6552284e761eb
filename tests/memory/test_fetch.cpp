// The non-semantic reads on both kinds of region: fetch pages, fetch_last,
// fetch_by_ids, fetch_one, and the model-free reads over the same rows.
#include <gtest/gtest.h>

#include <map>

#include <fmt/ranges.h>

#include "memory/maintenance.hpp"
#include "memory/read_limits.hpp"
#include "sql/connection/bounded_query.hpp"
#include "sql/json/render.hpp"
#include "request_budgets.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using Ids = std::vector<std::int64_t>;

// Reads atoms back without any similarity search, from a plaintext region "notes" and an encrypted
// region "vault" seeded with the same twelve atoms. Most tests ask both regions the same question
// and expect answers that differ only by the id offset. Helpers reduce hits to id lists, and one
// destroys an atom's key behind the engine's back. Other tests put read budgets or a cancel token
// in force, or repeat the reads through MemoryMaintenance, which needs no embedder.
struct FetchTest : testing::StoreFixture {
  void SetUp() override {
    StoreFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the engine is used.
    if (IsSkipped()) return;
    // Ids run on across both regions: "notes" gets 1 to 12 and "vault" 13 to 24, so text i of the
    // vault has id 12 + i. Of each twelve, the first ten are live atoms of kind "k", the eleventh
    // has expired and the twelfth is of kind "other".
    for (const std::string region : {"notes", "vault"}) {
      std::vector<NewAtom> batch;
      for (int i = 1; i <= 12; ++i) {
        NewAtom a = atom(i == 12 ? "other" : "k", fmt::format("text {}", i));
        a.payload = json(fmt::format(R"({{"n":{}}})", i));
        if (i == 11) a.expires_at = now_micros() - 1000;
        batch.push_back(std::move(a));
      }
      ASSERT_EQ(mem_take(engine->remember_batch(region, std::move(batch))).size(), 12u);
    }
  }

  Ids fetch(const std::string& region, FetchQuery q) {
    Ids out;
    for (const AtomHit& h : mem_take(engine->fetch(region, q))) out.push_back(h.id);
    return out;
  }
  static FetchQuery k(std::uint64_t limit, bool newest = false, std::optional<std::int64_t> after = std::nullopt) {
    FetchQuery q;
    q.kind = "k";
    q.limit = limit;
    q.newest = newest;
    q.after_id = after;
    return q;
  }
  // Keeps one entry per requested id, with -1 where nothing was found, so positions can be
  // compared as well as ids.
  Ids by_ids(const std::string& region, const Ids& ids) {
    Ids out;
    for (const auto& h : mem_take(engine->fetch_by_ids(region, ids))) out.push_back(h ? h->id : -1);
    return out;
  }
  // Destroys the atom's key in the store but leaves its row in the table, so reads must notice the
  // missing key themselves. The id must have a row in the vault's table, since the first result
  // row is used unchecked.
  void tombstone(std::int64_t id) {
    auto c = mem_take(open_connection(f.db));
    const QueryResult r =
        mem_take(query(*c, fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = {}", id)));
    storage::PendingListenerResults pending;
    const storage::AtomBatchItem item{static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(r.rows[0][0].as_int()),
                                      static_cast<std::uint64_t>(r.rows[0][1].as_int())};
    ASSERT_TRUE(f.db->tombstone_atom_slots(pending, {&item, 1}).ok());
  }
};

TEST_F(FetchTest, PagesOnBothRegions) {
  struct Case {
    FetchQuery query;
    Ids notes;
    Ids vault;
  };
  FetchQuery filtered = k(100);
  filtered.payload_filter = json(R"({"n":5})");
  FetchQuery vault_filtered = k(100);
  vault_filtered.payload_filter = json(R"({"n":5})");
  // The newest three are 8, 9 and 10 because 11 has expired and 12 is of another kind; they still
  // come in ascending order. A limit of 0 gives nothing, and the largest 64-bit limit gives every
  // match without overflowing.
  const Case cases[] = {
      {k(3, true), {8, 9, 10}, {20, 21, 22}},
      {k(3, false), {1, 2, 3}, {13, 14, 15}},
      {k(0), {}, {}},
      {k(~0ull), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
      {filtered, {5}, {17}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fetch("notes", c.query), c.notes);
    EXPECT_EQ(fetch("vault", c.query), c.vault);
  }
  // The after id is exclusive and applies to newest pages too: past 8 only 9 and 10 are left, so
  // the page is shorter than its limit.
  EXPECT_EQ(fetch("notes", k(3, true, 8)), (Ids{9, 10}));
  EXPECT_EQ(fetch("vault", k(3, true, 20)), (Ids{21, 22}));
  EXPECT_EQ(fetch("notes", k(3, false, 3)), (Ids{4, 5, 6}));
  EXPECT_EQ(fetch("vault", k(3, false, 15)), (Ids{16, 17, 18}));

  EXPECT_EQ(mem_take(engine->fetch_last("notes", "k"))->id, 10);
  EXPECT_EQ(mem_take(engine->fetch_last("vault", "k"))->id, 22);
  EXPECT_FALSE(mem_take(engine->fetch_last("vault", "none")));
  // An expired atom is not found even when asked for by its id.
  EXPECT_FALSE(mem_take(engine->fetch_one("notes", 11)));
  EXPECT_FALSE(mem_take(engine->fetch_one("vault", 23)));
  EXPECT_FALSE(mem_take(engine->fetch_one("notes", 13)));  // another region's atom
  // The region name matches whatever its case.
  const std::optional<AtomHit> one = mem_take(engine->fetch_one("VAULT", 14));
  ASSERT_TRUE(one);
  EXPECT_EQ(std::string_view(one->text), "text 2");
  EXPECT_EQ(one->kind, "k");
  EXPECT_TRUE(sql::json_value_eq(one->payload, json(R"({"n":2})")));
  EXPECT_EQ(by_ids("notes", {7, 3, 99}), (Ids{7, 3, -1}));
  EXPECT_EQ(by_ids("vault", {19, 15, 99}), (Ids{19, 15, -1}));
  // Repeated ids are refused for the whole call, while an empty list gives an empty answer even
  // for a region that does not exist.
  EXPECT_EQ(error_text(engine->fetch_by_ids("notes", Ids{3, 3})), "atom ids must be unique; duplicate id 3");
  EXPECT_TRUE(mem_take(engine->fetch_by_ids("nope", Ids{})).empty());

  tombstone(21);
  tombstone(22);
  // Atoms without a key do not use up the limit: with 21 and 22 gone, the page reaches back to 18.
  EXPECT_EQ(fetch("vault", k(3, true)), (Ids{18, 19, 20}));
  EXPECT_EQ(mem_take(engine->fetch_last("vault", "k"))->id, 20);
  EXPECT_FALSE(mem_take(engine->fetch_one("vault", 22)));
  EXPECT_EQ(by_ids("vault", {22, 20}), (Ids{-1, 20}));
}

TEST_F(FetchTest, PointReadsSeeKeyStoreChangesBetweenCalls) {
  const std::string missing = "atom key store is missing for a non-empty encrypted region";
  const std::string forgotten = "region 'vault' has been forgotten: its content key was cryptographically erased";
  // Turns a hit, a miss and an error each into a string, so every step below is a single
  // comparison that also shows which of the three happened.
  const auto one = [&](std::int64_t id) -> std::string {
    auto r = engine->fetch_one("vault", id);
    if (!r.ok()) return r.error().message();
    return *r ? std::to_string((*r)->id) : "none";
  };
  const auto ids = [&](const Ids& want) -> std::string {
    auto r = engine->fetch_by_ids("vault", want);
    if (!r.ok()) return r.error().message();
    std::vector<std::string> out;
    for (const auto& h : *r) out.push_back(h ? std::to_string(h->id) : "none");
    return fmt::format("{}", fmt::join(out, ","));
  };
  // A key destroyed between two reads, as a forget through another engine would.
  EXPECT_EQ(one(19), "19");
  tombstone(19);
  EXPECT_EQ(one(19), "none");
  EXPECT_EQ(ids({18, 19, 20}), "18,none,20");

  // Reopened, through a new engine: every read still goes to the store files,
  // so one removed since the last call is seen by the next.
  engine.reset();
  // The engine is dropped before the database is reopened, and the new one must attach the region
  // before it can read.
  f.reopen();
  engine = f.engine();
  ASSERT_TRUE(engine->attach_existing_region("vault", e, nullptr, false).ok());
  EXPECT_EQ(one(20), "20");
  // The destroyed key stays destroyed across the reopen.
  EXPECT_EQ(one(19), "none");
  EXPECT_EQ(ids({20, 19, 18}), "20,none,18");
  // The row is still there but its key store is not, which is an error rather than a miss. An id
  // without a row stays a plain miss, as the read of 99 shows.
  std::filesystem::remove(f.atom_store());
  EXPECT_EQ(one(20), missing);
  EXPECT_EQ(ids({18, 20}), missing);
  EXPECT_EQ(one(99), "none");  // no row: no key to read
  std::filesystem::remove(f.region_store());
  // With both stores gone, the lost region key is reported ahead of the missing atom keys.
  EXPECT_EQ(one(20), forgotten);
  EXPECT_EQ(ids({18}), forgotten);
}

TEST_F(FetchTest, ManyIdsInRequestOrder) {
  Ids ids;
  // Descending order differs from storage order, so an answer in id order would fail.
  for (std::int64_t i = 5000; i > 0; --i) ids.push_back(i);
  const Ids got = by_ids("notes", ids);
  ASSERT_EQ(got.size(), 5000u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::int64_t id = ids[i];
    // Reads by id ignore the kind, so 12 is found. 11 has expired, and anything above 12 is in the
    // vault or does not exist.
    EXPECT_EQ(got[i], id >= 1 && id <= 10 ? id : (id == 12 ? 12 : -1)) << id;
  }
}

TEST_F(FetchTest, ByIdsReadsOnlyTheNamedAtoms) {
  std::map<std::string, std::int64_t> big;
  for (const std::string region : {"notes", "vault"}) {
    // One byte over 5 MiB of text, written before the budgets below come into force.
    big[region] = mem_take(engine->remember(region, atom("k", std::string((5u << 20) + 1, 'x'))));
  }
  testing::RequestBudgets budgets;
  EXPECT_EQ(by_ids("notes", {7, 3, 99}), (Ids{7, 3, -1}));
  EXPECT_EQ(by_ids("vault", {19, 15, 99}), (Ids{19, 15, -1}));
  for (const std::string region : {"notes", "vault"}) {
    const std::int64_t small = region == "notes" ? 2 : 14;
    const std::optional<AtomHit> one = mem_take(engine->fetch_one(region, small));
    ASSERT_TRUE(one) << region;
    EXPECT_EQ(std::string_view(one->text), "text 2");
    // Naming the oversized atom fails the whole call; the small one is not returned alone.
    EXPECT_EQ(engine->fetch_by_ids(region, Ids{small, big[region]}).error().kind(), MemError::Kind::ReadLimitExceeded)
        << region;
  }
}

TEST_F(FetchTest, FiltersAgreeThroughSqlAndInMemory) {
  struct Payload {
    const char* payload;
  };
  for (const std::string region : {"notes", "vault"}) {
    NewAtom a = atom("c", "containers");
    a.payload = json(R"({"a":[1,2,3],"b":{"c":1}})");
    ASSERT_TRUE(engine->remember(region, std::move(a)).ok());
    NewAtom b = atom("c", "nested");
    b.payload = json("[1,[2,3]]");
    ASSERT_TRUE(engine->remember(region, std::move(b)).ok());
    NewAtom n = atom("c", "number");
    n.payload = json(R"({"n":1})");
    ASSERT_TRUE(engine->remember(region, std::move(n)).ok());
  }
  struct Case {
    const char* filter;
    std::vector<std::string> texts;
  };
  // Arrays match in any order and an empty object matches any object, but a bare 1 does not match
  // an array under the same key. [[3]] matches because the inner array holds 3. 1.0 does not match
  // a stored 1, though 1 does.
  const Case cases[] = {
      {R"({"a":[3,1],"b":{}})", {"containers"}},
      {R"({"a":1})", {}},
      {"[[3]]", {"nested"}},
      {R"({"n":1.0})", {}},
      {R"({"n":1})", {"number"}},
  };
  for (const Case& c : cases) {
    for (const std::string region : {"notes", "vault"}) {
      FetchQuery q;
      // The kind keeps out the seeded atoms of kind "k", one of which also has "n" equal to 1.
      q.kind = "c";
      q.payload_filter = json(c.filter);
      std::vector<std::string> texts;
      for (const AtomHit& h : mem_take(engine->fetch(region, q))) texts.emplace_back(h.text);
      EXPECT_EQ(texts, c.texts) << c.filter << " on " << region;
    }
  }
}

TEST_F(FetchTest, ResultBudget) {
  // 1000 bytes in total but only 10 per item, which even the smallest seeded atom exceeds.
  auto small = std::make_shared<storage::ReadBudget>(1000, 10);
  ReadBudgetScope scope(BudgetStack::Result, small);
  for (const std::string region : {"notes", "vault"}) {
    EXPECT_TRUE(error_text(engine->fetch_one(region, region == "notes" ? 1 : 13))
                    .starts_with("memory read limit exceeded: item is"));
    EXPECT_EQ(engine->fetch(region, k(3)).error().kind(), MemError::Kind::ReadLimitExceeded);
  }
}

// A lookup by id reads the requested rows only: one atom over the per-item
// limit elsewhere in the region does not fail the lookup of a small one.
TEST_F(FetchTest, ByIdsReadsOnlyTheRequestedRows) {
  Ids big;
  for (const std::string region : {"notes", "vault"})
    big.push_back(mem_take(engine->remember(region, atom("k", std::string(20000, 'w')))));
  MemoryMaintenance maintenance(f.db);
  // The per-item limit of 4096 is what the 20000-byte atoms break; the 1 MiB total leaves room for
  // every read here. The big atoms were written before the budget applied.
  auto budget = std::make_shared<storage::ReadBudget>(1u << 20, 4096);
  ReadBudgetScope rows(BudgetStack::RowDecoding, budget);
  // The same budget is also pushed on the connection layer. This call has no guard of its own, so
  // Pop undoes it on every way out of the test.
  connection::push_read_budget_scope(budget);
  struct Pop {
    ~Pop() { connection::pop_read_budget_scope(); }
  } pop;
  const std::pair<std::string, std::int64_t> cases[] = {{"notes", 2}, {"vault", 14}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [region, small] = cases[i];
    EXPECT_EQ(by_ids(region, Ids{small, 404}), (Ids{small, -1})) << region;
    Ids model_free;
    // The model-free read by id must be just as narrow as the engine's.
    for (const auto& h : mem_take(maintenance.fetch_by_ids(region, Ids{small})))
      model_free.push_back(h ? h->id : -1);
    EXPECT_EQ(model_free, Ids{small}) << region;
    EXPECT_TRUE(error_text(engine->fetch_by_ids(region, Ids{small, big[i]}))
                    .starts_with("memory read limit exceeded: item is"))
        << region;
  }
}

// Plaintext reads decode the stored payload bytes themselves: each read
// must give the document that rendering the column as text in SQL and
// parsing that text gives (numbers keep their text, key order, escapes).
TEST_F(FetchTest, PlaintextPayloadsReadAsTheirSqlText) {
  const char* const payloads[] = {
      R"({"n":1.50,"e":1e300,"z":-0,"max":9223372036854775807,"min":-9223372036854775808})",
      R"({"s":"\u00e9\u0001\"\\/\ud83d\ude00","t":"tab\there"})",
      R"({"b":1,"a":2,"aa":[],"":{}})",
      R"({"nested":{"a":[1,{"b":null},[true,false]],"z":-1.25E-7}})",
      R"([1,"two",{"three":3}])",
      R"("just text")",
      "3.25",
      "null",
      "{}",
      "[]",
  };
  std::vector<NewAtom> batch;
  for (const char* p : payloads) {
    // The text is the payload's own source, so a hit can be traced back to its row in the list.
    NewAtom a = atom("shape", p);
    a.payload = json(p);
    batch.push_back(std::move(a));
  }
  const Ids ids = mem_take(engine->remember_batch("notes", std::move(batch)));
  ASSERT_EQ(ids.size(), std::size(payloads));
  const auto text_of = [](const sql::JsonValue& v) {
    std::string out;
    sql::write_json_value(v, out);
    return out;
  };
  auto c = mem_take(open_connection(f.db));
  std::map<std::int64_t, std::string> want;
  for (std::int64_t id : ids) {
    const sql::Value param = sql::Value::integer(id);
    const QueryResult r =
        mem_take(query(*c, "SELECT CAST(payload AS TEXT) FROM memory_atoms_d4_cosine WHERE id = $1", {&param, 1}));
    ASSERT_EQ(r.rows.size(), 1u);
    // The SQL text is parsed and written again by the same renderer as the hits, so only a
    // difference in content can fail the comparison.
    want[id] = text_of(json(r.rows[0][0].as_text()));
  }
  FetchQuery shapes;
  shapes.kind = "shape";
  shapes.limit = 100;
  // Pages come in ascending id order and the batch's ids follow the payload list, so index i means
  // the same document in every result. The size checks guard that indexing.
  const std::vector<AtomHit> paged = mem_take(engine->fetch("notes", shapes));
  ASSERT_EQ(paged.size(), ids.size());
  // Hides the fixture helper of the same name, because the payloads are needed here and not just
  // the ids.
  const auto by_ids = mem_take(engine->fetch_by_ids("notes", ids));
  MemoryMaintenance maintenance(f.db);
  const std::vector<AtomHit> model_free = mem_take(maintenance.fetch("notes", shapes));
  ASSERT_EQ(model_free.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(payloads[i]);
    const std::string& expected = want[ids[i]];
    const std::optional<AtomHit> one = mem_take(engine->fetch_one("notes", ids[i]));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(text_of(one->payload), expected);
    EXPECT_EQ(std::string_view(one->text), payloads[i]);
    EXPECT_EQ(text_of(paged[i].payload), expected);
    ASSERT_TRUE(by_ids[i].has_value());
    EXPECT_EQ(text_of(by_ids[i]->payload), expected);
    EXPECT_EQ(text_of(model_free[i].payload), expected);
  }
}

TEST_F(FetchTest, ModelFreeReadsAnswerAlike) {
  MemoryMaintenance maintenance(f.db);
  for (const std::string region : {"notes", "vault"}) {
    for (const FetchQuery& q : {k(3, true), k(3, false), k(3, false, region == "notes" ? 3 : 15), k(~0ull)}) {
      Ids engine_ids = fetch(region, q);
      Ids model_free;
      for (const AtomHit& h : mem_take(maintenance.fetch(region, q))) model_free.push_back(h.id);
      EXPECT_EQ(model_free, engine_ids) << region;
    }
    FetchQuery no_kind;
    no_kind.limit = 100;
    // Without a kind the "other" atom counts too: twelve less the expired one is 11, and count()
    // leaves out the expired atom in the same way.
    EXPECT_EQ(mem_take(maintenance.fetch(region, no_kind)).size(), 11u);
    EXPECT_EQ(mem_take(maintenance.count(region)), 11u);
  }
  Ids got;
  for (const auto& h : mem_take(maintenance.fetch_by_ids("vault", Ids{19, 15, 99}))) got.push_back(h ? h->id : -1);
  EXPECT_EQ(got, (Ids{19, 15, -1}));
}

TEST_F(FetchTest, CancelledSealedFetch) {
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  // The token is set on the database, not passed to a call, so it reaches both the page read and
  // the read by id.
  f.db->set_cancel_token(token);
  EXPECT_EQ(error_text(engine->fetch("vault", k(100))), "the operation was cancelled");
  EXPECT_EQ(error_text(engine->fetch_by_ids("vault", Ids{13})), "the operation was cancelled");
  // Cleared so that nothing after this point is cancelled.
  f.db->set_cancel_token(nullptr);
}

}  // namespace
}  // namespace viduvurar::memory
