// Recall end to end on a file database: fusion through the engine, the
// request checks, filters, profile, reranking, graph expansion, MMR and the
// sealed nearest-neighbour cache of an encrypted region.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "memory/fusion.hpp"
#include "memory/graph.hpp"
#include "memory/keywords.hpp"
#include "memory/mock_models.hpp"
#include "memory/plaintext.hpp"
#include "memory/recall.hpp"
#include "memory/sealed_index.hpp"
#include "memory/writes.hpp"
#include "memory_support.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::memory {
namespace {

using testing::axis;
using testing::error_text;
using testing::mem_take;

// Timestamps in these tests count microseconds, so a day is 86,400 s times 1,000,000. The recency
// tests multiply it by 30, the age at which a recency score has fallen to one half.
constexpr std::int64_t kDay = 86'400'000'000;

// Fills the weights in the order semantic, keyword, recency, importance. A test can then switch
// one signal on alone: W(0, 1, 0, 0) ranks by keywords, W(1, 0, 0, 0) by vector distance.
// FusionWeights{} elsewhere takes the struct's own defaults instead.
FusionWeights W(float s, float k, float r, float i) { return FusionWeights{s, k, r, i}; }

// Sets no embedding, so the engine has to embed the text with the region's embedder. The same text
// also feeds the keyword score and, when one is set, the reranker.
RecallQuery text_query(std::string text, std::uint64_t k, FusionWeights w) {
  RecallQuery q(k);
  q.text = std::move(text);
  q.weights = w;
  return q;
}

// Sets no text, so neither the embedder nor the reranker has anything to work on; the ranking
// rests on the caller's vector and whatever recency or importance weight is given.
RecallQuery vector_query(std::vector<float> v, std::uint64_t k, FusionWeights w) {
  RecallQuery q(k);
  q.embedding = std::move(v);
  q.weights = w;
  return q;
}

// Keeps the order of the hits, so comparing the result with a literal list checks the ranking as
// well as the membership. Tests that care about membership alone sort it first.
std::vector<std::int64_t> ids_of(const std::vector<AtomHit>& hits) {
  std::vector<std::int64_t> out;
  for (const AtomHit& h : hits) out.push_back(h.id);
  return out;
}

// A reranker answering fixed scores (or a count other than the passages').
class FixedReranker final : public Reranker {
 public:
  // The scores come back unchanged whatever passages are passed in. A list whose length differs
  // from the passage count therefore drives the engine's count check, as the Reranking test does
  // with four scores for five passages.
  explicit FixedReranker(std::vector<float> scores) : scores_(std::move(scores)) {}
  std::string model_id() const override { return "fixed"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view, std::span<const std::string> passages,
                                                            const CancelTokenRef&) override {
    seen = passages.size();
    return scores_;
  }
  std::size_t seen = 0;

 private:
  std::vector<float> scores_;
};

// An embedder answering one fixed vector.
class FixedEmbedder final : public Embedder {
 public:
  // The vector needs eight components to agree with dim(), which is fixed at 8. Its values are
  // free, so a test can hand the engine a NaN that seems to come from a model.
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  std::uint64_t dim() const override { return 8; }
  Metric metric() const override { return Metric::Cosine; }
  std::string model_id() const override { return "fixed"; }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(std::span<const std::string> texts,
                                                         const CancelTokenRef& token) override {
    // The hook runs before the token is looked at, so a hook that trips the token is noticed
    // within the same call. With honour_cancel off the call answers all the same, which leaves it
    // to the engine to notice the cancellation after the embedder returns.
    if (on_call) on_call();
    if (is_cancelled(token) && honour_cancel) return Err{EmbedError::cancelled()};
    // One copy of the vector for each text, so the answer's count matches the request for a batch
    // of any size.
    return EmbeddingVectors(texts.size(), v_);
  }
  std::function<void()> on_call;
  bool honour_cancel = true;

 private:
  std::vector<float> v_;
};

// Shared fixture: a database in `f`, an engine over it, and region "notes", created first and so
// holding id 1. Tests that create further regions rely on this and expect ids 2, 3 and so on. The
// engine is declared after `f`, so it is destroyed before the database fixture it came from.
struct RecallTest : ::testing::Test {
  testing::MemoryFixture f;
  std::shared_ptr<MemoryEngine> engine;
  std::shared_ptr<MockEmbedder> mock = std::make_shared<MockEmbedder>(8);

  void SetUp() override {
    REQUIRE_ANN();
    engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_region("notes", mock)), 1);
  }

  // Stores an atom without an embedding, which leaves the vector to the region's embedder, and
  // returns the new id. Use add_vector when a test needs exact distances.
  std::int64_t add(const std::string& region, std::string text, std::string kind = "fact") {
    return mem_take(engine->remember(region, NewAtom::make(std::move(kind), std::move(text))));
  }
  // Stores an atom with a vector given by the test, so the text has no influence on its distance.
  // The graph and evolve tests build their geometry this way.
  std::int64_t add_vector(const std::string& region, std::string text, std::vector<float> v,
                          std::string kind = "fact") {
    NewAtom a = NewAtom::make(std::move(kind), std::move(text));
    a.embedding = std::move(v);
    return mem_take(engine->remember(region, std::move(a)));
  }
  // For recalls that must succeed: mem_take unwraps the result. Tests of refusals call
  // engine->recall directly and pass the result to error_text.
  std::vector<AtomHit> recall(const std::string& region, RecallQuery q) {
    return mem_take(engine->recall(region, std::move(q)));
  }
  void sql(const std::string& text) { f.sql(text); }
};

// Compares in hit order and requires a relevance on each hit, so it does not suit atoms added by
// graph expansion, which have none. A tolerance of 0 asks for equality. A failed ASSERT here
// leaves this helper, not the calling test.
void expect_relevance(const std::vector<AtomHit>& hits, std::vector<float> want, float tolerance) {
  ASSERT_EQ(hits.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(hits[i].relevance) << i;
    EXPECT_NEAR(*hits[i].relevance, want[i], tolerance) << i;
  }
}

// Checks the keyword and semantic signals one at a time over three atoms whose scores can be
// worked out by hand, then the limits on k and the case of the region name.
TEST_F(RecallTest, FusionThroughTheEngine) {
  const std::int64_t i1 = add("notes", "the cat");
  const std::int64_t i2 = add("notes", "the cat cat");
  const std::int64_t i3 = add("notes", "dog");
  auto keyword = recall("notes", text_query("cat", 3, W(0, 1, 0, 0)));
  EXPECT_EQ(ids_of(keyword), (std::vector<std::int64_t>{i2, i1, i3}));
  // The middle value fits BM25 with k1 = 1.2 and b = 0.75. The mean length is 2 words, so "the
  // cat" scores 1 and "the cat cat" scores 4.4 / 3.65 = 1.2055, both times the same term weight.
  // Divided by the best score, the first becomes 0.8295. "dog" lacks the term and gets 0.
  expect_relevance(keyword, {1.0f, 0.8295f, 0.0f}, 1e-4f);
  auto semantic = recall("notes", text_query("cat", 3, W(1, 0, 0, 0)));
  EXPECT_EQ(ids_of(semantic), (std::vector<std::int64_t>{i2, i1, i3}));
  // These values fit vectors of word counts. The cosine to "cat" is 2/√5 = 0.8944 for "the cat
  // cat", 1/√2 = 0.7071 for "the cat" and 0 for "dog". Scaled so that the nearest is 1 and the
  // farthest 0, the middle one is 0.7071 / 0.8944 = 0.7906.
  expect_relevance(semantic, {1.0f, 0.7906f, 0.0f}, 1e-4f);
  ASSERT_TRUE(semantic[0].distance);

  EXPECT_TRUE(recall("notes", text_query("cat", 0, W(1, 0, 0, 0))).empty());
  // Both limits lie beyond the signed 64-bit range. They must act as "all atoms" and return the
  // three stored ones, not wrap to a negative limit or overflow when a pool size is derived from
  // k.
  for (std::uint64_t k : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(recall("notes", text_query("cat", k, W(1, 0, 0, 0))).size(), 3u) << k;
  }
  // Region names match without regard to case, so "NOTES" finds "notes".
  EXPECT_EQ(recall("NOTES", text_query("cat", 1, W(1, 0, 0, 0))).size(), 1u);
  // Both text and embedding: the embedding ranks, the text scores keywords.
  auto both = text_query("dog", 3, W(1, 0, 0, 0));
  // The vector is that of "cat" while the text says "dog". If the text were embedded instead, i3
  // would lead; i2 in front shows that the given vector decides the semantic order.
  both.embedding = mock->embed_one("cat");
  EXPECT_EQ(ids_of(recall("notes", std::move(both))).front(), i2);
}

TEST_F(RecallTest, RecencyAndImportance) {
  const std::int64_t t = 1'700'000'000'000'000;
  NewAtom a = NewAtom::make("fact", "old");
  a.created_at = t;
  mem_take(engine->remember("notes", std::move(a)));
  auto q = text_query("old", 1, W(0, 0, 1, 0));
  // The anchor is 30 days after the atom's creation, and the expected 0.5 gives recency a
  // half-life of 30 days. The lone candidate keeps 0.5, so recency is used as it is and not
  // rescaled against the other candidates.
  q.as_of = t + 30 * kDay;
  auto hits = recall("notes", std::move(q));
  expect_relevance(hits, {0.5f}, 1e-6f);

  ASSERT_EQ(mem_take(engine->create_region("imp", mock)), 2);
  // Two importances closer together than single-precision epsilon. The expected 0.0083886 is 1e-9
  // / 1.1920929e-7: the spread is divided by epsilon when it is smaller than that, so a negligible
  // difference is not stretched to a full 0 to 1 range. The atoms still come back in order of
  // importance.
  for (float importance : {0.0f, 1e-9f}) {
    NewAtom b = NewAtom::make("fact", "x");
    b.importance = importance;
    mem_take(engine->remember("imp", std::move(b)));
  }
  auto by_importance = recall("imp", text_query("x", 2, W(0, 0, 0, 1)));
  expect_relevance(by_importance, {0.0083886f, 0.0f}, 1e-6f);
}

TEST_F(RecallTest, Refusals) {
  add("notes", "cat");
  const float nan = std::nanf("");
  // Each weight is finite by itself, but two of the largest floats add up to infinity. The request
  // is refused as a whole, since a fused score could leave the float range.
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ(error_text(engine->recall("notes", text_query("cat", 1, W(nan, 1, 1, 1)))),
            "recall fusion weight 'semantic' must be finite");
  EXPECT_EQ(error_text(engine->recall("notes", text_query("cat", 1, W(big, big, 0, 0)))),
            "recall fusion weights exceed the finite score range");
  // A negative weight is legal and turns its signal round; only non-finite weights and sums out of
  // range are refused.
  EXPECT_TRUE(engine->recall("notes", text_query("cat", 1, W(-0.5f, 1, 0, 0))).ok());
  EXPECT_EQ(error_text(engine->recall("notes", vector_query(std::vector<float>(7, 1.0f), 1, W(1, 0, 0, 0)))),
            "region 'notes' exists with dim 8, embedder has dim 7");
  // The dimension is right here, so the check of the single components is reached. It names the
  // region and the index of the bad component.
  auto nan_vector = axis(0);
  nan_vector[3] = nan;
  EXPECT_EQ(error_text(engine->recall("notes", vector_query(nan_vector, 1, W(1, 0, 0, 0)))),
            "query embedding for region 'notes' has a non-finite component at index 3");
  // The region is looked up before the shortcut for k = 0, so an unknown name is an error even
  // when no hits are asked for.
  EXPECT_EQ(error_text(engine->recall("nope", text_query("cat", 0, W(1, 0, 0, 0)))),
            "region 'nope' not found (call create_region first)");
  // k = 0 answers before the weights and the query are looked at.
  EXPECT_TRUE(mem_take(engine->recall("notes", RecallQuery(0))).empty());
  EXPECT_EQ(error_text(engine->recall("notes", RecallQuery(1))), "recall requires either text or embedding");
}

TEST_F(RecallTest, FiltersAndProfile) {
  const std::int64_t n = add("notes", "new cat");
  const std::int64_t o = add("notes", "old cat");
  // The edge runs from the newer atom to the one it replaces. The recall below therefore returns
  // `n` and hides `o`, until the query asks for superseded atoms.
  MEM_OK(engine->link("notes", n, o, 1.0f, EdgeKind::Supersedes));
  EXPECT_EQ(ids_of(recall("notes", text_query("cat", 5, W(1, 0, 0, 0)))), (std::vector<std::int64_t>{n}));
  auto all = text_query("cat", 5, W(1, 0, 0, 0));
  all.include_superseded = true;
  EXPECT_EQ(recall("notes", std::move(all)).size(), 2u);
  // One microsecond after the epoch is long past, so `n` is now expired. An expired atom
  // supersedes nothing, which brings `o` back in the same recall that loses `n`.
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", n));
  EXPECT_EQ(ids_of(recall("notes", text_query("cat", 5, W(1, 0, 0, 0)))), (std::vector<std::int64_t>{o}));
  // An expired atom never appears, whatever the recency anchor.
  auto past = text_query("cat", 5, W(1, 0, 0, 0));
  // With the anchor at 0, the expiry at 1 would still lie ahead. The result stays the same because
  // expiry is judged by the current time, while as_of moves the recency score alone.
  past.as_of = 0;
  EXPECT_EQ(ids_of(recall("notes", std::move(past))), (std::vector<std::int64_t>{o}));

  NewAtom p1 = NewAtom::make("fact", "payload one");
  p1.payload = testing_support::take(sql::parse_json(R"({"a": 1, "b": 2})"));
  const std::int64_t with = mem_take(engine->remember("notes", std::move(p1)));
  NewAtom p2 = NewAtom::make("fact", "payload two");
  p2.payload = testing_support::take(sql::parse_json(R"({"a": 2})"));
  mem_take(engine->remember("notes", std::move(p2)));
  // The filter matches by containment: {"a": 1} accepts {"a": 1, "b": 2} despite the extra key and
  // rejects {"a": 2}. Atoms without a payload, such as the "cat" ones, drop out as well.
  auto filtered = text_query("payload", 5, W(1, 0, 0, 0)).with_payload_filter(
      testing_support::take(sql::parse_json(R"({"a": 1})")));
  EXPECT_EQ(ids_of(recall("notes", std::move(filtered))), (std::vector<std::int64_t>{with}));
  // The recalls so far have returned several atoms, yet the stored counter is still 0 for each
  // row: returning a hit does not by itself write to the atom table.
  EXPECT_EQ(f.rows("SELECT max(access_count) FROM memory_atoms_d8_cosine").at(0).at(0), "Integer(0)");

  // profile: edges among the hits only, limited.
  const std::int64_t x = add("notes", "zebra one");
  const std::int64_t y = add("notes", "zebra two");
  const std::int64_t z = add("notes", "far away");
  MEM_OK(engine->link("notes", x, y, 0.5f, EdgeKind::Causes));
  MEM_OK(engine->link("notes", x, z, 0.5f, EdgeKind::Causes));
  // With k = 2 and the keyword weight alone, the hits are the two "zebra" atoms. Of the edges x ->
  // y and x -> z, the first alone then has both ends among the hits.
  auto kinds_query = [&] { return text_query("zebra", 2, W(0, 1, 0, 0)); };
  RecallProfile none = mem_take(engine->profile("notes", kinds_query(), 0));
  EXPECT_EQ(none.atoms.size(), 2u);
  EXPECT_TRUE(none.edges.empty());
  // A limit of 0 still reports truncation, because an edge between the hits exists and was left
  // out. With a limit of 10 the same edge fits and the flag is off.
  EXPECT_TRUE(none.edges_truncated);
  RecallProfile some = mem_take(engine->profile("notes", kinds_query(), 10));
  ASSERT_EQ(some.edges.size(), 1u);  // x -> z leaves the hits
  EXPECT_EQ(some.edges[0].src, x);
  EXPECT_EQ(some.edges[0].dst, y);
  EXPECT_FALSE(some.edges_truncated);
  EXPECT_EQ(error_text(engine->profile("notes", kinds_query(), std::numeric_limits<std::uint64_t>::max())),
            "profile edge limit out of range");
}

// Takes one pair of atoms through each reranking strategy, then through the refusals. By distance
// j1 leads, since its text equals the query; the reranker prefers j2, so a change of order shows
// which ranking won.
TEST_F(RecallTest, Reranking) {
  const std::int64_t j1 = add("notes", "cat");
  const std::int64_t j2 = add("notes", "cat cat dog");
  EXPECT_EQ(ids_of(recall("notes", text_query("cat", 5, W(1, 0, 0, 0)))), (std::vector<std::int64_t>{j1, j2}));
  engine->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::Replace, 20.0f);
  auto replaced = recall("notes", text_query("cat", 5, W(1, 0, 0, 0)));
  EXPECT_EQ(ids_of(replaced), (std::vector<std::int64_t>{j2, j1}));
  // Under Replace the reranker's scores become the relevance unscaled: 2 for the passage with two
  // "cat" and 1 for the other. Hence the zero tolerance.
  expect_relevance(replaced, {2.0f, 1.0f}, 0.0f);
  engine->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::Rrf, 20.0f);
  auto fused = recall("notes", text_query("cat", 5, W(1, 0, 0, 0)));
  EXPECT_EQ(ids_of(fused), (std::vector<std::int64_t>{j1, j2}));
  // Reciprocal rank fusion with constant 20 and ranks counted from 0. Each atom is first in one
  // ranking and second in the other, so both get 1/20 + 1/21 = 0.0976190. The tie leaves j1 in
  // front.
  expect_relevance(fused, {0.0976190f, 0.0976190f}, 1e-6f);
  // Without text the reranker is not consulted.
  EXPECT_EQ(ids_of(recall("notes", vector_query(mock->embed_one("cat"), 5, W(1, 0, 0, 0)))),
            (std::vector<std::int64_t>{j1, j2}));
  // The first rank contributes 1 / constant, and the reciprocal of a subnormal 1e-45 overflows a
  // float. The engine refuses the constant before an infinite score can reach the ranking.
  engine->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::Rrf, 1e-45f);
  EXPECT_EQ(error_text(engine->recall("notes", text_query("cat", 5, W(1, 0, 0, 0)))),
            "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  engine->set_reranker(std::make_shared<FixedReranker>(std::vector<float>{1, 2, 3, 4}), RerankStrategy::Replace,
                       20.0f);
  // Three more atoms bring the region to five, one more than the scores the fixed reranker
  // returns. A count mismatch fails the recall, as the scores could not be matched to passages.
  for (int i = 0; i < 3; ++i) add("notes", "cat " + std::to_string(i));
  EXPECT_EQ(error_text(engine->recall("notes", text_query("cat", 5, W(1, 0, 0, 0)))),
            "embedding backend error: reranker returned 4 scores for 5 passages");
  engine->clear_reranker();
  EXPECT_EQ(recall("notes", text_query("cat", 5, W(1, 0, 0, 0))).size(), 5u);
}

// A reranker bounds the number of hits as well as their order: at most 256 candidates go through
// it, so k = 500 over 300 atoms yields 256. Without a reranker the same query returns all 300.
TEST_F(RecallTest, RerankWindowCapsHits) {
  std::vector<NewAtom> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(NewAtom::make("fact", "cat " + std::to_string(i)));
  mem_take(engine->remember_batch("notes", std::move(batch)));
  engine->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::Rrf, 20.0f);
  EXPECT_EQ(recall("notes", text_query("cat", 500, W(1, 0, 0, 0))).size(), 256u);
  engine->clear_reranker();
  EXPECT_EQ(recall("notes", text_query("cat", 500, W(1, 0, 0, 0))).size(), 300u);
}

// Three atoms on separate axes form the ring s -> b -> c -> s. The query hits `s` alone with k =
// 1, so whatever else comes back was reached through edges. The walk follows outgoing edges and
// lists an atom once, so the edge c -> s does not bring `s` back.
TEST_F(RecallTest, GraphExpansion) {
  const std::int64_t s = add_vector("notes", "s", axis(0));
  const std::int64_t b = add_vector("notes", "b", axis(1));
  const std::int64_t c = add_vector("notes", "c", axis(2));
  MEM_OK(engine->link("notes", s, b, 1.0f, EdgeKind::Causes));
  MEM_OK(engine->link("notes", b, c, 1.0f, EdgeKind::Refines));
  MEM_OK(engine->link("notes", c, s, 1.0f, EdgeKind::Causes));
  // An empty kind list follows edges of any kind. Atoms found by the walk come on top of k, which
  // stays at 1 here.
  auto expand = [&](std::uint64_t depth, std::vector<EdgeKind> kinds, std::uint64_t limit = kGraphExpansionLimit) {
    auto q = vector_query(axis(0), 1, W(1, 0, 0, 0));
    q.graph_expand = GraphExpand{std::move(kinds), depth, limit};
    return q;
  };
  auto two = recall("notes", expand(2, {}));
  EXPECT_EQ(ids_of(two), (std::vector<std::int64_t>{s, b, c}));
  // A direct hit has no depth, whereas an expanded atom has its distance in edges from the hit and
  // carries neither relevance nor vector distance. Callers must test these optionals before
  // reading them.
  EXPECT_FALSE(two[0].graph_depth);
  EXPECT_EQ(two[1].graph_depth, 1u);
  EXPECT_EQ(two[2].graph_depth, 2u);
  EXPECT_FALSE(two[1].relevance);
  EXPECT_FALSE(two[2].relevance);
  EXPECT_FALSE(two[1].distance);
  // The filter applies to each step from the start: `s` has no outgoing Refines edge, so the walk
  // ends there and the Refines edge from b to c is not reached.
  EXPECT_EQ(ids_of(recall("notes", expand(2, {EdgeKind::Refines}))), (std::vector<std::int64_t>{s}));
  EXPECT_EQ(ids_of(recall("notes", expand(1, {}))), (std::vector<std::int64_t>{s, b}));
  EXPECT_EQ(ids_of(recall("notes", expand(0, {}))), (std::vector<std::int64_t>{s}));
  // Once `b` is a note, a query for facts leaves it out of the result, but the walk still passes
  // through it and finds `c`. Kind filters restrict what is returned, not the path.
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET kind = 'note' WHERE id = {}", b));
  EXPECT_EQ(ids_of(recall("notes", expand(2, {}).with_kinds({"fact"}))), (std::vector<std::int64_t>{s, c}));

  // Limits: exactly the limit passes.
  const std::int64_t d = add_vector("notes", "d", axis(3));
  const std::int64_t e = add_vector("notes", "e", axis(4));
  MEM_OK(engine->link("notes", s, d, 1.0f, EdgeKind::Causes));
  MEM_OK(engine->link("notes", s, e, 1.0f, EdgeKind::Causes));
  // `s` now has three live neighbours, one more than the limit of 2, and the recall fails outright
  // instead of returning a partial expansion.
  EXPECT_EQ(error_text(engine->recall("notes", expand(1, {}, 2))),
            "graph expansion exceeds the work limit of 2");
  // With `e` expired, two neighbours remain and exactly meet the limit; an atom that is not live
  // does not count towards it. The three hits are `s` and those two.
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", e));
  EXPECT_EQ(recall("notes", expand(1, {}, 2)).size(), 3u);
  // A limit requested above the ceiling of 100000 is refused even though the walk itself would be
  // tiny, and the message quotes the ceiling, not the requested number.
  EXPECT_EQ(error_text(engine->recall("notes", expand(1, {}, 100001))),
            "graph expansion exceeds the work limit of 100000");
  // The walk itself refuses the limit even at depth 0 (recall skips a walk of depth 0).
  EXPECT_EQ(recall("notes", expand(0, {}, 100001)).size(), 1u);
  auto conn = mem_take(open_connection(f.db));
  const RegionView view{"memory_atoms_d8_cosine", 1, nullptr};
  const std::int64_t seeds[] = {s};
  EXPECT_EQ(error_text(expand_recall_graph(*conn, view, seeds, GraphExpand{{}, 0, 100001}, nullptr)),
            "graph expansion exceeds the work limit of 100000");
  EXPECT_TRUE(mem_take(expand_recall_graph(*conn, view, seeds, GraphExpand{{}, 0, 100000}, nullptr)).empty());
}

// Two identical atoms and one different one show where diversity starts to outweigh relevance. The
// region checks and the memory limit of the candidate vectors follow.
TEST_F(RecallTest, MaximalMarginalRelevance) {
  const std::int64_t a = add("notes", "cat");
  const std::int64_t b = add("notes", "cat");
  const std::int64_t c = add("notes", "cat dog");
  auto mmr = [&](float lambda) {
    return mem_take(engine->recall_mmr("notes", text_query("cat", 20, W(1, 0, 0, 0)), MmrRequest{2, lambda}));
  };
  // The score is lambda * similarity to the query - (1 - lambda) * similarity to the atoms already
  // picked. After `a`, atom `b` has 1 for both and `c` has 0.7071 for both. At 1.0 `b` wins 1 to
  // 0.7071. At 0.5 both come to 0, and the tie goes to `b`.
  EXPECT_EQ(ids_of(mmr(1.0f)), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(ids_of(mmr(0.5f)), (std::vector<std::int64_t>{a, b}));
  // At 0.3 the score of `b` is 0.3 - 0.7 = -0.4 and that of `c` is -0.4 * 0.7071 = -0.283, so `c`
  // is picked. Its reported relevance is still the recall's own, which is 0 because `c` is the
  // farthest of the three candidates.
  auto diverse = mmr(0.3f);
  EXPECT_EQ(ids_of(diverse), (std::vector<std::int64_t>{a, c}));
  expect_relevance(diverse, {1.0f, 0.0f}, 1e-6f);

  ASSERT_EQ(mem_take(engine->create_region("flat", std::make_shared<MockEmbedder>(8, Metric::L2))), 2);
  EXPECT_EQ(error_text(engine->recall_mmr("flat", text_query("cat", 20, W(1, 0, 0, 0)), MmrRequest{2, 0.5f})),
            "MMR recall currently requires a cosine region");
  ASSERT_EQ(mem_take(engine->create_region("wide", std::make_shared<MockEmbedder>(1024))), 3);
  // The limit counts the bytes of the candidate vectors: 4096 candidates of 1024 floats at 4 bytes
  // are exactly 16,777,216 and pass. In the "huge" region 1025 vectors of 4096 floats are
  // 16,793,600 bytes, one vector too many.
  EXPECT_TRUE(engine->preflight_mmr("wide", 4096, 10).ok());
  ASSERT_EQ(mem_take(engine->create_region("huge", std::make_shared<MockEmbedder>(4096))), 4);
  EXPECT_EQ(error_text(engine->preflight_mmr("huge", 1025, 10)),
            "MMR candidate-vector bytes exceeds the work limit of 16777216");
}

TEST_F(RecallTest, Cancellation) {
  add("notes", "cat");
  auto token = std::make_shared<CancelToken>();
  f.db->set_cancel_token(token);
  token->cancel();
  // With k = 0 this recall would otherwise return an empty list at once; the token is looked at
  // before that shortcut.
  EXPECT_EQ(error_text(engine->recall("notes", text_query("cat", 0, W(1, 0, 0, 0)))), "the operation was cancelled");
  f.db->set_cancel_token(nullptr);

  // An embedder that trips the token yet answers a vector.
  auto tripping = std::make_shared<FixedEmbedder>(axis(0));
  // The embedder's answer is valid, so no error from it can stop the recall. The engine has to
  // look at the token again after the embedding step, or a cancelled recall would return hits.
  tripping->honour_cancel = false;
  auto fresh = std::make_shared<CancelToken>();
  tripping->on_call = [&] { fresh->cancel(); };
  ASSERT_EQ(mem_take(engine->create_region("py", tripping)), 2);
  f.db->set_cancel_token(fresh);
  EXPECT_EQ(error_text(engine->recall("py", text_query("cat", 1, W(1, 0, 0, 0)))), "the operation was cancelled");
  f.db->set_cancel_token(nullptr);
}

// A token tripped while a recall's hits are recorded fails the recording
// with the cancellation error and keeps the records already made: always a
// prefix of the hits, each counted once. The tripping thread sleeps a little
// longer each attempt until one attempt has tripped it midway.
TEST(RecallAccesses, TrippedWhileRecordingKeepsThePrefix) {
  constexpr std::size_t n = 100'000;
  std::vector<AtomHit> hits(n);
  // Ids run from 1 to n without gaps or repeats. Each can therefore be counted once at most, and a
  // prefix of the hits is the same as a range of ids.
  for (std::size_t i = 0; i < n; ++i) hits[i].id = static_cast<std::int64_t>(i) + 1;
  bool midway = false;
  for (int attempt = 0; attempt < 400 && !midway; ++attempt) {
    // A fresh state for each attempt, so that counts from an earlier attempt cannot hide a gap or
    // push a record's count above 1.
    RecallState state;
    auto token = std::make_shared<CancelToken>();
    std::thread tripper([&] {
      // The delay grows by 37 microseconds an attempt and wraps below 8 ms: attempt 10 waits 370,
      // attempt 217 waits 8029 % 8000 = 29. Attempts that trip too early or too late are still
      // checked, but they do not end the loop.
      std::this_thread::sleep_for(std::chrono::microseconds(attempt * 37 % 8000));
      token->cancel();
    });
    auto recorded = state.record_accesses(7, hits, 1234, token);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the program.
    tripper.join();
    const RegionAccesses got = state.region_accesses(7);
    std::size_t prefix = 0;
    while (prefix < n && got.contains(hits[prefix].id)) ++prefix;
    // `prefix` stops at the first hit without a record. A record behind such a gap would make the
    // map larger than the prefix, so equal sizes prove that there is none.
    ASSERT_EQ(got.size(), prefix) << "records beyond the first unrecorded hit";
    for (const auto& [id, record] : got) ASSERT_EQ(record, (PendingAccess{1234, 1})) << id;
    if (recorded.ok()) {
      ASSERT_EQ(prefix, n);
    } else {
      ASSERT_EQ(recorded.error().message(), "the operation was cancelled");
      // An attempt counts when the recording was cut somewhere inside the list. A cut before the
      // first record also returns the error, but it proves nothing about keeping earlier records.
      midway = prefix > 0 && prefix < n;
    }
  }
  EXPECT_TRUE(midway) << "no attempt was tripped while recording";
}

// A vector from the embedder goes through the same component check as one given by the caller,
// with the same message. Without it a NaN would reach the distance computation.
TEST_F(RecallTest, NonFiniteQueryFromEmbedder) {
  auto v = axis(0);
  v[3] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(mem_take(engine->create_region("py", std::make_shared<FixedEmbedder>(v))), 2);
  EXPECT_EQ(error_text(engine->recall("py", text_query("x", 1, W(1, 0, 0, 0)))),
            "query embedding for region 'py' has a non-finite component at index 3");
}

// The same texts go into a plaintext and an encrypted region, and both must rank and score alike.
// Expansion, MMR and reranking over the sealed atoms follow.
TEST_F(RecallTest, EncryptedRegionMatchesPlaintext) {
  ASSERT_EQ(mem_take(engine->create_encrypted_region("sec", mock)), 2);
  // Creating the region builds no nearest-neighbour cache, so its status is empty until a recall
  // needs one. Below it reports Built, with no refusal.
  EXPECT_FALSE(mem_take(engine->ann_cache_status("sec")));
  std::vector<std::int64_t> plain, sealed;
  for (const char* text : {"the cat", "the cat cat", "dog"}) {
    plain.push_back(add("notes", text));
    sealed.push_back(add("sec", text));
  }
  for (FusionWeights w : {W(0, 1, 0, 0), W(1, 0, 0, 0), FusionWeights{}}) {
    auto p = recall("notes", text_query("cat", 3, w));
    auto s = recall("sec", text_query("cat", 3, w));
    ASSERT_EQ(p.size(), s.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
      // The two regions give their atoms different ids, so the comparison uses each id's offset
      // from the first atom of its own region.
      EXPECT_EQ(s[i].id - sealed[0], p[i].id - plain[0]) << i;
      EXPECT_EQ(s[i].text, p[i].text);
      ASSERT_TRUE(s[i].relevance && p[i].relevance);
      // A small tolerance, not equality of bits: the sealed region computes its distances by
      // another path, whose rounding may differ.
      EXPECT_NEAR(*s[i].relevance, *p[i].relevance, 1e-5f);
    }
  }
  auto status = mem_take(engine->ann_cache_status("sec"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, SealedAnnSource::Kind::Built);
  EXPECT_FALSE(status->refusal);

  // Expansion and MMR over sealed atoms; a new atom above the index is scored exactly.
  MEM_OK(engine->link("sec", sealed[2], sealed[0], 1.0f, EdgeKind::Causes));
  // "dog" hits sealed[2] alone, and the edge just made leads to sealed[0]. Its text must come back
  // readable, so expanded atoms are opened as the direct hits are.
  auto q = text_query("dog", 1, W(1, 0, 0, 0));
  q.graph_expand = GraphExpand{{}, 1, kGraphExpansionLimit};
  auto expanded = recall("sec", std::move(q));
  EXPECT_EQ(ids_of(expanded), (std::vector<std::int64_t>{sealed[2], sealed[0]}));
  EXPECT_EQ(expanded[1].text, "the cat");
  const std::int64_t newer = add("sec", "bird");
  EXPECT_EQ(ids_of(recall("sec", text_query("bird", 1, W(1, 0, 0, 0)))), (std::vector<std::int64_t>{newer}));
  EXPECT_EQ(mem_take(engine->recall_mmr("sec", text_query("cat", 20, W(1, 0, 0, 0)), MmrRequest{2, 1.0f})).size(),
            2u);
  engine->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::Replace, 20.0f);
  EXPECT_EQ(ids_of(recall("sec", text_query("cat", 1, W(1, 0, 0, 0)))), (std::vector<std::int64_t>{sealed[1]}));
}

// A sealed window keeps the atoms whose key the key store holds, those in
// the cached index and those above it alike, each in distance order: after
// atoms are added above the index, after two keys (one of each) are erased,
// and after one more atom goes above the rebuilt index.
TEST_F(RecallTest, SealedWindowKeepsAtomsWithKeysInAndAboveTheIndex) {
  ASSERT_EQ(mem_take(engine->create_encrypted_region("sec", mock)), 2);
  std::vector<std::int64_t> ids;
  // The number in the text is the count of atoms so far, which keeps the texts distinct. Ids are
  // appended as they grow, so `ids` is already sorted and can be compared with a sorted hit list.
  const auto add_cat = [&] { ids.push_back(add("sec", "cat " + std::to_string(ids.size()))); };
  const auto cats = [] { return text_query("cat", 20, W(1, 0, 0, 0)); };
  const auto sorted = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (int i = 0; i < 8; ++i) add_cat();
  ASSERT_EQ(recall("sec", cats()).size(), 8u);  // the cache is built over these eight
  add_cat();
  add_cat();  // above its index
  const std::vector<AtomHit> before = recall("sec", cats());
  EXPECT_EQ(sorted(ids_of(before)), ids);
  for (std::size_t i = 1; i < before.size(); ++i) {
    ASSERT_TRUE(before[i - 1].distance && before[i].distance) << i;
    EXPECT_LE(*before[i - 1].distance, *before[i].distance) << i;
  }

  // One atom from the eight the index was built over and one of the two added later, so that both
  // ways of finding candidates have to notice a missing key.
  const std::int64_t gone[] = {ids[3], ids[9]};
  {
    auto c = mem_take(open_connection(f.db));
    std::vector<storage::AtomBatchItem> items;
    for (const std::int64_t id : gone) {
      // A key is addressed by its slot and generation together, both read from the atom's row.
      // Erasing goes through the key store and leaves the row in the table, so the recall must
      // drop the atom because its key is gone and not because the row is.
      const QueryResult r = mem_take(
          query(*c, "SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " + std::to_string(id)));
      ASSERT_EQ(r.rows.size(), 1u);
      items.push_back({static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(r.rows[0][0].as_int()),
                       static_cast<std::uint64_t>(r.rows[0][1].as_int())});
    }
    storage::PendingListenerResults pending;
    ASSERT_TRUE(f.db->tombstone_atom_slots(pending, items).ok());
  }
  // The expected hits are the earlier ones less the two erased, still in their old order. These
  // are pointers into `before`, which has to outlive them.
  std::vector<const AtomHit*> want;
  for (const AtomHit& h : before) {
    if (h.id != gone[0] && h.id != gone[1]) want.push_back(&h);
  }
  const std::vector<AtomHit> after = recall("sec", cats());
  ASSERT_EQ(after.size(), want.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, want[i]->id) << i;
    EXPECT_EQ(after[i].text, want[i]->text) << i;
    ASSERT_TRUE(after[i].distance) << i;
    EXPECT_NEAR(*after[i].distance, *want[i]->distance, 1e-5f) << i;  // the rebuilt index's rounding
  }

  add_cat();  // above the rebuilt index
  // Hits found in the rebuilt index and the atom added above it must appear together, each once; a
  // duplicate would make the sorted lists differ.
  std::vector<std::int64_t> live = ids_of(after);
  live.push_back(ids.back());
  EXPECT_EQ(sorted(ids_of(recall("sec", cats()))), sorted(live));
}

// A sealed recall hides an atom that a live atom of its region supersedes,
// and only then: not when the superseding atom is forgotten or expired, nor
// when the edge is of another kind or the atoms superseded lie outside the
// window's region; with superseded atoms asked for, every one comes back.
TEST_F(RecallTest, SealedRecallHidesOnlyAtomsALiveAtomSupersedes) {
  ASSERT_EQ(mem_take(engine->create_encrypted_region("sec", mock)), 2);
  std::vector<std::int64_t> all;
  const auto cat = [&](const std::string& text) {
    all.push_back(add("sec", "cat " + text));
    return all.back();
  };
  const std::int64_t hidden = cat("hidden");
  // This atom and the next two each have an incoming edge that must not hide them: from a
  // forgotten atom, from an expired one, and of the kind Causes. `hidden` alone has a live atom of
  // the region superseding it.
  const std::int64_t by_forgotten = cat("kept, its newer forgotten");
  const std::int64_t by_expired = cat("kept, its newer expired");
  const std::int64_t caused = cat("kept, a causes edge");
  const std::int64_t newer = cat("newer");
  const std::int64_t forgotten = cat("forgotten");
  const std::int64_t expired = cat("expired");
  for (int i = 0; i < 5; ++i) cat("plain " + std::to_string(i));
  const std::int64_t plain_old = add("notes", "cat plain old");
  const std::int64_t plain_new = add("notes", "cat plain new");
  MEM_OK(engine->link("sec", newer, hidden, 1.0f, EdgeKind::Supersedes));
  MEM_OK(engine->link("sec", forgotten, by_forgotten, 1.0f, EdgeKind::Supersedes));
  MEM_OK(engine->link("sec", expired, by_expired, 1.0f, EdgeKind::Supersedes));
  MEM_OK(engine->link("sec", newer, caused, 1.0f, EdgeKind::Causes));
  // A superseding edge between two atoms of the plaintext region, present so that the sealed
  // recall has to ignore edges that belong elsewhere.
  MEM_OK(engine->link("notes", plain_new, plain_old, 1.0f, EdgeKind::Supersedes));
  sql(fmt::format("UPDATE memory_atoms_d8_cosine_enc SET expires_at = 1 WHERE id = {}", expired));
  const std::int64_t gone[] = {forgotten};
  MEM_OK(engine->forget("sec", gone, false));
  const auto sorted = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Of the twelve atoms in the region, nine remain: the three kept ones, `newer` and the five
  // plain ones. `forgotten` and `expired` are missing because they are not live themselves, and
  // asking for superseded atoms does not bring them back.
  std::vector<std::int64_t> visible;
  for (const std::int64_t id : all) {
    if (id != hidden && id != forgotten && id != expired) visible.push_back(id);
  }
  for (int pass = 0; pass < 2; ++pass) {  // building the sealed cache, then from it
    SCOPED_TRACE(pass);
    EXPECT_EQ(sorted(ids_of(recall("sec", text_query("cat", 50, W(0, 1, 0, 0))))), visible);
    RecallQuery q = text_query("cat", 50, W(0, 1, 0, 0));
    q.include_superseded = true;
    std::vector<std::int64_t> with_hidden = visible;
    with_hidden.push_back(hidden);
    EXPECT_EQ(sorted(ids_of(recall("sec", std::move(q)))), sorted(with_hidden));
  }
  // Unlinked, the atom comes back; linked again, it goes.
  MEM_OK(engine->unlink("sec", newer, hidden, EdgeKind::Supersedes));
  // The sealed cache already exists at this point. An edge removed or added later must still
  // change what the next recall hides.
  std::vector<std::int64_t> with_hidden = visible;
  with_hidden.push_back(hidden);
  EXPECT_EQ(sorted(ids_of(recall("sec", text_query("cat", 50, W(0, 1, 0, 0))))), sorted(with_hidden));
  MEM_OK(engine->link("sec", newer, hidden, 1.0f, EdgeKind::Supersedes));
  EXPECT_EQ(sorted(ids_of(recall("sec", text_query("cat", 50, W(0, 1, 0, 0))))), visible);
}

// The candidates of a plaintext pool, read from the rows the vector index's
// top-k keeps (handed over before any projection), equal bit for bit and in
// order what the same statement gives when every row is decoded whole, its
// distance evaluated per row and the select list projected (the statement
// with the distance under a CAST and every column added): over tied
// vectors, expired, forgotten and superseded atoms, NULL scores and texts,
// kind and payload filters, pools smaller than the region (one that needs a
// second, wider index search) and atoms written after the index was built.
// The hits fused from both agree, the engine's recall returns those hits,
// and a stored value the decoding refuses fails both at the same row.
TEST_F(RecallTest, CandidateRowsEqualWholeRowDecoding) {
  std::uint32_t seed = 12345;
  auto next = [&] {
    // A linear congruential generator modulo 2^32, so the vectors are the same on each run. The
    // upper 24 bits fit a float exactly, and dividing by 2^24 and subtracting 0.5 gives components
    // from -0.5 up to, but not including, 0.5.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  };
  std::vector<std::vector<float>> vectors;
  std::vector<std::int64_t> ids;
  auto remember = [&](int i) {
    std::vector<float> v(8);
    if (i % 7 == 6) {
      // Atom 6 repeats the vector of atom 3, atom 13 that of atom 10, and so on. Equal distances
      // make the order among ties part of the comparison.
      v = vectors[static_cast<std::size_t>(i - 3)];  // a tie
    } else {
      for (float& x : v) x = next();
    }
    vectors.push_back(v);
    NewAtom a = NewAtom::make(i % 3 == 0 ? "note" : "fact",
                              fmt::format("word{} common {}", i % 13, i % 5 == 0 ? "cat" : "dog dog"));
    a.embedding = std::move(v);
    a.importance = static_cast<float>(i % 4) / 4.0f;
    a.payload = testing_support::take(sql::parse_json(fmt::format(R"({{"a": {}, "b": "t{}"}})", i % 3, i)));
    ids.push_back(mem_take(engine->remember("notes", std::move(a))));
  };
  for (int i = 0; i < 240; ++i) remember(i);
  MEM_OK(engine->link("notes", ids[1], ids[2], 1.0f, EdgeKind::Supersedes));
  MEM_OK(engine->link("notes", ids[10], ids[3], 1.0f, EdgeKind::Supersedes));  // its source expires below
  const std::string table = "memory_atoms_d8_cosine";
  // The divisors 11, 17 and 19 have no common factor, so the conditions fall on different rows and
  // now and then on the same one: id 187 is both expired and without a score.
  sql(fmt::format("UPDATE {} SET expires_at = 1 WHERE id % 11 = 0", table));
  sql(fmt::format("UPDATE {} SET score = NULL WHERE id % 17 = 0", table));
  sql(fmt::format("UPDATE {} SET text_content = NULL WHERE id % 19 = 0", table));
  const std::int64_t forgotten[] = {ids[4], ids[40], ids[41]};
  MEM_OK(engine->forget("notes", forgotten, false));
  std::vector<float> query = vectors[0];
  // Moves the query slightly off the first atom's vector, so the nearest distance is small but not
  // zero.
  query[3] += 0.05f;
  ASSERT_FALSE(recall("notes", vector_query(query, 3, W(1, 0, 0, 0))).empty());  // the index is built
  // These ten rows are not in the index that the recall above built, so they have to be found by
  // another path and merged in distance order.
  for (int i = 240; i < 250; ++i) remember(i);

  struct Case {
    std::vector<std::string> kinds;
    const char* filter;
    bool include_superseded;
    std::uint64_t pool;
  };
  // The pool of 4096 exceeds the 250 atoms, so nothing is cut off. The pools of 40 and 25 are
  // smaller than the region and force a choice, which both statements must make alike.
  const Case cases[] = {
      {{}, nullptr, false, 4096},
      {{"fact"}, R"({"a": 1})", false, 40},
      {{"note", "fact"}, nullptr, true, 25},
      {{}, R"({"a": 2})", true, 4096},
  };
  auto c = testing_support::take(connection::Connection::open(f.db));
  const std::int64_t anchor = now_micros();
  // The same statement with every column and a distance the ANN top-k
  // cannot take for its order's: its rows are projected.
  const auto whole_rows = [](const CandidateStatement& lean) {
    CandidateStatement whole = lean;
    const std::string projected = "embedding <=> $1, 0.0, immutable FROM";
    const std::size_t at = whole.sql.find(projected);
    // The lambda returns a value, where gtest's ASSERT macros cannot be used. The EXPECT reports a
    // select list that has changed, and the condition below keeps replace() from throwing on a
    // position that was not found.
    EXPECT_NE(at, std::string::npos) << whole.sql;
    if (at != std::string::npos) {
      whole.sql.replace(at, projected.size(), "CAST(embedding <=> $1 AS REAL), 0.0, immutable, * FROM");
    }
    return whole;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pool);
    RecallQuery q = vector_query(query, 10, FusionWeights{});
    q.text = "cat common";
    q.kinds = tc.kinds;
    if (tc.filter) q.payload_filter = testing_support::take(sql::parse_json(tc.filter));
    q.include_superseded = tc.include_superseded;
    q.as_of = anchor;
    const CandidateStatement lean =
        plain_candidate_statement(table, Metric::Cosine, 1, q, query, tc.pool, now_micros());
    const CandidateStatement whole = whole_rows(lean);
    RecallCandidates got = mem_take(run_candidate_statement(*c, lean, nullptr));
    RecallCandidates want = mem_take(run_candidate_statement(*c, whole, nullptr));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].kind, want[i].kind);
      EXPECT_EQ(got[i].text, want[i].text);
      EXPECT_EQ(render_payload(got[i].payload), render_payload(want[i].payload));
      // Floats are compared by their bits, which is stricter than ==: 0.0 and -0.0 count as
      // different, and a NaN equals only the same NaN.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].importance), std::bit_cast<std::uint32_t>(want[i].importance));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].confidence), std::bit_cast<std::uint32_t>(want[i].confidence));
      EXPECT_EQ(got[i].created_at, want[i].created_at);
      EXPECT_EQ(got[i].expires_at, want[i].expires_at);
      ASSERT_TRUE(got[i].distance && want[i].distance);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*got[i].distance), std::bit_cast<std::uint32_t>(*want[i].distance));
      EXPECT_EQ(got[i].immutable, want[i].immutable);
      // The UPDATE that set the expiry ran before the last ten atoms were written. Id 242 is a
      // multiple of 11 but live, hence the restriction to the first 240.
      if (got[i].id <= ids[239]) {
        EXPECT_NE(got[i].id % 11, 0);  // expired
      }
      for (std::int64_t gone : forgotten) {
        EXPECT_NE(got[i].id, gone);
      }
      if (!tc.include_superseded) {
        EXPECT_NE(got[i].id, ids[2]);
      }
    }
    // The same rows with their texts and payloads kept as stored cells.
    RecallCandidates kept = mem_take(run_candidate_statement(*c, lean, nullptr, CandidateContents::Stored));
    ASSERT_EQ(kept.size(), want.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].id, want[i].id) << i;
      EXPECT_TRUE(kept[i].stored) << i;
      EXPECT_EQ(kept[i].text_view(), want[i].text_view()) << i;
    }
    const QueryTerms terms = query_terms(q.text);
    // Writes the keyword score into each candidate, so it has to run before the fusion below,
    // which takes the candidates over by move.
    MEM_OK(bm25_scores(got, terms, nullptr));
    MEM_OK(bm25_scores(want, terms, nullptr));
    MEM_OK(bm25_scores(kept, terms, nullptr));
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(kept[i].keyword), std::bit_cast<std::uint32_t>(want[i].keyword)) << i;
    }
    const std::vector<AtomHit> fused = fuse_candidates(std::move(got), q.weights, anchor, q.k);
    const std::vector<AtomHit> reference = fuse_candidates(std::move(want), q.weights, anchor, q.k);
    const std::vector<AtomHit> settled = mem_take(fuse_stored_candidates(std::move(kept), q.weights, anchor, q.k));
    ASSERT_EQ(ids_of(fused), ids_of(reference));
    ASSERT_EQ(ids_of(settled), ids_of(reference));
    for (std::size_t i = 0; i < fused.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*fused[i].relevance), std::bit_cast<std::uint32_t>(*reference[i].relevance));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*settled[i].relevance),
                std::bit_cast<std::uint32_t>(*reference[i].relevance));
      EXPECT_EQ(settled[i].text, reference[i].text);
      EXPECT_EQ(settled[i].kind, reference[i].kind);
      EXPECT_EQ(render_payload(settled[i].payload), render_payload(reference[i].payload));
    }
    // The engine chooses its own pool size. Its hits can be compared with the reference only where
    // the pool did not cut any atom off.
    if (tc.pool == 4096) {
      const std::vector<AtomHit> recalled = recall("notes", std::move(q));
      ASSERT_EQ(ids_of(recalled), ids_of(reference));
      for (std::size_t i = 0; i < recalled.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*recalled[i].relevance),
                  std::bit_cast<std::uint32_t>(*reference[i].relevance));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*recalled[i].distance),
                  std::bit_cast<std::uint32_t>(*reference[i].distance));
      }
    }
  }

  // A stored value the decoding refuses fails both alike, at the same row:
  // the nearest of two refused rows is the one named.
  const std::int64_t near = ids[0], far = ids[239];
  ASSERT_NE(near % 11, 0);
  ASSERT_NE(far % 11, 0);
  // 1e39 is beyond the largest float, about 3.4e38, and 2 is not a stored boolean. Two different
  // faults yield two different messages, so the message shows which row was decoded first: the
  // nearer one.
  sql(fmt::format("UPDATE {} SET score = 1e39 WHERE id = {}", table, far));
  sql(fmt::format("UPDATE {} SET immutable = 2 WHERE id = {}", table, near));
  const RecallQuery q = vector_query(query, 10, FusionWeights{});
  const CandidateStatement lean = plain_candidate_statement(table, Metric::Cosine, 1, q, query, 4096, now_micros());
  auto got = run_candidate_statement(*c, lean, nullptr);
  auto want = run_candidate_statement(*c, whole_rows(lean), nullptr);
  auto kept = run_candidate_statement(*c, lean, nullptr, CandidateContents::Stored);
  ASSERT_FALSE(got.ok());
  ASSERT_FALSE(want.ok());
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(got.error().message(), "stored boolean must be INTEGER 0 or 1, got Integer(2)");
  EXPECT_EQ(got.error().message(), want.error().message());
  EXPECT_EQ(kept.error().message(), want.error().message());
}

// ---- links and edge listing -------------------------------------------------

struct LinkTest : RecallTest {};

// Follows one set of atoms as its edges and expiries change. A cycle is looked for among live
// atoms and within one kind of edge.
TEST_F(LinkTest, CyclesAndLiveness) {
  const std::int64_t a = add("notes", "a");
  const std::int64_t b = add("notes", "b");
  const std::int64_t c = add("notes", "c");
  EXPECT_EQ(error_text(engine->link("notes", a, a, 1.0f, EdgeKind::Causes)),
            fmt::format("link {}->{} would create a cycle", a, a));
  MEM_OK(engine->link("notes", a, b, 1.0f, EdgeKind::DependsOn));
  MEM_OK(engine->link("notes", b, c, 1.0f, EdgeKind::DependsOn));
  // a -> b -> c already stands in DependsOn, so c -> a would close the ring. The next two links
  // join the same atoms in the same direction but in other kinds, where no such path exists.
  EXPECT_EQ(error_text(engine->link("notes", c, a, 1.0f, EdgeKind::DependsOn)),
            fmt::format("link {}->{} would create a cycle", c, a));
  MEM_OK(engine->link("notes", c, a, 1.0f, EdgeKind::Causes));
  MEM_OK(engine->link("notes", c, a, 1.0f, EdgeKind::Supersedes));
  // With `b` expired the path a -> b -> c no longer counts, and the DependsOn link refused above
  // is accepted.
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", b));
  MEM_OK(engine->link("notes", c, a, 1.0f, EdgeKind::DependsOn));
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", a));
  // A self-link is a cycle too, but the message is now about liveness, so that check comes before
  // the search for cycles.
  EXPECT_EQ(error_text(engine->link("notes", a, a, 1.0f, EdgeKind::Causes)),
            fmt::format("atom {} is not live in region 'notes'", a));
  // The region does not exist and the weight is NaN; the error names the weight, which is
  // therefore checked before the region is looked up.
  EXPECT_EQ(error_text(engine->link("nope", a, c, std::nanf(""), EdgeKind::Causes)), "edge weight must be finite");
  ASSERT_EQ(mem_take(engine->create_region("other", mock)), 2);
  const std::int64_t foreign = add("other", "x");
  EXPECT_EQ(error_text(engine->link("notes", c, foreign, 1.0f, EdgeKind::Causes)),
            fmt::format("atom {} is not live in region 'notes'", foreign));

  // The token comes first.
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  f.db->set_cancel_token(token);
  EXPECT_EQ(error_text(engine->link("notes", c, c, std::nanf(""), EdgeKind::Causes)), "the operation was cancelled");
  f.db->set_cancel_token(nullptr);
}

TEST_F(LinkTest, CycleWalkWorkLimit) {
  const std::int64_t a = add("notes", "a");
  const std::int64_t b = add("notes", "b");
  std::string values;
  // One edge more than the limit of 100000. The targets are ids without atoms, and the kind
  // differs from the one linked below, so the limit counts the edges inspected and not the atoms
  // reached. Written as one INSERT, since link() would search for cycles each time.
  for (int i = 0; i < 100001; ++i) {
    if (!values.empty()) values += ", ";
    values += fmt::format("({}, {}, 'causes')", a, 1000000 + i);
  }
  sql("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES " + values);
  EXPECT_EQ(error_text(engine->link("notes", b, a, 1.0f, EdgeKind::DependsOn)),
            "graph edge inspection exceeds the work limit of 100000");
  // The link that ran into the limit must leave no edge behind.
  EXPECT_EQ(f.rows(fmt::format("SELECT count(*) FROM memory_edges WHERE src_id = {}", b)).at(0).at(0),
            "Integer(0)");
}

TEST_F(LinkTest, UnlinkAndListing) {
  const std::int64_t a = add("notes", "a");
  const std::int64_t b = add("notes", "b");
  const std::int64_t gone = add("notes", "gone");
  EXPECT_FALSE(mem_take(engine->unlink("notes", a, b, EdgeKind::Causes)));
  // A row in memory_similarity_edges marks a similar_to edge as generated by evolve. Linking the
  // same pair by hand has to remove the mark, or a later evolve would treat the edge as its own
  // and could delete it. Unlinking removes the mark too.
  sql(fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({}, {})", a, b));
  MEM_OK(engine->link("notes", a, b, 0.5f, EdgeKind::SimilarTo));
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_similarity_edges").at(0).at(0), "Integer(0)");
  sql(fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({}, {})", a, b));
  EXPECT_TRUE(mem_take(engine->unlink("notes", a, b, EdgeKind::SimilarTo)));
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_similarity_edges").at(0).at(0), "Integer(0)");

  for (EdgeKind k : {EdgeKind::Supersedes, EdgeKind::Causes, EdgeKind::DependsOn}) {
    MEM_OK(engine->link("notes", a, b, 1.0f, k));
  }
  MEM_OK(engine->link("notes", a, gone, 1.0f, EdgeKind::Causes));
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", gone));
  EdgeQuery q;
  q.src = a;
  std::vector<std::string> kinds;
  for (const MemoryEdge& e : mem_take(engine->fetch_edges("notes", q))) {
    kinds.emplace_back(edge_kind_name(e.kind));
  }
  // Sorted by kind name, although Supersedes was linked first. There are three edges and not four,
  // because the one to the expired atom is left out.
  EXPECT_EQ(kinds, (std::vector<std::string>{"causes", "depends_on", "supersedes"}));

  // Pages: limit 2 over 3 edges, exactly 2, and the largest limit refused.
  auto page = mem_take(engine->fetch_edge_page("notes", a, std::nullopt, std::nullopt, std::nullopt, 2));
  EXPECT_EQ(page.edges.size(), 2u);
  ASSERT_TRUE(page.next);
  auto rest = mem_take(engine->fetch_edge_page("notes", a, std::nullopt, std::nullopt, page.next, 2));
  EXPECT_EQ(rest.edges.size(), 1u);
  EXPECT_FALSE(rest.next);
  MEM_OK(engine->unlink("notes", a, b, EdgeKind::Supersedes));
  // Two edges remain and the limit is 2. The page is full, but nothing follows it, so no cursor is
  // returned and a caller does not fetch an empty last page.
  auto exact = mem_take(engine->fetch_edge_page("notes", a, std::nullopt, std::nullopt, std::nullopt, 2));
  EXPECT_EQ(exact.edges.size(), 2u);
  EXPECT_FALSE(exact.next);
  EXPECT_EQ(error_text(engine->fetch_edge_page("notes", a, std::nullopt, std::nullopt, std::nullopt,
                                               std::numeric_limits<std::uint64_t>::max())),
            "edge fetch limit out of range");

  // Written past the engine to store a kind with a capital letter. Kind names are matched exactly,
  // and an unknown one fails the listing instead of being skipped.
  sql(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'Causes')", b, a));
  EdgeQuery from_b;
  from_b.src = b;
  EXPECT_EQ(error_text(engine->fetch_edges("notes", from_b)), "unknown edge kind: Causes");
}

}  // namespace
}  // namespace viduvurar::memory

namespace viduvurar::memory {
namespace {

// ---- evolve and the similar_to web -------------------------------------------

using Rows = std::vector<std::vector<std::string>>;

// Adds atoms at known cosine distances from `a`: `b` at about 0.005, `c` at 0.293 and `d` at 1. A
// ceiling of 0.5 then admits `b` and `c`, and one of 0.001 admits none.
struct EvolveTest : RecallTest {
  std::int64_t a = 0, b = 0, c = 0, d = 0;
  void seed(const std::string& region) {
    std::vector<float> vb = axis(0), vc = axis(0);
    vb[1] = 0.1f;
    vc[1] = 1.0f;
    a = add_vector(region, "a", axis(0));
    b = add_vector(region, "b", vb);
    c = add_vector(region, "c", vc);
    d = add_vector(region, "d", axis(1));
  }
  Rows edges() { return f.rows("SELECT src_id, dst_id, kind, weight FROM memory_edges ORDER BY dst_id"); }
  // The generated edges alone, without those linked by hand. Cells are debug strings such as
  // Integer(3), and the fixed order lets a test compare the whole list.
  Rows marks() { return f.rows("SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY dst_id"); }
};

// Evolves one atom again and again and checks that the web follows the latest arguments, that an
// edge linked by hand survives, and that one policy row per atom records the arguments.
TEST_F(EvolveTest, WebAndPolicy) {
  seed("notes");
  EvolveOutcome out = mem_take(engine->evolve("notes", a, 2, 0.5f));
  EXPECT_EQ(out.links_added, 2u);
  EXPECT_FLOAT_EQ(out.importance, 1.0f);
  auto c_ = mem_take(open_connection(f.db));
  const QueryResult weights = mem_take(
      query(*c_, "SELECT dst_id, weight FROM memory_edges WHERE kind = 'similar_to' ORDER BY dst_id"));
  ASSERT_EQ(weights.rows.size(), 2u);
  EXPECT_EQ(weights.rows[0][0].as_int(), b);
  // The weight is 1 / (1 + distance). For `b` the cosine is 1/√1.01 = 0.99504, so the weight is 1
  // / 1.00496 = 0.99506; for `c` the cosine is 0.70711 and the weight 1 / 1.29289 = 0.77346.
  EXPECT_NEAR(weights.rows[0][1].as_real(), 0.99506, 1e-4);
  EXPECT_EQ(weights.rows[1][0].as_int(), c);
  EXPECT_NEAR(weights.rows[1][1].as_real(), 0.77346, 1e-4);
  EXPECT_EQ(marks().size(), 2u);
  EXPECT_EQ(f.rows("SELECT region_id, src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM "
                   "memory_similarity_policies"),
            (Rows{{"Integer(1)", fmt::format("Integer({})", a), "Integer(2)", "Real(0.5)",
                            "Text(\"[]\")"}}));
  // links_added counts the generated edges that stand after the call, not those that are new, so a
  // repeat reports 2 again. The policy row is replaced, not added to.
  EXPECT_EQ(mem_take(engine->evolve("notes", a, 2, 0.5f)).links_added, 2u);
  EXPECT_EQ(f.rows("SELECT count(*) FROM memory_similarity_policies").at(0).at(0), "Integer(1)");

  // An explicit similar_to edge is kept, unmarked, and not counted.
  MEM_OK(engine->link("notes", a, b, 0.3f, EdgeKind::SimilarTo));
  EXPECT_EQ(mem_take(engine->evolve("notes", a, 2, 0.5f)).links_added, 1u);
  EXPECT_EQ(marks(), (Rows{{fmt::format("Integer({})", a), fmt::format("Integer({})", c)}}));
  // The ceiling now excludes both neighbours. The generated edge to `c` is removed with its mark,
  // while the edge to `b`, linked by hand, stays with its weight of 0.3.
  EXPECT_EQ(mem_take(engine->evolve("notes", a, 2, 0.001f)).links_added, 0u);
  EXPECT_TRUE(marks().empty());
  const QueryResult left = mem_take(query(*c_, "SELECT dst_id, weight FROM memory_edges ORDER BY dst_id"));
  ASSERT_EQ(left.rows.size(), 1u);
  EXPECT_EQ(left.rows[0][0].as_int(), b);
  EXPECT_NEAR(left.rows[0][1].as_real(), 0.3, 1e-6);
  // Zero neighbours is a valid policy: it generates no edges and is stored like any other.
  EXPECT_EQ(mem_take(engine->evolve("notes", a, 0, 0.5f)).links_added, 0u);
  EXPECT_EQ(f.rows("SELECT neighbors FROM memory_similarity_policies").at(0).at(0), "Integer(0)");
}

TEST_F(EvolveTest, ImportanceAndRefusals) {
  seed("notes");
  const std::int64_t now = now_micros();
  struct Case {
    std::int64_t created_at;
    std::int64_t access_count;
    float importance;
  };
  // A creation time in the future counts as age 0 and gives 1, not more. Thirty days halve the
  // value. One access at age 0 gives 1 + ln 2 = 1.6931472.
  for (const Case& k : {Case{now + kDay, 0, 1.0f}, Case{now - 30 * kDay, 0, 0.5f}, Case{now, 1, 1.6931472f}}) {
    auto conn = mem_take(open_connection(f.db));
    const sql::Value params[] = {sql::Value::timestamp(k.created_at), sql::Value::integer(k.access_count),
                                 sql::Value::integer(d)};
    mem_take(execute(*conn, "UPDATE memory_atoms_d8_cosine SET created_at = $1, access_count = $2 WHERE id = $3",
                     params));
    const float got = mem_take(engine->evolve("notes", d, 1, 0.5f)).importance;
    EXPECT_NEAR(got, k.importance, 1e-5f) << k.created_at;
    // The returned importance is also written to the atom's score. Both are rendered by the same
    // function, so the strings agree only if the stored double equals the float.
    const std::string stored = f.rows(fmt::format("SELECT score FROM memory_atoms_d8_cosine WHERE id = {}", d))[0][0];
    EXPECT_EQ(stored, sql::debug_string(sql::Value::real(static_cast<double>(got))));
  }
  // The arguments are the access count, the creation time and the current time, in that order. The
  // second call has no accesses and an age of 0, hence exactly 1.
  EXPECT_NEAR(evolved_importance(0, 0, 30 * kDay), 0.5f, 1e-6f);
  EXPECT_EQ(evolved_importance(0, 5, 5), 1.0f);
  // The unknown region gives the same message, so the ceiling is checked before the region is
  // looked up. The smallest negative float is refused, whereas negative zero passes below.
  for (const char* region : {"notes", "nope"}) {
    EXPECT_EQ(error_text(engine->evolve(region, a, 2, -1e-45f)),
              "similarity distance ceiling must be finite and non-negative");
    EXPECT_EQ(error_text(engine->evolve(region, a, 2, std::nanf(""))),
              "similarity distance ceiling must be finite and non-negative");
  }
  EXPECT_TRUE(engine->evolve("notes", a, 2, -0.0f).ok());
  EXPECT_EQ(error_text(engine->evolve("notes", 999, 2, 0.5f)), "atom 999 is not live in region 'notes'");
  EXPECT_EQ(error_text(engine->evolve("notes", a, std::numeric_limits<std::uint64_t>::max(), 0.5f)),
            "similarity neighbor count is out of range");
  // The ceiling is checked before the token.
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  f.db->set_cancel_token(token);
  EXPECT_EQ(error_text(engine->evolve("notes", a, 2, -1.0f)),
            "similarity distance ceiling must be finite and non-negative");
  EXPECT_EQ(error_text(engine->evolve("notes", a, 2, 0.5f)), "the operation was cancelled");
  f.db->set_cancel_token(nullptr);
}

// The recall builds the sealed nearest-neighbour cache, and evolving an atom must discard it, so
// the status is empty again until another recall.
TEST_F(EvolveTest, EncryptedRegionDropsItsCache) {
  ASSERT_EQ(mem_take(engine->create_encrypted_region("sec", mock)), 2);
  seed("sec");
  EXPECT_EQ(recall("sec", vector_query(axis(0), 2, W(1, 0, 0, 0))).size(), 2u);
  EXPECT_TRUE(mem_take(engine->ann_cache_status("sec")));
  EvolveOutcome out = mem_take(engine->evolve("sec", a, 2, 0.5f));
  EXPECT_EQ(out.links_added, 2u);
  EXPECT_FALSE(mem_take(engine->ann_cache_status("sec")));
  EXPECT_EQ(marks().size(), 2u);
}

TEST_F(EvolveTest, NeighboursAreTheNearestLiveAtomsOfTheRegion) {
  ASSERT_EQ(mem_take(engine->create_region("other", mock)), 2);
  auto near = [](float y) {
    std::vector<float> v = axis(0);
    v[1] = y;
    return v;
  };
  auto id = [](std::int64_t v) { return fmt::format("Integer({})", v); };
  // The source lies on axis 0, and near(y) tilts a vector away from it by y. A smaller y is
  // nearer, with a cosine of 1/√(1 + y²).
  const std::int64_t src = add_vector("notes", "src", axis(0));
  // Nearer than every true neighbour, but in another region, expired or
  // superseded by a live atom of the region.
  add_vector("other", "other", near(0.01f));
  const std::int64_t expired = add_vector("notes", "expired", near(0.02f));
  const std::int64_t superseded = add_vector("notes", "superseded", near(0.03f));
  const std::int64_t newer = add_vector("notes", "newer", axis(3));
  MEM_OK(engine->link("notes", newer, superseded, 1.0f, EdgeKind::Supersedes));
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", expired));
  const std::int64_t first = add_vector("notes", "first", near(0.2f));
  // Equal distances go by id: the lower id is the nearer.
  const std::int64_t tie_low = add_vector("notes", "tie low", near(0.4f));
  const std::int64_t tie_high = add_vector("notes", "tie high", near(0.4f));
  add_vector("notes", "far", axis(1));  // as far as `newer`, with a higher id

  // The ceiling of 2 is the largest cosine distance there is, so the neighbour count alone
  // decides. Of the two atoms at the same distance, the lower id takes the second place.
  EXPECT_EQ(mem_take(engine->evolve("notes", src, 2, 2.0f)).links_added, 2u);
  EXPECT_EQ(marks(), (Rows{{id(src), id(first)}, {id(src), id(tie_low)}}));
  auto c = mem_take(open_connection(f.db));
  const QueryResult weights = mem_take(query(
      *c, fmt::format("SELECT weight FROM memory_edges WHERE src_id = {} AND kind = 'similar_to' ORDER BY dst_id", src)));
  ASSERT_EQ(weights.rows.size(), 2u);
  // The weight 1 / (1 + distance) written with distance = 1 - cosine, which gives 1 / (2 -
  // cosine). The cosines are 1/√1.04 for y = 0.2 and 1/√1.16 for y = 0.4.
  EXPECT_NEAR(weights.rows[0][0].as_real(), 1.0 / (2.0 - 1.0 / std::sqrt(1.04)), 1e-5);
  EXPECT_NEAR(weights.rows[1][0].as_real(), 1.0 / (2.0 - 1.0 / std::sqrt(1.16)), 1e-5);

  // With four places, both tied atoms fit and `newer` takes the last one. It is as far away as
  // "far" but has the lower id. It comes first in the list because marks() sorts by id and not by
  // distance.
  EXPECT_EQ(mem_take(engine->evolve("notes", src, 4, 2.0f)).links_added, 4u);
  EXPECT_EQ(marks(), (Rows{{id(src), id(newer)}, {id(src), id(first)}, {id(src), id(tie_low)},
                           {id(src), id(tie_high)}}));
}

TEST_F(EvolveTest, NeighboursOnAGraphSearchedTableAreTheExactNearest) {
  // Above the vector index's large-index threshold the shape table gets a
  // graph, whose search of k rows is approximate (its breadth follows the
  // row limit). The neighbour search still gives the k nearest live atoms of
  // the region, the full pool's first k, with the same distances: nearer
  // atoms of another region, expired or superseded ones stay out, and equal
  // distances go by id.
  constexpr std::size_t kAtoms = 20'100, kDim = 8;
  constexpr std::uint64_t kNeighbors = 10;
  // Guards the premise of the test: were the threshold raised above this count, the table would
  // get no graph and the comparison would prove nothing.
  ASSERT_GT(kAtoms, vector::AnnIndex::fixed_build_params(index_metric(Metric::Cosine)).large_index_threshold);
  ASSERT_EQ(mem_take(engine->create_region("other", mock)), 2);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors;
  std::vector<std::int64_t> ids;
  while (vectors.size() < kAtoms) {
    std::vector<NewAtom> batch;
    for (std::size_t i = 0; i < 1000 && vectors.size() < kAtoms; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(rng);
      NewAtom a = NewAtom::make("fact", fmt::format("atom {}", vectors.size()));
      a.embedding = v;
      vectors.push_back(std::move(v));
      batch.push_back(std::move(a));
    }
    for (std::int64_t id : mem_take(engine->remember_batch("notes", std::move(batch)))) ids.push_back(id);
  }
  // Runs parallel to `vectors` and `ids`: the same position means the same atom. Exact ranking
  // skips the flagged positions, so an atom that recall must not return has to be flagged here.
  std::vector<bool> excluded(kAtoms, false);
  // Copies an atom's vector with a small shift of the first component. Copies in "notes" are
  // appended to the three lists, flagged unless `keep` is set; those in the other region stay out
  // of them, as no search of "notes" may return them.
  auto near_copy = [&](const std::string& region, std::size_t of, float shift, bool keep) {
    std::vector<float> v = vectors[of];
    v[0] += shift;
    const std::int64_t id = add_vector(region, "near", v);
    if (region == "notes") {
      vectors.push_back(std::move(v));
      ids.push_back(id);
      excluded.push_back(!keep);
    }
    return id;
  };
  const std::size_t src = 0;
  near_copy("other", src, 1e-4f, false);
  const std::int64_t expired = near_copy("notes", src, 2e-4f, false);
  const std::int64_t superseded = near_copy("notes", src, 3e-4f, false);
  MEM_OK(engine->link("notes", ids[1], superseded, 1.0f, EdgeKind::Supersedes));
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", expired));
  near_copy("notes", src, 0.01f, true);
  near_copy("notes", src, 0.01f, true);  // the same distance, a higher id

  // The reference ranking: each distance is computed in double precision by brute force. Sorting
  // pairs orders them by distance and then by id, the same rule for ties as the search has.
  auto exact_nearest = [&](std::size_t of, std::size_t k) {
    std::vector<std::pair<double, std::int64_t>> all;
    const auto norm = [](const std::vector<float>& v) {
      double n = 0;
      for (float x : v) n += double{x} * x;
      return std::sqrt(n);
    };
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (excluded[i]) continue;
      double dot = 0;
      for (std::size_t j = 0; j < kDim; ++j) dot += double{vectors[of][j]} * vectors[i][j];
      all.emplace_back(1.0 - dot / (norm(vectors[of]) * norm(vectors[i])), ids[i]);
    }
    std::sort(all.begin(), all.end());
    all.resize(k);
    return all;
  };
  auto search = [&](std::size_t of, RecallPool pool) {
    // One more than the neighbours wanted, because the atom whose vector is searched for is in the
    // region and comes back as its own nearest.
    return mem_take(engine->run_recall("notes", vector_query(vectors[of], kNeighbors + 1, W(1, 0, 0, 0)), false,
                                       false, std::nullopt, nullptr, pool));
  };
  for (std::size_t of : {src, std::size_t{1}, std::size_t{77}, std::size_t{4321}, std::size_t{20'000}}) {
    const std::vector<AtomHit> nearest = search(of, RecallPool::Nearest);
    const std::vector<AtomHit> full = search(of, RecallPool::Full);
    ASSERT_EQ(ids_of(nearest), ids_of(full)) << of;
    for (std::size_t i = 0; i < nearest.size(); ++i) EXPECT_EQ(nearest[i].distance, full[i].distance) << of;
    // Exact up to the rounding of the index's single-precision distances.
    const auto want = exact_nearest(of, kNeighbors + 1);
    ASSERT_EQ(nearest.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(nearest[i].distance);
      EXPECT_NEAR(*nearest[i].distance, want[i].first, 1e-5) << of << " " << i;
    }
  }
  const std::vector<AtomHit> around_src = search(src, RecallPool::Nearest);
  ASSERT_EQ(around_src.size(), kNeighbors + 1);
  EXPECT_EQ(around_src[0].id, ids[src]);
  // The first two copies appended, at kAtoms and kAtoms + 1, are the expired and the superseded
  // one. The next two are live and equally distant, so they follow the source in the order of
  // their ids.
  EXPECT_EQ(around_src[1].id, ids[kAtoms + 2]);
  EXPECT_EQ(around_src[2].id, ids[kAtoms + 3]);

  EXPECT_EQ(mem_take(engine->evolve("notes", ids[src], kNeighbors, 2.0f)).links_added, kNeighbors);
  Rows want;
  std::vector<std::int64_t> dst;
  // Starts at 1 to leave out the source, which is not its own neighbour. The ids are sorted
  // because marks() lists them by id.
  for (std::size_t i = 1; i < around_src.size(); ++i) dst.push_back(around_src[i].id);
  std::sort(dst.begin(), dst.end());
  for (std::int64_t d : dst) want.push_back({fmt::format("Integer({})", ids[src]), fmt::format("Integer({})", d)});
  EXPECT_EQ(marks(), want);
}

TEST_F(RecallTest, NearestPoolOnlyWhereTheOrderIsTheDistanceOrder) {
  // `near` is the query's nearest atom; `rival` is newer, more important and
  // matches the text, so every other signal puts it first; a negative
  // semantic weight puts `far` first.
  std::vector<float> v = axis(0);
  v[1] = 0.5f;
  // The cosine distances from the query are 0 for `near`, 0.106 for `rival` and 1 for `far`.
  const std::int64_t near = add_vector("notes", "cat", axis(0));
  const std::int64_t rival = add_vector("notes", "dog", v);
  const std::int64_t far = add_vector("notes", "far", axis(2));
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET created_at = 0, score = 0.0 WHERE id = {}", near));
  sql(fmt::format("UPDATE memory_atoms_d8_cosine SET score = 5.0 WHERE id = {}", rival));
  struct Case {
    FusionWeights weights;
    std::optional<std::string> text;
    std::int64_t first;
  };
  // With k = 1, a pool narrowed to the nearest atom would contain `near` alone and lose the right
  // answer in the last four cases. With W(0.1, 0, 1, 0), for instance, `near` gets 0.1 plus almost
  // nothing for its age, and `rival` about 0.09 + 1. Asking for the Nearest pool must therefore
  // change nothing here.
  for (const Case& k : {Case{W(1, 0, 0, 0), std::nullopt, near}, Case{W(0.1f, 0, 1, 0), std::nullopt, rival},
                        Case{W(0.1f, 0, 0, 1), std::nullopt, rival}, Case{W(0.1f, 1, 0, 0), "dog", rival},
                        Case{W(-1, 0, 0, 0), std::nullopt, far}}) {
    for (RecallPool pool : {RecallPool::Full, RecallPool::Nearest}) {
      RecallQuery q = vector_query(axis(0), 1, k.weights);
      q.text = k.text;
      const auto hits = mem_take(engine->run_recall("notes", std::move(q), false, false, std::nullopt, nullptr, pool));
      EXPECT_EQ(ids_of(hits), std::vector<std::int64_t>{k.first})
          << k.weights.semantic << " " << k.weights.recency << " " << k.weights.importance << " "
          << static_cast<int>(pool);
    }
  }
}

TEST(Similarity, PoliciesAndCandidateRule) {
  // Lays out a policy row as source id, neighbour count, distance ceiling and kinds as JSON text,
  // the order the decoder reads.
  auto row = [](sql::Value neighbors, sql::Value distance, sql::Value kinds) {
    return std::vector<sql::Value>{sql::Value::integer(7), std::move(neighbors), std::move(distance),
                                   std::move(kinds)};
  };
  auto policy = decode_similarity_policy(row(sql::Value::integer(3), sql::Value::null(),
                                             sql::Value::text(R"([ "b", "a" , "b"])")));
  ASSERT_TRUE(policy.ok());
  // Kinds come out sorted and without repeats, whatever the spacing and order of the stored text.
  // A missing ceiling reads as 0, and an integer is accepted where a real is expected.
  EXPECT_EQ(policy->kinds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(policy->max_distance, 0.0f);
  EXPECT_EQ(mem_take(decode_similarity_policy(row(sql::Value::integer(3), sql::Value::integer(2),
                                                  sql::Value::text("[]"))))
                .max_distance,
            2.0f);
  EXPECT_EQ(error_text(decode_similarity_policy(row(sql::Value::integer(-1), sql::Value::null(),
                                                    sql::Value::text("[]")))),
            "stored similarity neighbor count is out of range");
  // rfind with a start position of 0 can match at the beginning alone, so 0 means that the message
  // starts with this text. What follows depends on the value and is not pinned down.
  EXPECT_EQ(error_text(decode_similarity_policy(row(sql::Value::integer(1), sql::Value::real(1e39),
                                                    sql::Value::text("[]"))))
                .rfind("stored number is outside the finite f32 range: ", 0),
            0u);
  // An object, an array with something other than strings, and a valid array followed by more
  // text.
  for (const char* bad : {R"({"a": 1})", "[1]", "[] x"}) {
    EXPECT_EQ(error_text(decode_similarity_policy(row(sql::Value::integer(1), sql::Value::null(),
                                                      sql::Value::text(bad))))
                  .rfind("stored similarity kind filter is invalid: ", 0),
              0u)
        << bad;
  }
  EXPECT_EQ(render_policy_kinds(std::vector<std::string>{"a", "b\"c"}), R"(["a","b\"c"])");

  // Source, x beyond the ceiling, then a, b, c, d: neighbors 3 keeps a, b, c.
  std::vector<AtomHit> hits;
  for (auto [id, distance] : std::vector<std::pair<std::int64_t, float>>{
           {7, 0.0f}, {1, 0.9f}, {2, 0.1f}, {3, 0.2f}, {4, -0.5f}, {5, 0.3f}}) {
    AtomHit h;
    h.id = id;
    h.distance = distance;
    hits.push_back(std::move(h));
  }
  // Hits are taken in the given order. The source 7 and atom 1 at 0.9 are skipped without using up
  // a place; 2, 3 and 4 fill the three places and 5 is left over. The rule does not sort, so atom
  // 4 stays last despite the smallest distance.
  const auto candidates = take_similarity_candidates(std::move(hits), SimilarityPolicy{7, 3, 0.5f, {}});
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].dst_id, 2);
  EXPECT_EQ(candidates[2].dst_id, 4);
  // A negative distance counts as 0, so the weight stays at most 1; without that, -0.5 would give
  // 1 / 0.5 = 2.
  EXPECT_EQ(candidates[2].weight, 1.0f);
  EXPECT_FLOAT_EQ(candidates[0].weight, 1.0f / 1.1f);
  EXPECT_FALSE(valid_distance_ceiling(-std::numeric_limits<float>::denorm_min()));
  EXPECT_FALSE(valid_distance_ceiling(std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(valid_distance_ceiling(-0.0f));
}

}  // namespace
}  // namespace viduvurar::memory
