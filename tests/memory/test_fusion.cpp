// Linear fusion, the hit orders, rank positions and the rerank stage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "memory/fusion.hpp"
#include "memory/keywords.hpp"

namespace viduvurar::memory {
namespace {

// Checks how recall candidates turn into ranked hits: weighted terms give a linear score,
// comparators settle the order, and a reranker may replace that order or be merged with it. Inputs
// mostly switch on one weight at a time, so a score shows a single term by itself. The rerank
// tests feed fixed scores through ScriptedReranker and use only the semantic weight, which makes
// the nearest candidate first in the linear ranking.
constexpr std::int64_t kDayMicros = 86'400'000'000;

// The distance defaults to none, not to 0, because 0 would be a real and very near distance.
RecallCandidate candidate(std::int64_t id, std::optional<float> distance = std::nullopt, float keyword = 0.0f,
                          std::int64_t created_at = 0, float importance = 0.0f, std::string_view text = "") {
  RecallCandidate c;
  c.id = id;
  c.kind = "fact";
  c.text.assign(text);
  c.distance = distance;
  c.keyword = keyword;
  c.created_at = created_at;
  c.importance = importance;
  return c;
}

// The weights go in the order semantic, keyword, recency, importance.
FusionWeights w(float s, float k, float r, float i) { return FusionWeights{s, k, r, i}; }

std::vector<std::int64_t> ids(const std::vector<AtomHit>& hits) {
  std::vector<std::int64_t> out;
  for (const AtomHit& h : hits) out.push_back(h.id);
  return out;
}

TEST(Fusion, Terms) {
  RecallCandidates none;
  EXPECT_TRUE(linear_fusion_scores(none, w(1, 1, 1, 1), 0).empty());
  EXPECT_TRUE(fuse_candidates(std::move(none), w(1, 1, 1, 1), 0, 5).empty());

  // Semantic: a single distance, equal distances and missing distances give 0.
  RecallCandidates one;
  one.push_back(candidate(1, 0.3f));
  // With one distance the span between nearest and farthest is 0, so the term must be set to 0
  // instead of dividing by that span.
  EXPECT_EQ(linear_fusion_scores(one, w(1, 0, 0, 0), 0), std::vector<float>{0.0f});
  RecallCandidates mixed;
  mixed.push_back(candidate(1, 0.2f));
  mixed.push_back(candidate(2));
  mixed.push_back(candidate(3, 0.6f));
  // The nearest distance maps to 1 and the farthest to 0: (0.6 - 0.2) / 0.4 = 1 and (0.6 - 0.6) /
  // 0.4 = 0. The candidate without a distance takes no part in the span.
  EXPECT_EQ(linear_fusion_scores(mixed, w(1, 0, 0, 0), 0), (std::vector<float>{1.0f, 0.0f, 0.0f}));
  // Distances too far apart for single precision: the term in double precision.
  RecallCandidates wide;
  wide.push_back(candidate(1, -3e38f));
  wide.push_back(candidate(2, 0.0f));
  wide.push_back(candidate(3, 3e38f));
  // The span is 6e38, above the largest float of about 3.4e38. In single precision it would be
  // infinite and the middle term 0; in double it is 3e38 / 6e38 = 0.5.
  EXPECT_EQ(linear_fusion_scores(wide, w(1, 0, 0, 0), 0), (std::vector<float>{1.0f, 0.5f, 0.0f}));

  // Keyword: none above 0 gives 0 everywhere.
  RecallCandidates kw;
  kw.push_back(candidate(1, std::nullopt, 0.0f));
  kw.push_back(candidate(2, std::nullopt, 0.0f));
  EXPECT_EQ(linear_fusion_scores(kw, w(0, 1, 0, 0), 0), (std::vector<float>{0.0f, 0.0f}));

  // Recency: 1 at or after the anchor, halving every 30 days.
  EXPECT_EQ(recency_term(100, 100), 1.0f);
  EXPECT_EQ(recency_term(100, 200), 1.0f);
  // The anchor is the first argument and the creation time the second. An age of 60 days is two
  // halvings, so the next line expects 0.25.
  EXPECT_NEAR(recency_term(30 * kDayMicros, 0), 0.5f, 1e-6);
  EXPECT_NEAR(recency_term(60 * kDayMicros, 0), 0.25f, 1e-6);
  // This age is 2^64 - 1 microseconds, which a signed 64-bit subtraction cannot hold; a wrapped
  // result of -1 would look like a future time and score 1.
  EXPECT_NEAR(recency_term(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()), 0.0f,
              1e-30);

  // Importance: equal values give 0; a tiny range is lifted to 2^-23.
  RecallCandidates same;
  same.push_back(candidate(1, std::nullopt, 0, 0, 0.7f));
  same.push_back(candidate(2, std::nullopt, 0, 0, 0.7f));
  EXPECT_EQ(linear_fusion_scores(same, w(0, 0, 0, 1), 0), (std::vector<float>{0.0f, 0.0f}));
  RecallCandidates tiny;
  tiny.push_back(candidate(1, std::nullopt, 0, 0, 0.0f));
  tiny.push_back(candidate(2, std::nullopt, 0, 0, 1e-9f));
  const std::vector<float> t = linear_fusion_scores(tiny, w(0, 0, 0, 1), 0);
  EXPECT_EQ(t[0], 0.0f);
  // 1e-9 divided by the lifted range 2^-23 is 1e-9 * 8388608 = 0.0083886. Divided by its own range
  // it would be a full 1.
  EXPECT_NEAR(t[1], 0.0083886f, 1e-7);
}

TEST(Fusion, KeywordOnlyRanking) {
  // i1 "the cat", i2 "the cat cat", i3 "dog", query "cat", keyword weight only.
  RecallCandidates cs;
  cs.push_back(candidate(1, std::nullopt, 0, 0, 0, "the cat"));
  cs.push_back(candidate(2, std::nullopt, 0, 0, 0, "the cat cat"));
  cs.push_back(candidate(3, std::nullopt, 0, 0, 0, "dog"));
  // Scoring writes the keyword field of each candidate in place, so it has to run before the
  // fusion that reads it.
  ASSERT_TRUE(bm25_scores(cs, query_terms(std::string("cat")), nullptr).ok());
  const std::vector<AtomHit> hits = fuse_candidates(std::move(cs), w(0, 1, 0, 0), 0, 3);
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{2, 1, 3}));
  EXPECT_NEAR(*hits[0].relevance, 1.0f, 1e-6);
  // The keyword term is relative to the best score in the pool: i1 has 0.4700, i2 has 0.5666, and
  // 0.4700 / 0.5666 = 0.8295.
  EXPECT_NEAR(*hits[1].relevance, 0.8295f, 1e-4);
  EXPECT_NEAR(*hits[2].relevance, 0.0f, 1e-6);
  EXPECT_EQ(hits[0].text, "the cat cat");
}

TEST(Fusion, Orders) {
  AtomHit a;
  a.id = 1;
  a.relevance = 0.5f;
  AtomHit b;
  b.id = 2;
  b.relevance = 0.5f;
  b.distance = 0.1f;
  // Equal relevance: with a semantic weight the hit with a distance first.
  EXPECT_GT(compare_fused_hits(a, b, 0.45f), 0);
  // A negative result puts the first argument ahead. Without a positive semantic weight, and NaN
  // counts as none, the distance is ignored and the lower id wins.
  EXPECT_LT(compare_fused_hits(a, b, 0.0f), 0);
  EXPECT_LT(compare_fused_hits(a, b, std::nanf("")), 0);
  // The order after reranking has no distance step, so the same tie goes straight to the id.
  EXPECT_LT(compare_reranked_hits(a, b), 0);
  // Relevance decides first; a missing relevance comes last; NaN passes on.
  b.relevance = 0.6f;
  EXPECT_GT(compare_fused_hits(a, b, 0.45f), 0);
  b.relevance.reset();
  EXPECT_LT(compare_reranked_hits(a, b), 0);
  b.relevance = std::nanf("");
  EXPECT_LT(compare_reranked_hits(a, b), 0);

  const std::vector<float> s{0.5f, 0.9f, 0.5f};
  // 0.9 leads, and the two equal scores keep their index order.
  EXPECT_EQ(rank_positions(s), (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_LT(compare_scored_indices(0, 2, s), 0);

  // k beyond the candidates keeps all; a cut keeps the best.
  RecallCandidates cs;
  for (int i = 1; i <= 3; ++i) cs.push_back(candidate(i, 0.1f * static_cast<float>(i)));
  EXPECT_EQ(ids(fuse_candidates(std::move(cs), w(1, 0, 0, 0), 0, 10)), (std::vector<std::int64_t>{1, 2, 3}));
  RecallCandidates more;
  for (int i = 1; i <= 30; ++i) more.push_back(candidate(31 - i, 0.1f * static_cast<float>(i)));
  // The nearest candidates carry the highest ids, 30 at distance 0.1 and 29 at 0.2, so a cut made
  // by id would return 1 and 2 instead.
  EXPECT_EQ(ids(fuse_candidates(std::move(more), w(1, 0, 0, 0), 0, 2)), (std::vector<std::int64_t>{30, 29}));
}

TEST(Fusion, StableSortToleratesNan) {
  std::vector<float> values;
  for (int i = 0; i < 100; ++i) values.push_back(i % 7 == 0 ? std::nanf("") : static_cast<float>(i % 13));
  std::vector<std::size_t> index(values.size());
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
  // If NaN decides nothing and the lower index breaks ties, the order can run in a circle: index 1
  // (value 1) precedes 7 (NaN), 7 precedes 8 (value 8), yet 8 beats 1. std::sort may not be given
  // such a comparison, so the test asks only that every index survives exactly once.
  stable_sort_three_way(index, [&](std::size_t a, std::size_t b) { return compare_scored_indices(a, b, values); });
  std::vector<std::size_t> sorted = index;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
}

// A reranker with fixed answers that records what it was given.
class ScriptedReranker final : public Reranker {
 public:
  std::string model_id() const override { return "scripted"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view, std::span<const std::string> passages,
                                                            const CancelTokenRef& token) override {
    ++calls;
    seen.assign(passages.begin(), passages.end());
    // The call is counted and its passages recorded before this check, so a cancelled call still
    // shows up in both fields.
    if (is_cancelled(token)) return Err{EmbedError::cancelled()};
    // Scripted scores go back as they are, even when their count does not match the passages;
    // RerankRefusals depends on that.
    if (scores) return *scores;
    std::vector<float> out;
    for (const std::string& p : passages) out.push_back(static_cast<float>(p.size()));
    return out;
  }
  int calls = 0;
  std::vector<std::string> seen;
  // While unset, each passage scores its own length in bytes.
  std::optional<std::vector<float>> scores;
};

Result<std::vector<AtomHit>, EmbedError> rerank(ScriptedReranker& r, RecallCandidates cs, RerankStrategy s,
                                                 std::uint64_t k = 10, float rrf_k = 20.0f) {
  return rerank_candidates(r, std::move(cs), w(1, 0, 0, 0), 0, "q", k, s, rrf_k, nullptr);
}

TEST(Fusion, RerankReplaceAndRrf) {
  ScriptedReranker r;
  r.scores = std::vector<float>{-2.5f, 7.0f, 0.0f};
  RecallCandidates cs;
  for (int i = 1; i <= 3; ++i) cs.push_back(candidate(i, 0.1f * static_cast<float>(i), 0, 0, 0, "t"));
  auto hits = rerank(r, std::move(cs), RerankStrategy::Replace);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(ids(*hits), (std::vector<std::int64_t>{2, 3, 1}));
  // Replace hands the reranker's raw score through as relevance, without scaling, so negative
  // values are possible.
  EXPECT_EQ(*(*hits)[0].relevance, 7.0f);
  EXPECT_EQ(*(*hits)[2].relevance, -2.5f);

  // RRF: the linear ranking is 1, 2, 3 (nearest first); the reranker's
  // 2, 3, 1. Equal reranker scores rank by window position.
  RecallCandidates rc;
  for (int i = 1; i <= 3; ++i) rc.push_back(candidate(i, 0.1f * static_cast<float>(i), 0, 0, 0, "t"));
  r.scores = std::vector<float>{1.0f, 1.0f, 1.0f};
  auto rrf = rerank(r, std::move(rc), RerankStrategy::Rrf);
  ASSERT_TRUE(rrf.ok());
  EXPECT_EQ(ids(*rrf), (std::vector<std::int64_t>{1, 2, 3}));
  // Ranks count from 0 and each ranking adds 1 / (20 + rank). Id 1 is first in both, giving 1/20 +
  // 1/20 = 0.1.
  EXPECT_FLOAT_EQ(*(*rrf)[0].relevance, 0.1f);
  EXPECT_FLOAT_EQ(*(*rrf)[1].relevance, 1.0f / 21 + 1.0f / 21);
  RecallCandidates rc2;
  for (int i = 1; i <= 2; ++i) rc2.push_back(candidate(i, 0.1f * static_cast<float>(i), 0, 0, 0, "t"));
  r.scores = std::vector<float>{0.0f, 5.0f};
  auto crossed = rerank(r, std::move(rc2), RerankStrategy::Rrf);
  ASSERT_TRUE(crossed.ok());
  // Both get 1/20 + 1/21; equal relevance goes by id.
  EXPECT_EQ(ids(*crossed), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FLOAT_EQ(*(*crossed)[0].relevance, 1.0f / 20 + 1.0f / 21);
  // Exact equality matters: the two sums add the same terms in opposite order, and any rounding
  // difference would decide the order before the id could.
  EXPECT_EQ(*(*crossed)[0].relevance, *(*crossed)[1].relevance);
}

TEST(Fusion, RerankWindow) {
  ScriptedReranker r;
  // 257 candidates: the lowest linear score is left out; of two equal
  // lowest, the later in candidate order.
  RecallCandidates cs;
  for (int i = 0; i < 257; ++i) {
    const float d = i < 255 ? 0.001f * static_cast<float>(i) : 1.0f;
    // Candidates 255 and 256 share the distance 1.0. Ids fall as i rises, so a tie broken by the
    // lower id would keep "256", while candidate order keeps "255".
    cs.push_back(candidate(1000 - i, d, 0, 0, 0, std::to_string(i)));
  }
  auto hits = rerank(r, std::move(cs), RerankStrategy::Replace, 500);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(r.seen.size(), 256u);
  EXPECT_EQ(r.seen.front(), "0");
  EXPECT_EQ(r.seen.back(), "255");
  EXPECT_EQ(hits->size(), 256u);

  // 300 candidates and k = 500 give 256 hits; k = 3 gives 3.
  RecallCandidates many;
  for (int i = 0; i < 300; ++i) many.push_back(candidate(i + 1, 0.001f * static_cast<float>(i), 0, 0, 0, "x"));
  // The window of 256 limits the result before k does.
  EXPECT_EQ(rerank(r, std::move(many), RerankStrategy::Rrf, 500)->size(), 256u);

  // An empty list never reaches the reranker.
  const int before = r.calls;
  EXPECT_TRUE(rerank(r, {}, RerankStrategy::Rrf)->empty());
  EXPECT_EQ(r.calls, before);
}

TEST(Fusion, RerankRefusals) {
  ScriptedReranker r;
  auto five = [] {
    RecallCandidates cs;
    for (int i = 1; i <= 5; ++i) cs.push_back(candidate(i, 0.1f, 0, 0, 0, "p"));
    return cs;
  };
  // The list is both too short and not finite. The message is about the count, so the count is
  // checked first.
  r.scores = std::vector<float>{1, 2, std::numeric_limits<float>::infinity(), 4};
  auto wrong = rerank(r, five(), RerankStrategy::Rrf);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "embedding backend error: reranker returned 4 scores for 5 passages");
  r.scores = std::vector<float>{1, 2, std::numeric_limits<float>::infinity(), 4, 5};
  // The passage number in the message counts from 0: the infinity sits at index 2.
  EXPECT_EQ(rerank(r, five(), RerankStrategy::Rrf).error().message(),
            "embedding backend error: reranker returned a non-finite score for passage 2");
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  // The scripted scores still hold the infinity, so getting the cancelled error shows that
  // cancellation is noticed before scores are judged.
  auto cancelled = rerank_candidates(r, five(), w(1, 0, 0, 0), 0, "q", 3, RerankStrategy::Rrf, 20.0f, token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());

  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_EQ(check_rrf_constant(RerankStrategy::Rrf, bad).error().message(),
              "reranker RRF constant must be finite and greater than zero");
  }
  // 1e-45f is finite and positive, but its reciprocal, about 7e44, does not fit in a float, so a
  // first place would score infinity.
  EXPECT_EQ(check_rrf_constant(RerankStrategy::Rrf, 1e-45f).error().message(),
            "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  // Replace never divides by the constant, so even 0 passes.
  EXPECT_TRUE(check_rrf_constant(RerankStrategy::Replace, 0.0f).ok());
  EXPECT_TRUE(check_rrf_constant(RerankStrategy::Rrf, 20.0f).ok());
}

}  // namespace
}  // namespace viduvurar::memory
