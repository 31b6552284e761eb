// The three distance metrics of the index over float32 vectors; a smaller
// distance means a closer point for every metric.
//
//   L2 (0)            squared Euclidean distance, single precision
//   InnerProduct (1)  the negated dot product, summed in double from -0.0
//   Cosine (2)        1 - cos(a, b) clamped to [0, 2], from double-precision dots
//
// These are names over the engine's kernels (common/vector_math.hpp), which
// the Python vector functions use too; only the cosine distance with known
// norms is computed here. Two views of unequal length are a broken caller
// invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/vector_math.hpp"

namespace viduvurar::zoziz {

// One byte: 0 L2, 1 InnerProduct, 2 Cosine (the engine's Metric).
using DistanceMetric = Metric;

inline float distance_l2_squared(std::span<const float> a, std::span<const float> b) noexcept {
  return l2_squared(a, b);
}
inline float distance_inner_product(std::span<const float> a, std::span<const float> b) noexcept {
  return -inner_product(a, b);
}
inline float distance_cosine(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_distance(a, b);
}
// Four double lanes combined as (lane1 + lane3) + (lane0 + lane2), then the
// tail: the same bits on every processor.
inline double dot_f64_accumulate(std::span<const float> a, std::span<const float> b) noexcept {
  return dot_product(a, b);
}
inline float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) noexcept {
  return metric_distance(metric, a, b);
}

// The cosine distance of a query and a stored point whose norms are known:
// 1 - clamp(dot / (point_norm * query_norm), -1, 1) rounded to float; 1 when
// the product of the norms is zero.
float distance_cosine_with_norms(std::span<const float> query, double query_norm, std::span<const float> point,
                                 double point_norm) noexcept;
// That distance from the dot product: every step rounds monotonically, so a
// lower bound on the dot gives an upper bound on the distance and the reverse.
float cosine_of_dot(double dot, double query_norm, double point_norm) noexcept;
// distance_cosine_with_norms(query, query_norm, points[i], point_norms[i])
// into out[i] for `count` points of query.size() floats: the same bits as one
// call per point, the dot products four at a time.
void distance_cosine_with_norms_each(std::span<const float> query, double query_norm, const float* const* points,
                                     const double* point_norms, std::size_t count, float* out) noexcept;
// The same over points widened to double (common/vector_math.hpp `widen`):
// the same bits, for points that meet many queries.
void distance_cosine_with_norms_each_widened(std::span<const float> query, double query_norm,
                                             const double* const* points, const double* point_norms,
                                             std::size_t count, float* out) noexcept;

// Scales every row of `dimension` values to unit Euclidean length in place;
// an all-zero row stays as it is.
void normalize_rows(std::span<float> data, std::size_t dimension);

// The order key of a float: an unsigned number that sorts like the value in
// IEEE 754 total order (sign clear: the bits with the sign set; sign set:
// every bit inverted).
inline std::uint32_t order_key(float f) noexcept {
  const std::uint32_t b = __builtin_bit_cast(std::uint32_t, f);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
inline float from_order_key(std::uint32_t k) noexcept {
  return __builtin_bit_cast(float, (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

}  // namespace viduvurar::zoziz
