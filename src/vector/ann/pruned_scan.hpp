// The exact cosine scan, pruned by the SQ8 codes: the hits of exact_scan
// (search.hpp), the same bits, reading the vectors of few points only.
//
// Sq8ScanBounds holds, per stored point p, a slack w_p (a float rounded
// up): for every query q, |dot_f(q, y_p) - dot(q, x_p)| <= |q| w_p + the
// underflow term, where x_p is the stored vector, y_p its SQ8
// reconstruction (fma(c, scale, min) per component), dot the
// double-precision dot product the exact distance is computed from and
// dot_f the single-precision estimate of any summation order. It is the
// sum of |x_p - y_p| (Cauchy-Schwarz) and the two dot products' rounding
// bounds (dot_estimate_error_bound), each taken upward.
//
// exact_scan_pruned first estimates every point of the cells from its codes
// and turns each estimate into a distance interval through cosine_of_dot
// (monotone, so the interval holds the exact distance); the k smallest upper
// ends give a ceiling T, and only points whose lower end is at most T can
// be among the best k (any other is strictly farther than k points), so
// only they are measured exactly, in id order, into exact_scan's keep-best
// rule. The answer is exact_scan's whenever the bounds belong to the index.
// Empty bounds (no trained codes, a metric other than cosine) and the
// shapes exact_scan does not bound (k not well below the matching points)
// take exact_scan itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector/ann/alloc.hpp"
#include "vector/ann/index.hpp"
#include "vector/ann/search.hpp"

namespace viduvurar::zoziz {

struct Sq8ScanBounds {
  WipedVec<float> slack;  // per point; empty: no pruning
  bool empty() const noexcept { return slack.empty(); }
};

// The bounds of `index`'s points: empty unless the metric is cosine and
// every point has a code.
Sq8ScanBounds sq8_scan_bounds(const ZozizIndex& index);

std::vector<Hit> exact_scan_pruned(const ZozizIndex& index, const Sq8ScanBounds& bounds, std::span<const float> query,
                                   std::span<const std::uint64_t> cells, std::uint64_t k);

}  // namespace viduvurar::zoziz
