// Compiled with -ffp-contract=off: every product and sum rounds as written.
#include "vector/ann/distance.hpp"

#include <algorithm>
#include <cmath>

#include "common/panic.hpp"

namespace viduvurar::zoziz {

float distance_cosine_with_norms(std::span<const float> query, double query_norm, std::span<const float> point,
                                 double point_norm) noexcept {
  VIDU_ASSERT(query.size() == point.size(), "cosine vectors must have equal lengths");
  const double d = dot_product(query, point);
  const double den = point_norm * query_norm;
  if (den == 0.0) return 1.0f;
  const double c = std::min(std::max(d / den, -1.0), 1.0);
  return static_cast<float>(1.0 - c);
}

void normalize_rows(std::span<float> data, std::size_t dimension) {
  VIDU_ASSERT(dimension > 0, "normalization dimension must be greater than zero");
  VIDU_ASSERT(data.size() % dimension == 0, "normalized data length must be divisible by the dimension");
  for (std::size_t at = 0; at < data.size(); at += dimension) normalize(data.subspan(at, dimension));
}

}  // namespace viduvurar::zoziz
