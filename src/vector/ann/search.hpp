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

#include <algorithm>
#include <cstddef>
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

// Result order: ascending distance in IEEE total order, then ascending id.
bool hit_before(const Hit& a, const Hit& b) noexcept;

// The best `capacity` hits of points offered in ascending id order: a
// max-heap in result order whose full form takes a point only when its
// distance is strictly smaller than the worst one's (a later point of equal
// distance has the larger id, so it is the worse one).
class BestHits {
 public:
  explicit BestHits(std::size_t capacity) : cap_(capacity) { hits_.reserve(capacity); }
  void offer(std::uint32_t id, float d) {
    if (hits_.size() < cap_) {
      hits_.push_back({id, d});
      std::push_heap(hits_.begin(), hits_.end(), hit_before);
    } else if (d < hits_.front().distance) {
      std::pop_heap(hits_.begin(), hits_.end(), hit_before);
      hits_.back() = {id, d};
      std::push_heap(hits_.begin(), hits_.end(), hit_before);
    }
  }
  bool full() const noexcept { return hits_.size() == cap_; }
  // The worst kept distance (only when the set holds a hit): a full set
  // turns away every point at this distance or farther.
  float worst_distance() const noexcept { return hits_.front().distance; }
  // The hits in result order.
  std::vector<Hit> sorted() && {
    std::sort(hits_.begin(), hits_.end(), hit_before);
    return std::move(hits_);
  }

 private:
  std::size_t cap_;
  std::vector<Hit> hits_;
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
