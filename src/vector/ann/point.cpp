/*
 * Builds the checked point set an index reads and, for the cosine metric, the norms cached beside
 * it. PointStore::create runs its checks before any buffer is moved into a store, so a failed
 * check yields an error and no half-filled object. CosineNorms::create works from a finished
 * store. Bad input comes back as an Err value, while the accessors test their indexes with
 * VIDU_ASSERT.
 */
#include "vector/ann/point.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/panic.hpp"
#include "vector/ann/float_text.hpp"

namespace viduvurar::zoziz {

double magnitude_limit(std::size_t dimension) noexcept {
  // Two coordinates within the limit L differ by at most 2L, so d squared differences sum to at
  // most 4dL^2, which is half of FLT_MAX and leaves room for rounding. For d = 2 the limit is
  // about 4.6e18. A zero dimension would divide by zero, so callers reject it first.
  return std::sqrt(3.4028234663852886e38 / (8.0 * static_cast<double>(dimension)));
}

Result<void, ZozizError> validate_finite_values(std::string_view label, std::span<const float> values,
                                                std::size_t dimension) {
  if (dimension == 0) return Err{ZozizError::invalid_input(fmt::format("{} dimension must be greater than zero", label))};
  const double limit = magnitude_limit(dimension);
  // NaN fails the comparison, an infinity exceeds every limit.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float x = values[i];
    if (std::fabs(static_cast<double>(x)) <= limit) continue;
    return Err{ZozizError::invalid_input(
        fmt::format("{} value at flat index {} must be finite with absolute magnitude at most {} for dimension {}, got {}",
                    label, i, double_text(limit), dimension, float_text(x)))};
  }
  return {};
}

Result<PointStore, ZozizError> PointStore::create(WipedVec<float> data, std::size_t dimension,
                                                  AttributeColumns attributes) {
  if (dimension == 0) return Err{ZozizError::invalid_input("vector dimension must be greater than zero")};
  // The zero check has to come first, since a remainder by zero is undefined. Empty data passes
  // and gives a store of zero points.
  if (data.size() % dimension != 0)
    return Err{ZozizError::invalid_input(
        fmt::format("vector data length {} must be divisible by dimension {}", data.size(), dimension))};
  const std::size_t n = data.size() / dimension;
  if (n >= (std::size_t{1} << 32)) return Err{ZozizError::overflow("point count exceeds the u32 identifier space")};
  VIDU_TRY(validate_finite_values("vector", data, dimension));
  for (std::size_t i = 0; i < attributes.size(); ++i)
    if (attributes[i].size() != n)
      return Err{ZozizError::invalid_input(
          fmt::format("attribute column {} length {} must equal point count {}", i, attributes[i].size(), n))};
  PointStore s;
  s.data_ = std::move(data);
  s.attributes_ = std::move(attributes);
  s.dimension_ = dimension;
  s.len_ = n;
  return s;
}

std::span<const std::uint32_t> PointStore::column(std::size_t a) const {
  VIDU_ASSERT(a < attributes_.size(), "attribute index out of range");
  return attributes_[a];
}

std::uint32_t PointStore::attribute(std::size_t point, std::size_t a) const {
  VIDU_ASSERT(a < attributes_.size() && point < len_, "point or attribute index out of range");
  return attributes_[a][point];
}

std::size_t PointStore::distinct_value_count(std::size_t a) const {
  VIDU_ASSERT(a < attributes_.size(), "attribute index out of range");
  // Sorts a copy, because a code's position in the column is its point id. Codes 5, 2, 5, 9 sort
  // to 2, 5, 5, 9 and count as three.
  std::vector<std::uint32_t> codes(attributes_[a]);
  std::sort(codes.begin(), codes.end());
  return static_cast<std::size_t>(std::unique(codes.begin(), codes.end()) - codes.begin());
}

Result<CosineNorms, ZozizError> CosineNorms::create(const PointStore& points, DistanceMetric metric) {
  CosineNorms out;
  if (metric != DistanceMetric::Cosine) return out;
  const std::size_t n = points.len();
  if (auto r = try_reserve(out.norms_, n); !r.ok())
    return Err{ZozizError::overflow(
        fmt::format("cannot allocate exact cosine norm cache for {} points: {}", n, alloc_failure_text(r.error())))};
  for (std::size_t p = 0; p < n; ++p) {
    const std::span<const float> v = points.vector(p);
    const double s = dot_f64_accumulate(v, v);
    // An all-zero vector passes with s = 0. A vector of length 1.001 has s of about 1.002 and is
    // refused.
    if (s != 0.0 && std::fabs(s - 1.0) > 1e-4)
      return Err{ZozizError::invalid_format(
          fmt::format("cosine point {} must be zero or unit-normalized, got squared norm {}", p, double_text(s)))};
    out.norms_.push_back(std::sqrt(s));
  }
  return out;
}

}  // namespace viduvurar::zoziz
