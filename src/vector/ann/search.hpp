// Searching an index over the points of given partition cells (all of
// them satisfy the caller's filter, so the routines only walk cells, codes
// and edges).
//
//   exact_scan    the exact distance of every point of the cells, best k kept
//   binary_scan   Hamming ranking of binary codes, SQ8 re-ranking of the
//                 best, exact distances for the survivors (exact_scan when
//                 binary codes are off or the cells are small)
//   graph_search  SQ8-driven beam search, per cell over its local edges, or
//                 one global traversal that may step through unmatched cells
//                 (bridges) when the index has a global layer
//
// Hits are (internal id, distance) in result order: ascending distance in
// IEEE total order, then ascending id; at most k. `cells` are ascending cell
// numbers below the cell count; for the cosine metric the query is already
// unit length. Every call reads the index only: any number may run at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "vector/ann/index.hpp"

namespace viduvurar::zoziz {

struct Hit {
  std::uint32_t id = 0;
  float distance = 0;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// The exact distance of the query to stored point p (cosine through the
// point's cached norm and `query_norm`).
float exact_distance(const ZozizIndex& index, std::span<const float> query, double query_norm, std::uint32_t p) noexcept;

std::vector<Hit> exact_scan(const ZozizIndex& index, std::span<const float> query, std::span<const std::uint64_t> cells,
                            std::uint64_t k);
Result<std::vector<Hit>, ZozizError> binary_scan(const ZozizIndex& index, std::span<const float> query,
                                                 std::span<const std::uint64_t> cells, std::uint64_t matching,
                                                 std::uint64_t k, std::uint64_t width);
std::vector<Hit> graph_search(const ZozizIndex& index, std::span<const float> query,
                              std::span<const std::uint64_t> cells, std::uint64_t matching, std::uint64_t k,
                              std::uint64_t width);

}  // namespace viduvurar::zoziz
