/*
 * Answers a cosine top-k query exactly while taking exact distances just for points that a cheap
 * estimate cannot rule out. sq8_scan_bounds depends on the index alone, so one result can serve
 * many queries. exact_scan_pruned walks the cells twice: the first walk stores a lower key per
 * visited point and finds a cutoff, the second measures the survivors. Both walks must visit
 * points in the same order, because the lower keys are stored by visit position and not by id.
 */
#include "vector/ann/pruned_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/vector_math.hpp"
#include "vector/ann/distance.hpp"

namespace viduvurar::zoziz {

namespace {

// Upward rounding of a non-negative double to float.
float float_above(double v) noexcept {
  const float f = static_cast<float>(v);
  // The cast rounds to nearest and may land below v, which would make a slack too small and could
  // prune a true hit. For example 0.7 casts to about 0.69999999 and is raised to 0.70000005.
  return static_cast<double>(f) >= v ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// The single-precision dot products of the query and the reconstructions of
// Rows consecutive points: each component rebuilt as fma(code, scale, min),
// then multiplied in, eight lanes per point. Any summation order is covered
// by the slack.
template <std::size_t Rows>
__attribute__((target("avx2,fma"), always_inline)) inline void code_dots(const float* q, const float* scales,
                                                                         const float* mins, const std::uint8_t* codes,
                                                                         std::size_t d, float* out) noexcept {
  // Rounds d down to a multiple of eight: d = 20 gives m = 16, and the last four components go
  // through the scalar loop below.
  const std::size_t m = d & ~std::size_t{7};
  __m256 s[Rows];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) s[r] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < m; i += 8) {
    const __m256 qv = _mm256_loadu_ps(q + i);
    const __m256 sv = _mm256_loadu_ps(scales + i);
    const __m256 mv = _mm256_loadu_ps(mins + i);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
      // Loads exactly eight bytes, and i + 8 <= m <= d, so the read stays within row r.
      const __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + r * d + i));
      const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c8));
      s[r] = _mm256_fmadd_ps(qv, _mm256_fmadd_ps(c, sv, mv), s[r]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
    alignas(32) float l[8];
    _mm256_store_ps(l, s[r]);
    float t = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
    for (std::size_t i = m; i < d; ++i)
      t = std::fma(q[i], std::fma(static_cast<float>(codes[r * d + i]), scales[i], mins[i]), t);
    out[r] = t;
  }
}

// An always_inline function can be inlined only where its target features are enabled.
// estimate_each has no target attribute, so it reaches the kernel through this wrapper.
__attribute__((target("avx2,fma"))) void code_dots_x8(const float* q, const float* scales, const float* mins,
                                                      const std::uint8_t* codes, std::size_t d, float* out) noexcept {
  code_dots<8>(q, scales, mins, codes, d, out);
}

__attribute__((target("avx2,fma"))) void code_dots_x1(const float* q, const float* scales, const float* mins,
                                                      const std::uint8_t* codes, std::size_t d, float* out) noexcept {
  code_dots<1>(q, scales, mins, codes, d, out);
}

// The estimates of `count` consecutive points from `first`.
void estimate_each(const Sq8Quantizer& sq8, std::span<const float> query, std::uint32_t first, std::size_t count,
                   float* out) noexcept {
  const std::size_t d = query.size();
  const float* scales = sq8.scales().data();
  const float* mins = sq8.mins().data();
  // Code rows lie back to back, d bytes each, so this one pointer reaches all count rows; first +
  // count must not pass the number of coded points.
  const std::uint8_t* codes = sq8.code(first).data();
  std::size_t r = 0;
  if (cpu_has_avx2_fma()) {
    // A count of 19 runs as two groups of eight and three single rows.
    for (; r + 8 <= count; r += 8) code_dots_x8(query.data(), scales, mins, codes + r * d, d, out + r);
    for (; r < count; ++r) code_dots_x1(query.data(), scales, mins, codes + r * d, d, out + r);
    return;
  }
  // std::fma rounds once with or without hardware support, so each rebuilt component has the same
  // bits as in the vector kernels. Only the order of summation differs.
  for (; r < count; ++r) {
    float t = 0.0f;
    for (std::size_t i = 0; i < d; ++i)
      t = std::fma(query[i], std::fma(static_cast<float>(codes[r * d + i]), scales[i], mins[i]), t);
    out[r] = t;
  }
}

}  // namespace

namespace {

// The squared norms of x - y, y and x for one point (y_j = fma(c_j, s_j,
// m_j)), summed in double in any order: the relative 2^-40 the slack adds
// covers their rounding.
struct PointSquares {
  double residual = 0, code = 0, point = 0;
};

PointSquares point_squares_plain(const float* x, const std::uint8_t* c, const float* scales, const float* mins,
                                 std::size_t d) noexcept {
  PointSquares out;
  for (std::size_t j = 0; j < d; ++j) {
    // This is the same single-precision value the estimate multiplies in, so e holds the rounding
    // of the reconstruction as well as the quantization error.
    const float y = std::fma(static_cast<float>(c[j]), scales[j], mins[j]);
    const double e = static_cast<double>(x[j]) - static_cast<double>(y);
    out.residual += e * e;
    out.code += static_cast<double>(y) * y;
    out.point += static_cast<double>(x[j]) * x[j];
  }
  return out;
}

__attribute__((target("avx2,fma"))) PointSquares point_squares_avx2(const float* x, const std::uint8_t* c,
                                                                    const float* scales, const float* mins,
                                                                    std::size_t d) noexcept {
  const std::size_t m = d & ~std::size_t{7};
  __m256d rr = _mm256_setzero_pd(), yy = _mm256_setzero_pd(), xx = _mm256_setzero_pd();
  for (std::size_t j = 0; j < m; j += 8) {
    const __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j));
    const __m256 y = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c8)), _mm256_loadu_ps(scales + j),
                                     _mm256_loadu_ps(mins + j));
    const __m256 xv = _mm256_loadu_ps(x + j);
    // Eight floats widen to two registers of four doubles: half 0 takes components j to j + 3,
    // half 1 takes j + 4 to j + 7.
    for (int half = 0; half < 2; ++half) {
      const __m256d yd = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(y, 1) : _mm256_castps256_ps128(y));
      const __m256d xd = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(xv, 1) : _mm256_castps256_ps128(xv));
      const __m256d e = _mm256_sub_pd(xd, yd);
      rr = _mm256_fmadd_pd(e, e, rr);
      yy = _mm256_fmadd_pd(yd, yd, yy);
      xx = _mm256_fmadd_pd(xd, xd, xx);
    }
  }
  alignas(32) double l[3][4];
  _mm256_store_pd(l[0], rr);
  _mm256_store_pd(l[1], yy);
  _mm256_store_pd(l[2], xx);
  // The plain version sums the last d - m components, at most seven, and returns zeros when there
  // are none. The vector lanes are then added to its result.
  PointSquares out = point_squares_plain(x + m, c + m, scales + m, mins + m, d - m);
  out.residual += (l[0][0] + l[0][1]) + (l[0][2] + l[0][3]);
  out.code += (l[1][0] + l[1][1]) + (l[1][2] + l[1][3]);
  out.point += (l[2][0] + l[2][1]) + (l[2][2] + l[2][3]);
  return out;
}

}  // namespace

Sq8ScanBounds sq8_scan_bounds(const ZozizIndex& index) {
  Sq8ScanBounds out;
  const std::size_t n = index.len();
  const std::size_t d = index.store.dimension();
  // Codes, norms and slack are all indexed by point id, so a length that differs from n leaves the
  // bounds empty, and exact_scan_pruned then falls back to exact_scan.
  if (index.params.metric != DistanceMetric::Cosine || n == 0 || index.sq8.len() != n || index.norms.size() != n)
    return out;
  const float* scales = index.sq8.scales().data();
  const float* mins = index.sq8.mins().data();
  // The rounding bound's factor per unit of |q| |b|, without its underflow
  // term (added per query).
  const double relative = dot_estimate_error_bound(d, 1.0, 1.0) - dot_estimate_error_bound(d, 0.0, 0.0);
  const bool wide = cpu_has_avx2_fma();
  out.slack.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    const float* x = index.store.vector(p).data();
    const std::uint8_t* c = index.sq8.code(p).data();
    const PointSquares sq = wide ? point_squares_avx2(x, c, scales, mins, d) : point_squares_plain(x, c, scales, mins, d);
    // Each square root and sum is taken a relative 2^-40 up, far above
    // its rounding.
    const double up = 1.0 + 0x1p-40;
    const double residual = std::sqrt(sq.residual * up) * up;
    // One rounding bound grows with |q| |y| and the other with |q| |x|, hence the sum of both
    // norms. For x = (0.6, 0.8) rebuilt as y = (0.6, 0.79) the residual is 0.01 and the norms add
    // to about 1.992.
    const double norms = (std::sqrt(sq.code * up) + std::sqrt(sq.point * up)) * up;
    out.slack[p] = float_above((residual + relative * norms * up) * up);
  }
  return out;
}

std::vector<Hit> exact_scan_pruned(const ZozizIndex& index, const Sq8ScanBounds& bounds, std::span<const float> query,
                                   std::span<const std::uint64_t> cells, std::uint64_t k) {
  std::uint64_t matching = 0;
  for (std::uint64_t c : cells) matching += index.partition.cell(c).points.size();
  // The last two tests mean that k is below half of the matching points: of 100 matches, k = 49 is
  // pruned and k = 50 goes to exact_scan. Testing k < matching first keeps the unsigned difference
  // from wrapping.
  if (bounds.empty() || bounds.slack.size() != index.len() || index.params.metric != DistanceMetric::Cosine ||
      k == 0 || !(k < matching && k < matching - k))
    return exact_scan(index, query, cells, k);
  // Both passes hand this unraised norm to the distance functions, so the intervals and the exact
  // distances are scaled alike. Only the slack uses the raised q_up.
  const double qn = std::sqrt(dot_product(query, query));
  // |q| taken up; the underflow terms of the two rounding bounds.
  const double q_up = qn * (1.0 + 0x1p-30);
  const double floor_term = 2.0 * dot_estimate_error_bound(query.size(), 0.0, 0.0);
  const std::size_t cap = static_cast<std::size_t>(k);

  // Pass one: every point's interval; the k smallest upper ends, in a
  // max-heap of their order keys.
  std::vector<std::uint32_t> ceiling;
  ceiling.reserve(cap);
  std::vector<std::uint32_t> low_keys(static_cast<std::size_t>(matching));
  constexpr std::size_t kChunk = 256;
  float est[kChunk];
  std::size_t at = 0;
  for (std::uint64_t c : cells) {
    const std::vector<std::uint32_t>& pts = index.partition.cell(c).points;
    // Relies on the cell being a nonempty run of consecutive ascending ids. Only then does the
    // walk from front to back visit points.size() ids, the number that low_keys has room for.
    const std::uint32_t end = pts.back() + 1;
    for (std::uint32_t id = pts.front(); id != end;) {
      const std::size_t count = std::min<std::size_t>(kChunk, end - id);
      estimate_each(index.sq8, query, id, count, est);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t p = id + static_cast<std::uint32_t>(i);
        // The margin covers the rounding of the sum and difference below.
        const double e = est[i];
        const double slack =
            (q_up * static_cast<double>(bounds.slack[p]) + floor_term) * (1.0 + 0x1p-30) + std::fabs(e) * 0x1p-50;
        const double pn = index.norms[p];
        // A larger dot product means a smaller distance, so the ends swap: with e = 0.9 and slack
        // = 0.01, the upper key comes from 0.89 and the lower key from 0.91.
        const std::uint32_t high = order_key(cosine_of_dot(e - slack, qn, pn));
        low_keys[at++] = order_key(cosine_of_dot(e + slack, qn, pn));
        if (ceiling.size() < cap) {
          ceiling.push_back(high);
          std::push_heap(ceiling.begin(), ceiling.end());
        } else if (high < ceiling.front()) {
          std::pop_heap(ceiling.begin(), ceiling.end());
          ceiling.back() = high;
          std::push_heap(ceiling.begin(), ceiling.end());
        }
      }
      id += static_cast<std::uint32_t>(count);
    }
  }
  // More than k points were visited, so the heap is full and its front is the k-th smallest upper
  // end: at least k points are no farther than this.
  const std::uint32_t limit = ceiling.front();

  // Pass two: the points that may be among the best k, measured exactly in
  // id order under exact_scan's keep-best rule.
  BestHits best(cap);
  const float* rows[kChunk];
  double norms[kChunk];
  std::uint32_t ids[kChunk];
  float dist[kChunk];
  std::size_t queued = 0;
  const auto measure = [&] {
    distance_cosine_with_norms_each(query, qn, rows, norms, queued, dist);
    for (std::size_t i = 0; i < queued; ++i) best.offer(ids[i], dist[i]);
    queued = 0;
  };
  // Restarts the visit position so that low_keys lines up with the second walk.
  at = 0;
  for (std::uint64_t c : cells) {
    const std::vector<std::uint32_t>& pts = index.partition.cell(c).points;
    const std::uint32_t end = pts.back() + 1;
    for (std::uint32_t id = pts.front(); id != end; ++id) {
      // The position advances for skipped points too, or later points would read a neighbour's
      // key. A key equal to the limit is kept, since that point may tie with the k-th best and the
      // tie is for best.offer to settle.
      if (low_keys[at++] > limit) continue;
      rows[queued] = index.store.vector(id).data();
      norms[queued] = index.norms[id];
      ids[queued] = id;
      if (++queued == kChunk) measure();
    }
  }
  // Flushes the last, partly filled batch; without it up to 255 queued points would be missing
  // from the answer.
  measure();
  return std::move(best).sorted();
}

}  // namespace viduvurar::zoziz
