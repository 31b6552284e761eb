// Fusion: one score per recall candidate from its four signals, the orders
// of the recall path, rank positions, and the rerank stage that lets a
// cross-encoder re-score the best 256 candidates.
//
// Linear fusion (single precision throughout, operations in the order
// written):
//   S = (dmax - d) / drange           0 without a distance
//   K = keyword / kmax                0 unless kmax > 0
//   R = expf((((age / 1e6) / 86400) * -0.6931472) / 30)   age = anchor - created_at, >= 0
//   I = (importance - imin) / irange
//   score = ((ws S + wk K) + wr R) + wi I
// dmin/dmax over the candidates with a distance (both 0 when none), kmax
// from 0, imin/imax from +-3.4028235e38; a NaN never wins a min or max
// against a number. A range below 2^-23 (or NaN) is lifted to 2^-23; a range
// that is infinite in single precision (finite bounds too far apart) is
// computed in double precision and the term rounded to single.
//
// Orders (stable; the first rule that separates two elements decides; equal
// or NaN-involved comparisons fall through):
//   fused     larger relevance (present before absent); when the semantic
//             weight is > 0 a hit with a distance before one without;
//             smaller id
//   reranked  larger relevance (present before absent); smaller id
//   scored    larger score; smaller index
//
// Rerank stage: at most 256 candidates (the best by linear score, kept in
// candidate order) go to the reranker in one call; its scores must be one
// finite score per passage. "replace" makes them the relevance; "rrf" adds
// 1/(rrf_k + r_lin) + 1/(rrf_k + r_rer) over the 0-based ranks of both
// rankings. At most 256 hits result, whatever k is. Candidates and hits
// that are dropped are wiped (their buffers zeroed).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/embedder.hpp"
#include "memory/error.hpp"
#include "memory/recall_candidate.hpp"
#include "memory/recall_query.hpp"

namespace viduvurar::memory {

// Single-precision machine epsilon, the floor of a normalisation range.
inline constexpr float kRangeFloor = 1.1920929e-7f;
// -ln 2 in single precision.
inline constexpr float kNegLn2 = -0.6931472f;

// The recency term of an atom created at `created_at` seen from `anchor`:
// 1 at age 0 (or a creation after the anchor), halving every 30 days.
float recency_term(std::int64_t anchor, std::int64_t created_at) noexcept;

// One linear score per candidate, in candidate order.
std::vector<float> linear_fusion_scores(std::span<const RecallCandidate> candidates, const FusionWeights& weights,
                                        std::int64_t anchor);

// One candidate the fused order keeps: its position and fused score.
struct FusedPick {
  std::size_t index = 0;
  float score = 0.0f;
};

// The first k of the candidates in `compare_fused_hits` order (their scores
// as relevance), in that order: what `fuse_candidates` makes hits of.
std::vector<FusedPick> fused_selection(std::span<const RecallCandidate> candidates, const FusionWeights& weights,
                                       std::int64_t anchor, std::uint64_t k);

// Scores the candidates, orders the hits by `compare_fused_hits` and keeps
// the first k; the rest are released. Every candidate is settled (no stored
// cells).
std::vector<AtomHit> fuse_candidates(RecallCandidates candidates, const FusionWeights& weights, std::int64_t anchor,
                                     std::uint64_t k);

// Three-way comparisons: negative when a comes first, 0 when equal.
int compare_fused_hits(const AtomHit& a, const AtomHit& b, float semantic_weight) noexcept;
int compare_reranked_hits(const AtomHit& a, const AtomHit& b) noexcept;
int compare_scored_indices(std::size_t i, std::size_t j, std::span<const float> scores) noexcept;

// The 0-based rank of every score (scored order; ties by position).
std::vector<std::size_t> rank_positions(std::span<const float> scores);

// A stable merge sort by a three-way comparison. It never reads outside the
// list, whatever the comparison answers (NaN-involved orders included).
template <class T, class Compare>
void stable_sort_three_way(std::vector<T>& items, Compare&& compare) {
  const std::size_t n = items.size();
  if (n < 2) return;
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = i; j > 0 && compare(items[j], items[j - 1]) < 0; --j) std::swap(items[j], items[j - 1]);
    }
    return;
  }
  std::vector<T> buffer;
  buffer.reserve(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    buffer.clear();
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      while (i < mid && j < hi) {
        if (compare(items[j], items[i]) < 0) {
          buffer.push_back(std::move(items[j++]));
        } else {
          buffer.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) buffer.push_back(std::move(items[i++]));
      while (j < hi) buffer.push_back(std::move(items[j++]));
    }
    for (std::size_t i = 0; i < n; ++i) items[i] = std::move(buffer[i]);
  }
}

// ---- reranking -------------------------------------------------------------

inline constexpr std::size_t kRerankWindow = 256;

enum class RerankStrategy : std::uint8_t { Rrf = 0, Replace = 1 };

// What a recall copies out of the engine's reranker slot.
struct RerankSettings {
  std::shared_ptr<Reranker> reranker;
  RerankStrategy strategy = RerankStrategy::Rrf;
  float rrf_k = 20.0f;
};

// For "rrf": rrf_k finite and > 0 ("reranker RRF constant must be finite
// and greater than zero"), and 1/rrf_k and 2 (1/rrf_k) finite ("reranker RRF
// constant exceeds the finite score range for 2 contributing rankings").
// "replace" needs nothing.
Result<void, MemError> check_rrf_constant(RerankStrategy strategy, float rrf_k);

// The rerank stage over all candidates: at most min(k, 256) hits in
// reranked order, or the stage's failure (the reranker's own, or a backend
// failure carrying "reranker returned {} scores for {} passages" /
// "reranker returned a non-finite score for passage {}"). An empty list
// never calls the reranker. The stage hands the token to the reranker and
// tests it nowhere else.
Result<std::vector<AtomHit>, EmbedError> rerank_candidates(Reranker& reranker, RecallCandidates candidates,
                                                           const FusionWeights& weights, std::int64_t anchor,
                                                           std::string_view query, std::uint64_t k,
                                                           RerankStrategy strategy, float rrf_k,
                                                           const CancelTokenRef& token);

// Keeps the first n of a list; the rest are released.
void truncate_hits(std::vector<AtomHit>& hits, std::uint64_t n);

}  // namespace viduvurar::memory
