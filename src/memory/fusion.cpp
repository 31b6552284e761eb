/*
 * Scores recall candidates and turns the best of them into ordered hits, along one of two paths.
 * The plain path scores the whole list, picks the first k on compact sort keys and moves only
 * those candidates into hits. The rerank path narrows a long list to a window by the same linear
 * score, asks the reranker for its scores, combines or replaces, then sorts and truncates. Both
 * paths own their candidates and move out of them, so scores and ranks are matched to candidates
 * by position and no reordering may happen before the hits exist.
 */
#include "memory/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace viduvurar::memory {

namespace {

constexpr float kF32Max = std::numeric_limits<float>::max();

// Larger first, present before absent; 0 when equal or not comparable.
int compare_relevance(const std::optional<float>& a, const std::optional<float>& b) noexcept {
  // A NaN on either side fails both tests and yields 0, so the caller's next rule decides.
  if (a && b) {
    if (*a > *b) return -1;
    if (*a < *b) return 1;
    return 0;
  }
  if (a) return -1;
  if (b) return 1;
  return 0;
}

// Compares instead of subtracting, since the difference of two distant 64-bit ids can overflow.
int compare_ids(std::int64_t a, std::int64_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

// One normalised term (dmax - d) / range or (v - min) / range.
struct Normaliser {
  float low = 0.0f;
  float high = 0.0f;
  float range = kRangeFloor;
  bool wide = false;  // the single-precision range overflowed

  Normaliser(float lo, float hi) : low(lo), high(hi) {
    const float raw = hi - lo;
    // Finite bounds can still overflow: -3e38 and 3e38 lie 6e38 apart, above the float maximum, so
    // the terms switch to double.
    if (std::isinf(raw)) {
      wide = true;
    } else if (!(raw >= kRangeFloor)) {
      // The negated test also catches a NaN range. With equal bounds the raw range is 0, and the
      // floor turns 0/0 into 0 divided by a small number, so the term is 0 and not NaN.
      range = kRangeFloor;
    } else {
      range = raw;
    }
  }
  // (numerator_high - v) or (v - low) over the range.
  float distance_term(float d) const noexcept {
    // Both differences are widened before subtracting; widening only the result would keep the
    // overflow.
    if (wide) return static_cast<float>((double{high} - double{d}) / (double{high} - double{low}));
    return (high - d) / range;
  }
  float value_term(float v) const noexcept {
    if (wide) return static_cast<float>((double{v} - double{low}) / (double{high} - double{low}));
    return (v - low) / range;
  }
};

}  // namespace

float recency_term(std::int64_t anchor, std::int64_t created_at) noexcept {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(anchor, created_at, &age)) {
    // Overflow with a negative created_at means the true age is too large, so it saturates high
    // and the term decays to almost nothing. Otherwise the anchor lies far before the creation,
    // and the minimum falls into the "not older" case below.
    age = created_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (age <= 0) return 1.0f;
  const float a = static_cast<float>(age);
  // Microseconds become seconds, then days. An age of 2592000000000 gives 30 days, the exponent is
  // -0.6931472, and the result is about 0.5.
  const float x = (((a / 1000000.0f) / 86400.0f) * kNegLn2) / 30.0f;
  return std::exp(x);
}

std::vector<float> linear_fusion_scores(std::span<const RecallCandidate> candidates, const FusionWeights& w,
                                        std::int64_t anchor) {
  std::vector<float> scores;
  scores.reserve(candidates.size());
  if (candidates.empty()) return scores;
  bool any_distance = false;
  float dmin = 0.0f;
  float dmax = 0.0f;
  float kmax = 0.0f;
  float imin = kF32Max;
  float imax = -kF32Max;
  for (const RecallCandidate& c : candidates) {
    if (c.distance) {
      // The first distance seeds both bounds. Starting from 0 would pull dmin below the real
      // distances: for 0.2 and 0.6 the terms must come out as 1 and 0.
      if (!any_distance) {
        dmin = *c.distance;
        dmax = *c.distance;
        any_distance = true;
      } else {
        dmin = std::fmin(dmin, *c.distance);
        dmax = std::fmax(dmax, *c.distance);
      }
    }
    // Starting from 0 means that keyword scores which are all zero, negative or NaN leave kmax at
    // 0, and the division below is skipped.
    kmax = std::fmax(kmax, c.keyword);
    imin = std::fmin(imin, c.importance);
    imax = std::fmax(imax, c.importance);
  }
  const Normaliser semantic(dmin, dmax);
  const Normaliser importance(imin, imax);
  for (const RecallCandidate& c : candidates) {
    // A candidate without a distance gets the same 0 as the farthest one with a distance; the
    // fused order tells such ties apart by distance presence.
    const float s = c.distance ? semantic.distance_term(*c.distance) : 0.0f;
    const float k = kmax > 0.0f ? c.keyword / kmax : 0.0f;
    const float r = recency_term(anchor, c.created_at);
    const float i = importance.value_term(c.importance);
    const float ws = w.semantic * s;
    const float wk = w.keyword * k;
    const float wr = w.recency * r;
    const float wi = w.importance * i;
    // Float addition is not associative, so regrouping these sums could change the last bits of a
    // score and with them the order of near ties.
    const float sk = ws + wk;
    const float skr = sk + wr;
    scores.push_back(skr + wi);
  }
  return scores;
}

int compare_fused_hits(const AtomHit& a, const AtomHit& b, float semantic_weight) noexcept {
  if (const int r = compare_relevance(a.relevance, b.relevance)) return r;
  // Without semantic weight the distance had no say in the score, so its presence must not break a
  // tie either.
  if (semantic_weight > 0.0f) {
    if (a.distance.has_value() != b.distance.has_value()) return a.distance ? -1 : 1;
  }
  return compare_ids(a.id, b.id);
}

int compare_reranked_hits(const AtomHit& a, const AtomHit& b) noexcept {
  if (const int r = compare_relevance(a.relevance, b.relevance)) return r;
  return compare_ids(a.id, b.id);
}

// Both indices must lie inside scores; nothing here checks them. Distinct indices never compare
// equal, so ties and NaN scores fall back to position.
int compare_scored_indices(std::size_t i, std::size_t j, std::span<const float> scores) noexcept {
  if (scores[i] > scores[j]) return -1;
  if (scores[i] < scores[j]) return 1;
  return i < j ? -1 : (i > j ? 1 : 0);
}

std::vector<std::size_t> rank_positions(std::span<const float> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  stable_sort_three_way(order, [&](std::size_t a, std::size_t b) { return compare_scored_indices(a, b, scores); });
  std::vector<std::size_t> ranks(scores.size());
  // Inverts the sorted order: scores 0.2, 0.9, 0.5 give the order 1, 2, 0 and therefore the ranks
  // 2, 0, 1.
  for (std::size_t p = 0; p < order.size(); ++p) ranks[order[p]] = p;
  return ranks;
}

void truncate_hits(std::vector<AtomHit>& hits, std::uint64_t n) {
  // The size test comes first, so a huge n never reaches the signed cast.
  if (hits.size() > n) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end());
}

std::vector<FusedPick> fused_selection(std::span<const RecallCandidate> candidates, const FusionWeights& weights,
                                       std::int64_t anchor, std::uint64_t k) {
  std::vector<FusedPick> picks;
  if (candidates.empty()) return picks;
  const std::vector<float> scores = linear_fusion_scores(candidates, weights, anchor);
  // The order is decided on the keys `compare_fused_hits` reads (the score
  // as relevance, distance presence, id), gathered into one flat list, so
  // that the sort does not reach into the candidates.
  struct SortKey {
    float score;
    bool distance;
    std::int64_t id;
    std::size_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(candidates.size());
  bool comparable = true;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    keys.push_back(SortKey{scores[i], candidates[i].distance.has_value(), candidates[i].id, i});
    // One NaN score is enough to rule out the standard sorts. With scores 1, NaN, 2 on ids 1, 2,
    // 3, the ids put the first before the second and the second before the third, yet the score
    // puts the third before the first: a cycle, which std::sort must not be given.
    comparable = comparable && !std::isnan(scores[i]);
  }
  const bool by_distance = weights.semantic > 0.0f;
  // Has to stay in step with compare_fused_hits. The rule for an absent relevance is left out
  // because a score is present in every key.
  const auto compare = [by_distance](const SortKey& a, const SortKey& b) {
    if (a.score > b.score) return -1;
    if (a.score < b.score) return 1;
    if (by_distance && a.distance != b.distance) return a.distance ? -1 : 1;
    return compare_ids(a.id, b.id);
  };
  // The minimum is taken in 64 bits before narrowing, so any k above the list size keeps the whole
  // list and k = 0 keeps nothing.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(k, keys.size()));
  if (comparable) {
    // Without NaN the comparison is a strict weak order, and the stable
    // order is that order with ties by position: a total order, whose first
    // k a partial sort finds without ordering the rest.
    const auto before = [&](const SortKey& a, const SortKey& b) {
      const int c = compare(a, b);
      return c != 0 ? c < 0 : a.index < b.index;
    };
    if (kept < keys.size()) {
      // Entries past kept are left in no particular order, and the loop below does not read them.
      std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), keys.end(), before);
    } else {
      std::sort(keys.begin(), keys.end(), before);
    }
  } else {
    stable_sort_three_way(keys, compare);
  }
  picks.reserve(kept);
  for (std::size_t p = 0; p < kept; ++p) picks.push_back(FusedPick{keys[p].index, keys[p].score});
  return picks;
}

std::vector<AtomHit> fuse_candidates(RecallCandidates candidates, const FusionWeights& weights, std::int64_t anchor,
                                     std::uint64_t k) {
  const std::vector<FusedPick> picks = fused_selection(candidates, weights, anchor, k);
  std::vector<AtomHit> hits;
  hits.reserve(picks.size());
  // Picks hold positions in candidates, each at most once, so no candidate is moved from twice.
  // The list must keep its order until this loop ends.
  for (const FusedPick& pick : picks) hits.push_back(candidate_to_hit(std::move(candidates[pick.index]), pick.score));
  candidates.clear();
  return hits;
}

Result<void, MemError> check_rrf_constant(RerankStrategy strategy, float rrf_k) {
  if (strategy != RerankStrategy::Rrf) return {};
  if (!std::isfinite(rrf_k) || !(rrf_k > 0.0f)) {
    return Err{MemError::msg("{} must be finite and greater than zero", "reranker RRF constant")};
  }
  // A tiny constant can pass the test above and still overflow: 1e-39 inverts to 1e39. At 4e-39
  // the inverse 2.5e38 fits but its double does not, and that double is the score of a candidate
  // ranked first in both rankings.
  const float inverse = 1.0f / rrf_k;
  const float doubled = 2.0f * inverse;
  if (!std::isfinite(inverse) || !std::isfinite(doubled)) {
    return Err{MemError::msg("{} exceeds the finite score range for {} contributing rankings", "reranker RRF constant",
                             2)};
  }
  return {};
}

// Divides by rrf_k without testing it; check_rrf_constant holds the conditions under which those
// divisions stay finite.
Result<std::vector<AtomHit>, EmbedError> rerank_candidates(Reranker& reranker, RecallCandidates candidates,
                                                           const FusionWeights& weights, std::int64_t anchor,
                                                           std::string_view query, std::uint64_t k,
                                                           RerankStrategy strategy, float rrf_k,
                                                           const CancelTokenRef& token) {
  std::vector<AtomHit> hits;
  if (candidates.empty()) return hits;
  // The window: every candidate, or the 256 best by linear score kept in
  // candidate order.
  std::vector<float> linear;
  if (candidates.size() > kRerankWindow) {
    const std::vector<float> all = linear_fusion_scores(candidates, weights, anchor);
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    stable_sort_three_way(order, [&](std::size_t a, std::size_t b) { return compare_scored_indices(a, b, all); });
    order.resize(kRerankWindow);
    // Back to ascending positions, because later ties between equal scores are settled by
    // position.
    std::sort(order.begin(), order.end());
    RecallCandidates window;
    window.reserve(kRerankWindow);
    linear.reserve(kRerankWindow);
    for (std::size_t index : order) {
      window.push_back(std::move(candidates[index]));
      // Keeps the scores normalised over the full list; recomputing them over the window would use
      // other minima and maxima. Entry i here belongs to window entry i.
      linear.push_back(all[index]);
    }
    candidates = std::move(window);
  }
  // The passages are lent: the candidates' own texts, copied into the
  // interface's list (zeroed when the list goes).
  std::vector<std::string> passages;
  // Reserving the full count prevents regrowth, which could leave the bytes of short strings
  // behind in a freed buffer that the wipe does not reach.
  passages.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) passages.emplace_back(c.text_view());
  // Runs on each way out, the error returns included. Declared after the list, it is destroyed
  // first and still finds the strings alive.
  struct PassageWipe {
    std::vector<std::string>& list;
    ~PassageWipe() {
      for (std::string& p : list) wipe(p);
    }
  } passage_wipe{passages};
  auto scored = reranker.rerank_with_cancel(query, passages, token);
  if (!scored.ok()) return Err{std::move(scored).error()};
  const std::vector<float>& scores = *scored;
  // Must precede any use of the scores, as the code below indexes them by candidate position.
  if (auto checked = check_rerank_scores(scores, passages.size()); !checked.ok()) {
    return Err{EmbedError::backend(checked.error().message())};
  }
  std::vector<float> final_scores(candidates.size());
  if (strategy == RerankStrategy::Replace) {
    final_scores = scores;
  } else {
    // Still empty when all candidates fit the window; "replace" never needs these scores.
    if (linear.empty()) linear = linear_fusion_scores(candidates, weights, anchor);
    const std::vector<std::size_t> r_lin = rank_positions(linear);
    const std::vector<std::size_t> r_rer = rank_positions(scores);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // With rrf_k 20, ranks 0 and 3 give 1/20 + 1/23, about 0.0935.
      const float a = 1.0f / (rrf_k + static_cast<float>(r_lin[i]));
      const float b = 1.0f / (rrf_k + static_cast<float>(r_rer[i]));
      final_scores[i] = a + b;
    }
  }
  hits.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    hits.push_back(candidate_to_hit(std::move(candidates[i]), final_scores[i]));
  }
  candidates.clear();
  stable_sort_three_way(hits, [](const AtomHit& a, const AtomHit& b) { return compare_reranked_hits(a, b); });
  // k is applied only after the final sort, since reranking can lift a candidate from anywhere in
  // the window.
  truncate_hits(hits, k);
  return hits;
}

}  // namespace viduvurar::memory
