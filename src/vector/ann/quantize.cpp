// Compiled with -ffp-contract=off: the only fused operations are the ones
// written below.
#include "vector/ann/quantize.hpp"

#include <fmt/format.h>
// GCC 12 reports the "undefined" source operands inside the AVX-512
// intrinsics (the broadcasts and conversions of the paired-row kernel) as
// maybe-uninitialized once they are inlined here (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/panic.hpp"
#include "common/simd_transpose.hpp"
#include "vector/ann/float_text.hpp"

namespace viduvurar::zoziz {
namespace {

bool on_byte_grid(std::span<const float> data) noexcept {
  for (float x : data)
    if (!(x >= 0.0f && x <= 255.0f && x == std::round(x))) return false;
  return true;
}

// fma(c, scale, min) without a library call on processors without FMA.
inline float reconstruct(std::uint8_t c, float scale, float min) noexcept {
  return std::fma(static_cast<float>(c), scale, min);
}

float plain_l2(const float* q, const std::uint8_t* c, const float* scales, const float* mins, std::size_t d) noexcept {
  float total = -0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    const float diff = q[j] - reconstruct(c[j], scales[j], mins[j]);
    const float sq = diff * diff;
    total = total + sq;
  }
  return total;
}

// The lanes of a block sum added in order, then the coordinates past the
// last whole block of eight, each as total + diff * diff.
__attribute__((target("avx2,fma"))) inline float finish_tail(float total, const float* q, const std::uint8_t* c,
                                                             const float* scales, const float* mins, std::size_t m,
                                                             std::size_t d) noexcept {
  for (std::size_t j = m; j < d; ++j) {
    const float diff = q[j] - _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(static_cast<float>(c[j])), _mm_set_ss(scales[j]),
                                                          _mm_set_ss(mins[j])));
    const float sq = diff * diff;
    total = total + sq;
  }
  return total;
}

__attribute__((target("avx2,fma"))) inline float finish_lanes(const float* l, const float* q, const std::uint8_t* c,
                                                              const float* scales, const float* mins, std::size_t m,
                                                              std::size_t d) noexcept {
  return finish_tail(((((((l[0] + l[1]) + l[2]) + l[3]) + l[4]) + l[5]) + l[6]) + l[7], q, c, scales, mins, m, d);
}

// The lane sums of eight rows at once, row r's eight lanes in rows[r]:
// the rows are transposed so that each addition below adds lane i of all
// eight, in finish_lanes's order (the same bits, seven additions for eight
// rows instead of seven per row).
__attribute__((target("avx2,fma"))) inline __m256 lane_sums_x8(const __m256* rows) noexcept {
  __m256 lane[8];
  transpose_8x8(rows, lane);
  __m256 total = _mm256_add_ps(lane[0], lane[1]);
  for (std::size_t j = 2; j < 8; ++j) total = _mm256_add_ps(total, lane[j]);
  return total;
}

__attribute__((target("avx2,fma"))) inline float wide_finish(__m256 acc, const float* q, const std::uint8_t* c,
                                                             const float* scales, const float* mins, std::size_t m,
                                                             std::size_t d) noexcept {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return finish_lanes(l, q, c, scales, mins, m, d);
}

__attribute__((target("avx2,fma"))) inline __m256 wide_block(__m256 q, const std::uint8_t* c, __m256 scale,
                                                             __m256 min, __m256 acc) noexcept {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
  const __m256 cf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  const __m256 diff = _mm256_sub_ps(q, _mm256_fmadd_ps(cf, scale, min));
  return _mm256_fmadd_ps(diff, diff, acc);
}

// The distances of eight rows from their eight-lane block sums (row r's
// lanes in rows[r]): the lane sums by one transposition, then each row's
// coordinates past the last whole block; finish_lanes's bits for every row.
__attribute__((target("avx2,fma"))) inline void finish_eight(const __m256* rows, const float* q,
                                                             const std::uint8_t* const* c, const float* scales,
                                                             const float* mins, std::size_t m, std::size_t d,
                                                             float* out) noexcept {
  const __m256 sums = lane_sums_x8(rows);
  if (m == d) {
    _mm256_storeu_ps(out, sums);
    return;
  }
  alignas(32) float total[8];
  _mm256_store_ps(total, sums);
  for (std::size_t r = 0; r < 8; ++r) out[r] = finish_tail(total[r], q, c[r], scales, mins, m, d);
}

__attribute__((target("avx2,fma"))) float wide_l2(const float* q, const std::uint8_t* c, const float* scales,
                                                  const float* mins, std::size_t d) noexcept {
  const std::size_t m = d & ~std::size_t{7};
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t j = 0; j < m; j += 8)
    acc = wide_block(_mm256_loadu_ps(q + j), c + j, _mm256_loadu_ps(scales + j), _mm256_loadu_ps(mins + j), acc);
  return wide_finish(acc, q, c, scales, mins, m, d);
}

// wide_l2 of four code rows side by side: each row keeps its own
// accumulator and sees exactly wide_l2's operations (the same bits); the
// four chains of fused multiply-adds only overlap in time.
__attribute__((target("avx2,fma"))) void wide_l2_x4(const float* q, const std::uint8_t* const* c, const float* scales,
                                                    const float* mins, std::size_t d, float* out) noexcept {
  const std::size_t m = d & ~std::size_t{7};
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  for (std::size_t j = 0; j < m; j += 8) {
    const __m256 qj = _mm256_loadu_ps(q + j), scale = _mm256_loadu_ps(scales + j), min = _mm256_loadu_ps(mins + j);
    a0 = wide_block(qj, c[0] + j, scale, min, a0);
    a1 = wide_block(qj, c[1] + j, scale, min, a1);
    a2 = wide_block(qj, c[2] + j, scale, min, a2);
    a3 = wide_block(qj, c[3] + j, scale, min, a3);
  }
  out[0] = wide_finish(a0, q, c[0], scales, mins, m, d);
  out[1] = wide_finish(a1, q, c[1], scales, mins, m, d);
  out[2] = wide_finish(a2, q, c[2], scales, mins, m, d);
  out[3] = wide_finish(a3, q, c[3], scales, mins, m, d);
}

// wide_l2 of eight code rows side by side, an accumulator each (the same
// bits as wide_l2), their lane sums added by one transposition.
__attribute__((target("avx2,fma"))) void wide_l2_x8(const float* q, const std::uint8_t* const* c, const float* scales,
                                                    const float* mins, std::size_t d, float* out) noexcept {
  const std::size_t m = d & ~std::size_t{7};
  // The accumulators start at zero in registers (an array zeroed as a whole
  // is cleared in memory first, a slow string store per call).
  const __m256 zero = _mm256_setzero_ps();
  __m256 acc[8] = {zero, zero, zero, zero, zero, zero, zero, zero};
  for (std::size_t j = 0; j < m; j += 8) {
    const __m256 qj = _mm256_loadu_ps(q + j), scale = _mm256_loadu_ps(scales + j), min = _mm256_loadu_ps(mins + j);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < 8; ++r) acc[r] = wide_block(qj, c[r] + j, scale, min, acc[r]);
  }
  finish_eight(acc, q, c, scales, mins, m, d, out);
}

// wide_l2 of 2P code rows, two to a 512-bit register: rows 2p and 2p + 1
// share accumulator p, row 2p in its low eight lanes, row 2p + 1 in its high
// eight, and each lane sees exactly wide_block's operations for its row (the
// same bits). Half the instructions of the 256-bit form per row.
template <std::size_t P>
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void wide_l2_pairs(const float* q, const std::uint8_t* const* c,
                                                                          const float* scales, const float* mins,
                                                                          std::size_t d, float* out) noexcept {
  const std::size_t m = d & ~std::size_t{7};
  __m512 acc[P];
  for (std::size_t p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
  for (std::size_t j = 0; j < m; j += 8) {
    const __m512 qj = _mm512_broadcast_f32x8(_mm256_loadu_ps(q + j));
    const __m512 scale = _mm512_broadcast_f32x8(_mm256_loadu_ps(scales + j));
    const __m512 min = _mm512_broadcast_f32x8(_mm256_loadu_ps(mins + j));
    for (std::size_t p = 0; p < P; ++p) {
      const __m128i bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c[2 * p] + j)),
                                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c[2 * p + 1] + j)));
      const __m512 cf = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
      const __m512 diff = _mm512_sub_ps(qj, _mm512_fmadd_ps(cf, scale, min));
      acc[p] = _mm512_fmadd_ps(diff, diff, acc[p]);
    }
  }
  if constexpr (P == 4) {
    __m256 rows[8];
    for (std::size_t p = 0; p < P; ++p) {
      rows[2 * p] = _mm512_extractf32x8_ps(acc[p], 0);
      rows[2 * p + 1] = _mm512_extractf32x8_ps(acc[p], 1);
    }
    finish_eight(rows, q, c, scales, mins, m, d, out);
  } else {
    for (std::size_t p = 0; p < P; ++p) {
      alignas(64) float l[16];
      _mm512_store_ps(l, acc[p]);
      out[2 * p] = finish_lanes(l, q, c[2 * p], scales, mins, m, d);
      out[2 * p + 1] = finish_lanes(l + 8, q, c[2 * p + 1], scales, mins, m, d);
    }
  }
}

// The rows of `points` handed to a kernel eight at a time (`eight(rows,
// out)`), then the last one to seven to `tail(rows, left, last)` with the
// last row repeated to fill eight; `tail` writes `last` for the first `left`.
// The rows of the next group are requested while a group is measured (the
// caller requests the first group): a core keeps only a score or so of
// cache misses in flight and drops the requests beyond them, so asking for
// every row at once loses most of the requests.
template <class Eight, class Tail>
inline void each_in_eights(const std::uint8_t* codes, const std::uint32_t* points, std::size_t count,
                           std::size_t d, float* out, Eight&& eight, Tail&& tail) noexcept {
  const std::uint8_t* rows[8];
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (std::size_t r = 0; r < 8; ++r) rows[r] = codes + std::size_t{points[i + r]} * d;
    for (std::size_t r = i + 8; r < std::min(count, i + 16); ++r) {
      const std::uint8_t* row = codes + std::size_t{points[r]} * d;
      for (std::size_t at = 0; at < d; at += 64) __builtin_prefetch(row + at);
    }
    eight(rows, out + i);
  }
  const std::size_t left = count - i;
  if (left == 0) return;
  for (std::size_t r = 0; r < 8; ++r) rows[r] = codes + std::size_t{points[i + std::min(r, left - 1)]} * d;
  float last[8];
  tail(rows, left, last);
  std::copy(last, last + left, out + i);
}

// reconstructed_l2_each with 512-bit registers: eight rows at a time, then
// the last one to seven as pairs (an odd last row measured twice).
void wide_l2_each_avx512(const float* q, const std::uint8_t* codes, const std::uint32_t* points, std::size_t count,
                         const float* scales, const float* mins, std::size_t d, float* out) noexcept {
  each_in_eights(
      codes, points, count, d, out,
      [&](const std::uint8_t* const* rows, float* at) { wide_l2_pairs<4>(q, rows, scales, mins, d, at); },
      [&](const std::uint8_t* const* rows, std::size_t left, float* last) {
        switch ((left + 1) / 2) {
          case 1: wide_l2_pairs<1>(q, rows, scales, mins, d, last); break;
          case 2: wide_l2_pairs<2>(q, rows, scales, mins, d, last); break;
          case 3: wide_l2_pairs<3>(q, rows, scales, mins, d, last); break;
          default: wide_l2_pairs<4>(q, rows, scales, mins, d, last); break;
        }
      });
}

// reconstructed_l2_each with 256-bit registers: eight rows at a time, then
// the last one to seven as four or eight rows (the last row repeated).
__attribute__((target("avx2,fma"))) void wide_l2_each_avx2(const float* q, const std::uint8_t* codes,
                                                           const std::uint32_t* points, std::size_t count,
                                                           const float* scales, const float* mins, std::size_t d,
                                                           float* out) noexcept {
  each_in_eights(
      codes, points, count, d, out,
      [&](const std::uint8_t* const* rows, float* at) { wide_l2_x8(q, rows, scales, mins, d, at); },
      [&](const std::uint8_t* const* rows, std::size_t left, float* last) {
        if (left == 1) {
          last[0] = wide_l2(q, rows[0], scales, mins, d);
        } else if (left <= 4) {
          wide_l2_x4(q, rows, scales, mins, d, last);
        } else {
          wide_l2_x8(q, rows, scales, mins, d, last);
        }
      });
}

}  // namespace

Sq8Quantizer Sq8Quantizer::train(const PointStore& points) {
  const std::size_t d = points.dimension(), n = points.len();
  Sq8Quantizer out;
  out.dimension_ = d;
  out.mins_.assign(d, 0.0f);
  out.scales_.assign(d, 1.0f);
  out.codes_.resize(n * d);
  const std::span<const float> data = points.data();
  if (n == 0 || on_byte_grid(data)) {
    for (std::size_t i = 0; i < data.size(); ++i) out.codes_[i] = static_cast<std::uint8_t>(data[i]);
    return out;
  }
  std::vector<float> lo(d), hi(d);
  if (n < 200) {
    for (std::size_t j = 0; j < d; ++j) lo[j] = hi[j] = data[j];
    for (std::size_t p = 1; p < n; ++p)
      for (std::size_t j = 0; j < d; ++j) {
        lo[j] = std::min(lo[j], data[p * d + j]);
        hi[j] = std::max(hi[j], data[p * d + j]);
      }
  } else {
    const std::size_t s = std::min<std::size_t>(n, 10000);
    const std::size_t a = s / 200;
    const std::size_t b = std::min(s - 1, std::max(s - a - 1, a + 1));
    std::vector<std::size_t> rows(s);
    for (std::size_t k = 0; k < s; ++k)
      rows[k] = std::min(n - 1, static_cast<std::size_t>((static_cast<unsigned __int128>(k) * n) / s));
    std::vector<std::uint32_t> sample(s);
    for (std::size_t j = 0; j < d; ++j) {
      for (std::size_t k = 0; k < s; ++k) sample[k] = order_key(data[rows[k] * d + j]);
      std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(a), sample.end());
      lo[j] = from_order_key(sample[a]);
      std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(b), sample.end());
      hi[j] = from_order_key(sample[b]);
    }
  }
  for (std::size_t j = 0; j < d; ++j) {
    const double diff = static_cast<double>(hi[j]) - static_cast<double>(lo[j]);
    float step = diff > 0.0 ? static_cast<float>(diff / 255.0) : 1.0f;
    // A range too narrow for any positive float step (two neighbouring
    // subnormals) would make every code a division by zero.
    if (!(step > 0.0f)) step = 1.0f;
    out.scales_[j] = step;
    out.mins_[j] = lo[j];
  }
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t j = 0; j < d; ++j) {
      const double u = std::round((static_cast<double>(data[p * d + j]) - static_cast<double>(out.mins_[j])) /
                                  static_cast<double>(out.scales_[j]));
      out.codes_[p * d + j] = static_cast<std::uint8_t>(std::clamp(u, 0.0, 255.0));
    }
  return out;
}

Result<Sq8Quantizer, ZozizError> Sq8Quantizer::empty(std::size_t dimension) {
  WipedVec<float> mins(dimension, 0.0f), scales(dimension, 1.0f);
  return from_parts({}, std::move(mins), std::move(scales), dimension);
}

Result<Sq8Quantizer, ZozizError> Sq8Quantizer::from_parts(WipedVec<std::uint8_t> codes, WipedVec<float> mins,
                                                          WipedVec<float> scales, std::size_t d) {
  if (d == 0) return Err{ZozizError::invalid_format("SQ8 dimension must be greater than zero")};
  if (mins.size() != d || scales.size() != d)
    return Err{ZozizError::invalid_format(fmt::format("SQ8 mins/scales lengths ({}/{}) must equal dimension {}",
                                                      mins.size(), scales.size(), d))};
  if (codes.size() % d != 0)
    return Err{ZozizError::invalid_format(
        fmt::format("SQ8 code length {} must be divisible by dimension {}", codes.size(), d))};
  if (codes.size() / d >= (std::size_t{1} << 32))
    return Err{ZozizError::overflow("SQ8 point count exceeds the u32 identifier space")};
  for (std::size_t j = 0; j < d; ++j)
    if (!std::isfinite(mins[j]))
      return Err{ZozizError::invalid_format(fmt::format("SQ8 minimum for dimension {} is not finite", j))};
  for (std::size_t j = 0; j < d; ++j)
    if (!std::isfinite(scales[j]) || !(scales[j] > 0.0f))
      return Err{ZozizError::invalid_format(
          fmt::format("SQ8 scale for dimension {} must be finite and positive, got {}", j, float_text(scales[j])))};
  const double limit = magnitude_limit(d);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t j = i % d;
    const double r = static_cast<double>(scales[j]) * codes[i] + static_cast<double>(mins[j]);
    const float single = reconstruct(codes[i], scales[j], mins[j]);
    if (!std::isfinite(r) || std::fabs(r) > limit || !std::isfinite(single) ||
        std::fabs(static_cast<double>(single)) > limit)
      return Err{ZozizError::invalid_format(
          fmt::format("SQ8 reconstructed value at flat index {} must remain finite with absolute magnitude at most {} "
                      "for dimension {}, got {}",
                      i, double_text(limit), d, double_text(r)))};
  }
  Sq8Quantizer out;
  out.codes_ = std::move(codes);
  out.mins_ = std::move(mins);
  out.scales_ = std::move(scales);
  out.dimension_ = d;
  return out;
}

float Sq8Quantizer::reconstructed_l2(std::span<const float> query, std::size_t p) const noexcept {
  VIDU_ASSERT(query.size() == dimension_, "query length must equal the SQ8 dimension");
  const std::uint8_t* c = codes_.data() + p * dimension_;
  return cpu_has_avx2_fma() ? wide_l2(query.data(), c, scales_.data(), mins_.data(), dimension_)
                            : plain_l2(query.data(), c, scales_.data(), mins_.data(), dimension_);
}

void Sq8Quantizer::reconstructed_l2_each(std::span<const float> query, const std::uint32_t* points, std::size_t count,
                                         float* out) const noexcept {
  VIDU_ASSERT(query.size() == dimension_, "query length must equal the SQ8 dimension");
  const std::size_t d = dimension_;
  if (cpu_has_avx512_dq()) {
    wide_l2_each_avx512(query.data(), codes_.data(), points, count, scales_.data(), mins_.data(), d, out);
    return;
  }
  if (cpu_has_avx2_fma()) {
    wide_l2_each_avx2(query.data(), codes_.data(), points, count, scales_.data(), mins_.data(), d, out);
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
    out[i] = plain_l2(query.data(), codes_.data() + std::size_t{points[i]} * d, scales_.data(), mins_.data(), d);
}

float Sq8Quantizer::code_distance(std::size_t p, std::size_t q) const noexcept {
  const std::uint8_t* a = codes_.data() + p * dimension_;
  const std::uint8_t* b = codes_.data() + q * dimension_;
  double sum = 0.0;
  for (std::size_t j = 0; j < dimension_; ++j) {
    const double t = static_cast<double>(scales_[j]) * (static_cast<double>(a[j]) - static_cast<double>(b[j]));
    sum = sum + t * t;
  }
  return static_cast<float>(sum);
}

std::uint32_t sq8_rank_key(DistanceMetric metric, const PointStore& points, const Sq8Quantizer& sq8,
                           std::span<const float> query, std::size_t p) noexcept {
  if (metric == DistanceMetric::Inner) return order_key(distance_inner_product(points.vector(p), query));
  return order_key(sq8.reconstructed_l2(query, p));
}

void sq8_rank_keys(DistanceMetric metric, const PointStore& points, const Sq8Quantizer& sq8,
                   std::span<const float> query, std::span<const std::uint32_t> ids, std::uint32_t* keys) noexcept {
  if (metric == DistanceMetric::Inner) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      keys[i] = order_key(distance_inner_product(points.vector(ids[i]), query));
    return;
  }
  constexpr std::size_t kChunk = 64;
  float d[kChunk];
  for (std::size_t at = 0; at < ids.size(); at += kChunk) {
    const std::size_t count = std::min(kChunk, ids.size() - at);
    sq8.reconstructed_l2_each(query, ids.data() + at, count, d);
    for (std::size_t i = 0; i < count; ++i) keys[at + i] = order_key(d[i]);
  }
}

}  // namespace viduvurar::zoziz
