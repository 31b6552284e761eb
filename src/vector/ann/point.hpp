// PointStore: the validated points an index is built over.
//
//   data        all vectors point after point: point p at [p*d, (p+1)*d)
//   attributes  one column of u32 codes per filter attribute, n codes each
//   dimension   d >= 1
//   len         n = data.size() / d, below 2^32 (points are named by u32 ids)
//
// Invariants (checked by `create`, in this order): d > 0; the data length is
// a multiple of d; n < 2^32; every value finite with |x| <= magnitude_limit(d);
// every column holds exactly n codes. The store owns its buffers; the vector
// data is wiped when released (WipedVec), the columns are not.
//
// CosineNorms: the Euclidean norm (double) of every stored vector, kept for
// the cosine metric only (empty otherwise), wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/ann/distance.hpp"
#include "vector/ann/error.hpp"

namespace viduvurar::zoziz {

using AttributeColumns = std::vector<std::vector<std::uint32_t>>;

// sqrt(FLT_MAX / (8 d)) in double precision: the largest coordinate whose
// squared distances over d dimensions stay finite in float.
double magnitude_limit(std::size_t dimension) noexcept;

// Every value finite with |x| <= magnitude_limit(dimension); `label` names
// the values in the messages ("vector", "query", "binary-code vector").
Result<void, ZozizError> validate_finite_values(std::string_view label, std::span<const float> values,
                                                std::size_t dimension);

class PointStore {
 public:
  PointStore() = default;
  static Result<PointStore, ZozizError> create(WipedVec<float> data, std::size_t dimension,
                                               AttributeColumns attributes);

  std::size_t dimension() const noexcept { return dimension_; }
  std::size_t len() const noexcept { return len_; }
  std::span<const float> vector(std::size_t p) const noexcept {
    return {data_.data() + p * dimension_, dimension_};
  }
  std::span<const float> data() const noexcept { return data_; }
  std::size_t attribute_count() const noexcept { return attributes_.size(); }
  std::span<const std::uint32_t> column(std::size_t a) const;
  const AttributeColumns& columns() const noexcept { return attributes_; }
  std::uint32_t attribute(std::size_t point, std::size_t attribute) const;
  std::size_t distinct_value_count(std::size_t attribute) const;

  // Gives the buffers up (the store is left empty).
  WipedVec<float> take_data() noexcept { return std::move(data_); }
  AttributeColumns take_columns() noexcept { return std::move(attributes_); }

 private:
  WipedVec<float> data_;
  AttributeColumns attributes_;
  std::size_t dimension_ = 0;
  std::size_t len_ = 0;
};

class CosineNorms {
 public:
  CosineNorms() = default;
  // Empty for a metric other than Cosine; else the norm of every point, each
  // squared norm 0 or within 1e-4 of 1.
  static Result<CosineNorms, ZozizError> create(const PointStore& points, DistanceMetric metric);
  bool empty() const noexcept { return norms_.empty(); }
  std::size_t size() const noexcept { return norms_.size(); }
  double operator[](std::size_t p) const noexcept { return norms_[p]; }

 private:
  WipedVec<double> norms_;
};

}  // namespace viduvurar::zoziz
