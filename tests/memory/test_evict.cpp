// Eviction policies on plaintext and encrypted regions.
#include <gtest/gtest.h>

#include "memory/eviction.hpp"
#include "memory/mock_models.hpp"
#include "memory/recall.hpp"
#include "memory_support.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::memory {
namespace {

using testing::axis;
using testing::error_text;
using testing::mem_take;
using Rows = std::vector<std::vector<std::string>>;

// Runs each eviction policy through a MemoryEngine and checks both the count it returns and the
// atoms that remain. Survivors are read with plain SQL on a separate connection, so the checks do
// not lean on the engine's own reads. Row states such as immutable, expired or low score are also
// set by SQL before evicting. Tests that need an encrypted region add "sec" beside the plaintext
// "notes" that SetUp creates.
struct EvictTest : ::testing::Test {
  testing::MemoryFixture f;
  std::shared_ptr<MemoryEngine> engine;
  std::shared_ptr<MockEmbedder> mock = std::make_shared<MockEmbedder>(8);

  void SetUp() override {
    REQUIRE_ANN();
    engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_region("notes", mock)), 1);
  }
  // Returns the ids in batch order, so ids[i] is the atom with text "atom i".
  std::vector<std::int64_t> fill(const std::string& region, int n) {
    std::vector<NewAtom> batch;
    for (int i = 0; i < n; ++i) batch.push_back(NewAtom::make("fact", "atom " + std::to_string(i)));
    return mem_take(engine->remember_batch(region, std::move(batch)));
  }
  // Lists the whole table without a region filter. That works because "notes" and "sec" keep their
  // atoms in different tables.
  std::vector<std::int64_t> left(const std::string& table = "memory_atoms_d8_cosine") {
    auto c = mem_take(open_connection(f.db));
    const QueryResult r = mem_take(query(*c, fmt::format("SELECT id FROM {} ORDER BY id", table)));
    std::vector<std::int64_t> out;
    for (const auto& row : r.rows) out.push_back(row[0].as_int());
    return out;
  }
  void set(std::int64_t id, const std::string& assignment, const std::string& table = "memory_atoms_d8_cosine") {
    f.sql(fmt::format("UPDATE {} SET {} WHERE id = {}", table, assignment, id));
  }
};

TEST_F(EvictTest, LruCountsRecallAccesses) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    NewAtom a = NewAtom::make("fact", "atom " + std::to_string(i));
    // Only the first two atoms lie on the query's axis, so a recall of two returns exactly those
    // and marks them as used.
    a.embedding = axis(i < 2 ? 0 : 1);
    ids.push_back(mem_take(engine->remember("notes", std::move(a))));
  }
  RecallQuery q(2);
  q.embedding = axis(0);
  q.weights = FusionWeights{1, 0, 0, 0};
  EXPECT_EQ(mem_take(engine->recall("notes", std::move(q))).size(), 2u);
  EXPECT_EQ(mem_take(engine->evict("notes", EvictLru{0.5f})), 5u);
  // Keeping half of ten drops five. The two oldest atoms survive because the recall touched them;
  // ids[2] to ids[6] go, and the three newest untouched atoms fill the remaining places.
  EXPECT_EQ(left(), (std::vector<std::int64_t>{ids[0], ids[1], ids[7], ids[8], ids[9]}));
}

TEST_F(EvictTest, Policies) {
  // The drop count is rounded down from the float's real value. 0.99f is slightly above 0.99, so
  // 100 atoms give just under 1 and drop none, and 200 give just under 2 and drop one. 0.7f is
  // slightly below 0.7, so ten atoms give just over 3 and drop three.
  EXPECT_EQ(lru_drop_count(100, 0.99f), 0);
  EXPECT_EQ(lru_drop_count(200, 0.99f), 1);
  EXPECT_EQ(lru_drop_count(10, 0.7f), 3);
  fill("notes", 10);
  EXPECT_EQ(mem_take(engine->evict("notes", EvictLru{0.7f})), 3u);
  EXPECT_EQ(mem_take(engine->evict("notes", EvictLru{1.0f})), 0u);
  EXPECT_EQ(mem_take(engine->evict("notes", EvictPurgeRegion{})), 7u);

  // stale: recall does not count; immutable atoms stay.
  auto ids = fill("notes", 5);
  set(ids[0], "immutable = 1");
  RecallQuery q(2);
  q.text = "atom 1";
  mem_take(engine->recall("notes", std::move(q)));
  // Four of five go, the recalled ones included; only the immutable atom is spared.
  EXPECT_EQ(mem_take(engine->evict("notes", EvictStale{1})), 4u);
  EXPECT_EQ(left(), std::vector<std::int64_t>{ids[0]});
  // A purge takes the immutable atom that the stale policy left, yet the region itself stays and
  // can be filled again.
  EXPECT_EQ(mem_take(engine->evict("notes", EvictPurgeRegion{})), 1u);
  EXPECT_TRUE(mem_take(engine->region("notes")));

  ids = fill("notes", 2);
  set(ids[0], "expires_at = CAST(1 AS TIMESTAMP)");
  EXPECT_EQ(mem_take(engine->evict("notes", EvictExpired{})), 1u);
  EXPECT_EQ(left(), std::vector<std::int64_t>{ids[1]});
  mem_take(engine->evict("notes", EvictPurgeRegion{}));

  ids = fill("notes", 2);
  set(ids[0], "score = 0.4, confidence = 0.4");
  set(ids[1], "score = 0.4, confidence = 0.6");
  // An atom must be under both thresholds to go: 0.4 and 0.4 is evicted, while 0.4 with confidence
  // 0.6 stays.
  EXPECT_EQ(mem_take(engine->evict("notes", EvictLowImportance{0.5f, 0.5f})), 1u);
  EXPECT_EQ(left(), std::vector<std::int64_t>{ids[1]});
}

TEST_F(EvictTest, PredicateMatchAndCleanUp) {
  ASSERT_EQ(mem_take(engine->create_encrypted_region("sec", mock)), 2);
  for (const char* region : {"notes", "sec"}) {
    std::vector<std::int64_t> ids;
    // The first and third payloads contain the filter, the first with an extra key, so matching is
    // by containment. The third is made immutable below, which leaves ids[0] as the only victim.
    for (const char* payload : {R"({"k":"v","x":1})", R"({"k":"w"})", R"({"k":"v"})"}) {
      NewAtom a = NewAtom::make("fact", "p");
      a.payload = testing_support::take(sql::parse_json(payload));
      ids.push_back(mem_take(engine->remember(region, std::move(a))));
    }
    const std::string table = std::string(region) == "sec" ? "memory_atoms_d8_cosine_enc" : "memory_atoms_d8_cosine";
    set(ids[2], "immutable = 1", table);
    // Gives the victim an edge from an atom that survives, so the counts below can show that its
    // edges went with it.
    MEM_OK(engine->link(region, ids[1], ids[0], 1.0f, EdgeKind::Causes));
    MEM_OK(engine->evolve(region, ids[1], 2, 2.0f));
    EXPECT_EQ(mem_take(engine->evict(region, EvictPredicate{testing_support::take(sql::parse_json(R"({"k":"v"})"))})),
              1u)
        << region;
    EXPECT_EQ(left(table), (std::vector<std::int64_t>{ids[1], ids[2]}));
    const std::string victim = fmt::format("{}", ids[0]);
    EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM memory_edges WHERE src_id = {0} OR dst_id = {0}", victim))[0][0],
              "Integer(0)");
    EXPECT_EQ(
        f.rows(fmt::format("SELECT count(*) FROM memory_similarity_edges WHERE src_id = {0} OR dst_id = {0}", victim))[0][0],
        "Integer(0)");
  }
  EXPECT_FALSE(mem_take(engine->ann_cache_status("sec")));
}

TEST_F(EvictTest, Refusals) {
  fill("notes", 3);
  // The unknown region "nope" gets the same refusals as "notes", so the policy's numbers are
  // checked before the region is looked up.
  for (const char* region : {"notes", "nope"}) {
    EXPECT_EQ(error_text(engine->evict(region, EvictLru{0.0f})), "LRU keep fraction must be finite and in (0, 1]");
    EXPECT_EQ(error_text(engine->evict(region, EvictLru{1.5f})), "LRU keep fraction must be finite and in (0, 1]");
    EXPECT_EQ(error_text(engine->evict(region, EvictStale{0})), "stale eviction age must be greater than zero");
    EXPECT_EQ(error_text(engine->evict(region, EvictLowImportance{std::nanf(""), 0.5f})),
              "low-importance eviction thresholds must be finite and confidence must be between 0 and 1");
    EXPECT_EQ(error_text(engine->evict(region, EvictLowImportance{0.1f, 1.5f})),
              "low-importance eviction thresholds must be finite and confidence must be between 0 and 1");
  }
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  f.db->set_cancel_token(token);
  // The keep fraction is invalid too, but cancellation is reported first.
  EXPECT_EQ(error_text(engine->evict("notes", EvictLru{0.0f})), "the operation was cancelled");
  f.db->set_cancel_token(nullptr);
  EXPECT_EQ(left().size(), 3u);
}

// A reranker that evicts the atoms it is scoring.
class EvictingReranker final : public Reranker {
 public:
  std::string model_id() const override { return "evicting"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view, std::span<const std::string> passages,
                                                            const CancelTokenRef&) override {
    // Runs in the middle of a recall on the same engine. The outcome is recorded rather than
    // asserted, and one score per passage is returned so the recall can finish.
    auto r = engine->evict("sec", EvictPurgeRegion{});
    outcome = r.ok() ? "ok" : r.error().message();
    return std::vector<float>(passages.size(), 1.0f);
  }
  // Not owned, and must be set before the first recall because the callback uses it without a
  // check.
  MemoryEngine* engine = nullptr;
  std::string outcome;
};

TEST_F(EvictTest, AtomsInUseByACallbackAreNotErased) {
  ASSERT_EQ(mem_take(engine->create_encrypted_region("sec", mock)), 2);
  const auto ids = fill("sec", 3);
  auto reranker = std::make_shared<EvictingReranker>();
  reranker->engine = engine.get();
  engine->set_reranker(reranker, RerankStrategy::Replace, 20.0f);
  RecallQuery q(3);
  q.text = "atom";
  EXPECT_EQ(mem_take(engine->recall("sec", std::move(q))).size(), 3u);
  // The purge is refused as a whole, naming the first atom in use. The recall still returns all
  // three hits and no row is lost.
  EXPECT_EQ(reranker->outcome, fmt::format("memory atom {} is in use by an external callback", ids[0]));
  EXPECT_EQ(left("memory_atoms_d8_cosine_enc").size(), 3u);
}

}  // namespace
}  // namespace viduvurar::memory
