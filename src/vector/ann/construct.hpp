// The local graph of each partition cell (every edge inside one cell), built
// as the published Vamana construction: a random starting graph of m_local
// out-neighbours per point, then two refinement passes in a random order,
// each a greedy search from the cell's medoid followed by alpha pruning
// (alpha 1, then vamana_alpha), with reverse edges; finally a chain through
// the cell so every point is reachable from every other. A cell of at most
// m_local + 1 points gets the complete directed graph.
//
// Each cell draws from its own ChaCha12 stream keyed by the build seed and
// the cell's index, and its result goes into the cell's slot: the edges do
// not depend on the number of threads. Distances are compared in IEEE total
// order, ties going to the lower position.
//
// A tripped cancellation token ends the work within 256 points of each cell
// in progress and makes the build report Cancelled.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "vector/ann/error.hpp"
#include "vector/ann/params.hpp"
#include "vector/ann/partition.hpp"
#include "vector/ann/point.hpp"

namespace viduvurar::zoziz {

using Arc = std::pair<std::uint32_t, std::uint32_t>;

// The metric distance between two stored points (cosine through the cached
// norms, which gives the same bits as the full cosine distance).
struct StoredDistance {
  const PointStore& points;
  const CosineNorms& norms;
  DistanceMetric metric;
  L2Kernel l2 = l2_squared_kernel();
  float operator()(std::uint32_t a, std::uint32_t b) const noexcept {
    if (metric == DistanceMetric::L2) return l2(points.vector(a).data(), points.vector(b).data(), points.dimension());
    if (metric == DistanceMetric::Cosine)
      return distance_cosine_with_norms(points.vector(a), norms[a], points.vector(b), norms[b]);
    return distance(metric, points.vector(a), points.vector(b));
  }
};

// The mean of the points (sums in double, in id order, times 1/count, then
// rounded to float); `ids` is not empty.
std::vector<float> cell_centroid(const PointStore& points, std::span<const std::uint32_t> ids);
// The point of `ids` nearest the centroid (centroid first), the lowest on ties.
std::uint32_t centroid_medoid(const PointStore& points, DistanceMetric metric, std::span<const std::uint32_t> ids);

// One arc list per cell (cell order), each sorted by (source, target) and
// free of repeats. Cell points must be contiguous ascending ids. The only
// error is Cancelled, and only with a `cancel` token.
Result<std::vector<std::vector<Arc>>, ZozizError> build_local_edges(const PointStore& points,
                                                                    const CosineNorms& norms,
                                                                    const AttributePartition& partition,
                                                                    const BuildParams& params,
                                                                    const CancelToken* cancel = nullptr);

}  // namespace viduvurar::zoziz
