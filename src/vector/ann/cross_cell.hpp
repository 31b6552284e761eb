// Cross-cell edges: up to m_greedy out-edges per point into other cells,
// for the global traversal of indexes with a global layer. Each cell ranks
// the other cells (all of them, or a stratified sample above
// cross_cell_exact_ranking_limit) by the SQ8 code distance of their medoids
// and keeps k targets; a point gathers the nearest candidates of each target
// cell by SQ8 code distance (a bounded beam search over the local snapshot
// for big cells), re-ranks them exactly, and picks greedily the candidates
// that cover the most attribute-value combinations of up to
// covering_strength attributes not covered by its earlier picks.
//
// Target rows and per-point lists are computed on the pool and merged in
// point order on the calling thread: the arcs do not depend on the number of
// threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "vector/ann/error.hpp"
#include "vector/ann/graph.hpp"
#include "vector/ann/params.hpp"
#include "vector/ann/partition.hpp"
#include "vector/ann/point.hpp"
#include "vector/ann/quantize.hpp"

namespace viduvurar::zoziz {

inline constexpr std::uint64_t kMaxCoveringSubsets = 4096;

// C(w, t) when it is at most 4096; else the covering-strength error.
Result<std::uint64_t, ZozizError> covering_subset_count(std::uint64_t t, std::uint64_t w);
// Every t-subset of 0..w-1 in lexicographic order (one empty subset for t 0).
Result<std::vector<std::vector<std::uint64_t>>, ZozizError> covering_subsets(std::uint64_t w, std::uint64_t t,
                                                                             std::uint64_t count);

struct CrossCellTargets {
  std::vector<std::uint32_t> targets;  // C x per_cell, nearest first
  std::uint64_t per_cell = 0;
};
Result<CrossCellTargets, ZozizError> cross_cell_targets(std::span<const std::uint32_t> medoids, std::uint64_t cells,
                                                        const Sq8Quantizer& sq8, const BuildParams& params,
                                                        std::uint64_t d_budget);

Result<void, ZozizError> build_cross_cell_edges(const PointStore& points, const AttributePartition& partition,
                                                std::span<const std::uint32_t> medoids,
                                                std::span<const std::uint32_t> point_cell, const Sq8Quantizer& sq8,
                                                const CsrGraph& local_snapshot, const BuildParams& params,
                                                GraphBuilder& builder);

}  // namespace viduvurar::zoziz
