// Sq8Quantizer: one byte per coordinate of every stored point, with a
// per-dimension minimum and step, for cheap distance estimates.
//
//   codes   n * d bytes, point-major: code (p, j) at p * d + j
//   mins    d floats: the value code 0 stands for in dimension j
//   scales  d floats: the step between codes, finite and > 0
//
// Code c of dimension j stands for fma(c, scales[j], mins[j]) (one rounding).
// Every reconstruction of a valid quantizer is finite with magnitude at most
// magnitude_limit(d). Training is a function of the stored vectors alone, so
// training the same points twice gives the same bytes. Buffers are wiped
// when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/ann/distance.hpp"
#include "vector/ann/error.hpp"
#include "vector/ann/point.hpp"

namespace viduvurar::zoziz {

class Sq8Quantizer {
 public:
  Sq8Quantizer() = default;
  // Exact codes when every value is a whole number 0..255 (or there are no
  // points); otherwise per-dimension ranges: min/max below 200 points, the
  // 0.5% and 99.5% quantiles of at most 10000 evenly strided points above.
  static Sq8Quantizer train(const PointStore& points);
  // No codes, mins 0, scales 1.
  static Result<Sq8Quantizer, ZozizError> empty(std::size_t dimension);
  // Decoded parts, checked in the documented order.
  static Result<Sq8Quantizer, ZozizError> from_parts(WipedVec<std::uint8_t> codes, WipedVec<float> mins,
                                                     WipedVec<float> scales, std::size_t dimension);

  std::size_t dimension() const noexcept { return dimension_; }
  std::size_t len() const noexcept { return dimension_ == 0 ? 0 : codes_.size() / dimension_; }
  std::span<const std::uint8_t> code(std::size_t p) const noexcept {
    return {codes_.data() + p * dimension_, dimension_};
  }
  std::span<const std::uint8_t> codes() const noexcept { return codes_; }
  std::span<const float> mins() const noexcept { return mins_; }
  std::span<const float> scales() const noexcept { return scales_; }

  // The squared L2 distance between `query` and the reconstruction of
  // point p (eight fused lanes with AVX2 and FMA, else one ordered sum).
  float reconstructed_l2(std::span<const float> query, std::size_t p) const noexcept;
  // reconstructed_l2 of points[i] into out[i], i < count: the same bits as
  // one call per point, eight points at a time.
  void reconstructed_l2_each(std::span<const float> query, const std::uint32_t* points, std::size_t count,
                             float* out) const noexcept;
  // The code distance of two stored points: the sum over dimensions of
  // (scales[j] * (code_p[j] - code_q[j]))^2 in double, rounded to float.
  float code_distance(std::size_t p, std::size_t q) const noexcept;

 private:
  WipedVec<std::uint8_t> codes_;
  WipedVec<float> mins_;
  WipedVec<float> scales_;
  std::size_t dimension_ = 0;
};

// The order key of the estimated distance from `query` to stored point p:
// the exact inner-product distance for InnerProduct (SQ8 unused), else the
// squared L2 distance to p's reconstruction.
std::uint32_t sq8_rank_key(DistanceMetric metric, const PointStore& points, const Sq8Quantizer& sq8,
                           std::span<const float> query, std::size_t p) noexcept;
// sq8_rank_key of every point of `ids` into keys[i] (the same keys).
void sq8_rank_keys(DistanceMetric metric, const PointStore& points, const Sq8Quantizer& sq8,
                   std::span<const float> query, std::span<const std::uint32_t> ids, std::uint32_t* keys) noexcept;

}  // namespace viduvurar::zoziz
