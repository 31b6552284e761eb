// Compiled with -ffp-contract=off: every product and sum rounds as written.
#include "vector/ann/distance.hpp"

#include <algorithm>
#include <cmath>

#include "common/panic.hpp"

namespace viduvurar::zoziz {

// The norm product is tested before the division, so a zero vector comes out at 1, like an
// orthogonal one, instead of as NaN from 0 / 0. Rounding can push the quotient slightly past 1 in
// size; the clamp then keeps the result within [0, 2]. Only the last step narrows to float: a dot
// of 3 with norms 2 and 3 gives a cosine of 0.5, hence a distance of 0.5.
float cosine_of_dot(double d, double query_norm, double point_norm) noexcept {
  const double den = point_norm * query_norm;
  if (den == 0.0) return 1.0f;
  const double c = std::min(std::max(d / den, -1.0), 1.0);
  return static_cast<float>(1.0 - c);
}

float distance_cosine_with_norms(std::span<const float> query, double query_norm, std::span<const float> point,
                                 double point_norm) noexcept {
  VIDU_ASSERT(query.size() == point.size(), "cosine vectors must have equal lengths");
  return cosine_of_dot(dot_product(query, point), query_norm, point_norm);
}

namespace {

// The many-point cosine form over float rows or rows widened to double.
template <class Row, class Dots>
void cosine_with_norms_each(std::span<const float> query, double query_norm, const Row* const* points,
                            const double* point_norms, std::size_t count, float* out, Dots dots_of) noexcept {
  // The dots pass through a fixed stack buffer, so a large count needs no allocation: 150 points
  // are taken as 64, 64 and 22. A count of 0 leaves the output untouched.
  constexpr std::size_t kChunk = 64;
  double dots[kChunk];
  for (std::size_t at = 0; at < count; at += kChunk) {
    const std::size_t n = std::min(kChunk, count - at);
    dots_of(query, points + at, n, dots);
    for (std::size_t i = 0; i < n; ++i) out[at + i] = cosine_of_dot(dots[i], query_norm, point_norms[at + i]);
  }
}

}  // namespace

void distance_cosine_with_norms_each(std::span<const float> query, double query_norm, const float* const* points,
                                     const double* point_norms, std::size_t count, float* out) noexcept {
  cosine_with_norms_each(query, query_norm, points, point_norms, count, out, dot_product_each);
}

void distance_cosine_with_norms_each_widened(std::span<const float> query, double query_norm,
                                             const double* const* points, const double* point_norms,
                                             std::size_t count, float* out) noexcept {
  cosine_with_norms_each(query, query_norm, points, point_norms, count, out, dot_product_each_widened);
}

void normalize_rows(std::span<float> data, std::size_t dimension) {
  // Must come before the next check, whose remainder would otherwise divide by zero. Empty data
  // passes both and is left alone; 6 values of dimension 3 are scaled as rows starting at 0 and 3.
  VIDU_ASSERT(dimension > 0, "normalization dimension must be greater than zero");
  VIDU_ASSERT(data.size() % dimension == 0, "normalized data length must be divisible by the dimension");
  for (std::size_t at = 0; at < data.size(); at += dimension) normalize(data.subspan(at, dimension));
}

}  // namespace viduvurar::zoziz
