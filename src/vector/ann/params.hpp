// BuildParams: the one record that configures an index. Every caller fills
// every field; the index keeps the validated copy it was built with.
//
//   m_local, m_greedy, m_random   degrees: local graph, greedy cross-cell edges, random overlay
//   covering_strength             attribute-subset size the cross-cell edges cover
//   beam_width                    construction search width
//   cross_cell_exact_ranking_limit  cells up to which every other cell is ranked (else sampled)
//   binary_rerank_factor          0: no binary codes; else the binary route's oversampling
//   large_index_threshold         points above which SQ8 is trained and graphs are built (0: always)
//   binary_scan_limit             matching points up to which the binary route may run
//   graph_expansion               search beam multiplier
//   seed                          every pseudo-random choice of the build
//   alpha, vamana_alpha           cross-cell scoring weight, second-pass pruning factor
//   sigma_low, sigma_high         selectivity thresholds
//   beta, epsilon                 global traversal budget and tolerance
//   metric                        the distance
//
// The four degree-like counts may not exceed 4294967295.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "vector/ann/distance.hpp"
#include "vector/ann/error.hpp"

namespace viduvurar::zoziz {

struct BuildParams {
  std::uint64_t m_local = 0;
  std::uint64_t m_greedy = 0;
  std::uint64_t m_random = 0;
  std::uint64_t covering_strength = 0;
  std::uint64_t beam_width = 0;
  std::uint64_t cross_cell_exact_ranking_limit = 0;
  std::uint64_t binary_rerank_factor = 0;
  std::uint64_t large_index_threshold = 0;
  std::uint64_t binary_scan_limit = 0;
  std::uint64_t graph_expansion = 0;
  std::uint64_t seed = 0;
  float alpha = 0;
  float vamana_alpha = 0;
  float sigma_low = 0;
  float sigma_high = 0;
  float beta = 0;
  float epsilon = 0;
  DistanceMetric metric = DistanceMetric::L2;

  // The first failing test, in the documented order.
  Result<void, ZozizError> validate() const;
  friend bool operator==(const BuildParams&, const BuildParams&) = default;
};

inline constexpr std::uint64_t kMaxCrossCellExactRankingLimit = 8192;
inline constexpr std::uint64_t kMaxGraphParameter = 4294967295u;

// Whether an index of n points in c cells gets the global layer.
bool global_graph_enabled(const BuildParams& params, std::uint64_t n, std::uint64_t c) noexcept;

// Whether an index of n points is scan-only (no graph).
inline bool scan_only(const BuildParams& p, std::uint64_t n) noexcept {
  return p.metric == DistanceMetric::Inner || (p.large_index_threshold != 0 && n <= p.large_index_threshold);
}

}  // namespace viduvurar::zoziz
