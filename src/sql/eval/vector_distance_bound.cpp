#include "sql/eval/vector_distance_bound.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/vector_math.hpp"

namespace viduvurar::eval {

namespace {

static_assert(std::endian::native == std::endian::little, "stored vector components are read as host floats");

constexpr double kNoBound = -std::numeric_limits<double>::infinity();

inline float component(const unsigned char* row, std::size_t i) noexcept {
  float f;
  std::memcpy(&f, row + 4 * i, 4);
  return f;
}

// The single-precision sums of one row: `sum` (L2: of squared differences;
// else of products with the query) and `squares` (of the row's own squares;
// not taken for L2).
struct Estimate {
  float sum = 0.0f;
  float squares = 0.0f;
};

// Components from..n of a row added to its sums one at a time.
template <VectorDistanceKind K>
inline void add_components(const unsigned char* row, const float* q, std::size_t from, std::size_t n, float& sum,
                           float& squares) noexcept {
  for (std::size_t i = from; i < n; ++i) {
    const float x = component(row, i);
    if constexpr (K == VectorDistanceKind::L2) {
      const float d = x - q[i];
      sum = std::fma(d, d, sum);
    } else {
      sum = std::fma(x, q[i], sum);
      squares = std::fma(x, x, squares);
    }
  }
}

template <VectorDistanceKind K>
void estimate_portable(const unsigned char* row, const float* q, std::size_t n, Estimate& out) noexcept {
  float sum = 0.0f, squares = 0.0f;
  add_components<K>(row, q, 0, n, sum, squares);
  out.sum = sum;
  out.squares = squares;
}

__attribute__((target("avx2,fma"), always_inline)) inline float fold8(__m256 v) noexcept {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 p = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(p, _mm_shuffle_ps(p, p, 1)));
}

// R rows side by side, eight lanes each, fused multiply-adds; the tail past
// the last block of eight one component at a time.
template <VectorDistanceKind K, std::size_t R>
__attribute__((target("avx2,fma"))) void estimate_avx2(const unsigned char* const* rows, const float* q,
                                                       std::size_t n, Estimate* out) noexcept {
  const std::size_t m = n & ~std::size_t{7};
  __m256 sum[R], squares[R];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) sum[r] = squares[r] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < m; i += 8) {
    const __m256 y = _mm256_loadu_ps(q + i);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(rows[r] + 4 * i));
      if constexpr (K == VectorDistanceKind::L2) {
        const __m256 d = _mm256_sub_ps(x, y);
        sum[r] = _mm256_fmadd_ps(d, d, sum[r]);
      } else {
        sum[r] = _mm256_fmadd_ps(x, y, sum[r]);
        squares[r] = _mm256_fmadd_ps(x, x, squares[r]);
      }
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    float s = fold8(sum[r]);
    float sq = K == VectorDistanceKind::L2 ? 0.0f : fold8(squares[r]);
    add_components<K>(rows[r], q, m, n, s, sq);
    out[r].sum = s;
    out[r].squares = sq;
  }
}

template <VectorDistanceKind K>
void estimate_rows(bool vector_registers, const unsigned char* const* rows, std::size_t count, const float* q,
                   std::size_t n, Estimate* out) noexcept {
  std::size_t r = 0;
  if (vector_registers) {
    for (; r + 4 <= count; r += 4) estimate_avx2<K, 4>(rows + r, q, n, out + r);
    for (; r < count; ++r) estimate_avx2<K, 1>(rows + r, q, n, out + r);
    return;
  }
  for (; r < count; ++r) estimate_portable<K>(rows[r], q, n, out[r]);
}

// The error terms, made once per query. For any single- or
// double-precision sum of the same n terms, |estimate - sum| <= relative *
// (norm product) + absolute (dot_estimate_error_bound is linear in the norm
// product; `relative` carries a margin for the roundings of its uses).
struct Margins {
  double relative = 0.0;
  double absolute = 0.0;
  // 1 / (1 - 2 relative), rounded up: a sum of squares estimated as x has
  // its true value S within relative S + absolute of x, so S <= (x + absolute) * widen.
  double widen = 1.0;
  double query_norm_hi = 0.0;
  double query_norm = 0.0;
};

// The error terms of a query's dimension, into the query (once per query).
void set_margins(DistanceBoundQuery& q) noexcept {
  const std::size_t n = q.components.size();
  q.absolute_error = dot_estimate_error_bound(n, 0.0, 0.0);
  // At least the relative part (the absolute one added), widened for the
  // roundings of the products it enters.
  const double relative = dot_estimate_error_bound(n, 1.0, 1.0);
  q.relative_error = relative * (1.0 + 0x1p-40);
  q.widen = (1.0 / (1.0 - 2.0 * relative)) * (1.0 + 0x1p-50);
}

Margins margins_of(const DistanceBoundQuery& q) noexcept {
  Margins m;
  m.absolute = q.absolute_error;
  m.relative = q.relative_error;
  m.widen = q.widen;
  m.query_norm_hi = q.norm_hi;
  m.query_norm = q.norm;
  return m;
}

// One row's bound from its estimates, step by step (the vector form below
// takes the same steps for four rows at once):
//   S_hi = (squares + absolute) * widen           the true sum of squares at most
//   E_sq = relative * S_hi + absolute             error of a sum of squares
//   L2      sum - E_sq bounded below; its root rounds once in the evaluator
//   inner   dot_hi = dot + relative * |q|_hi * sqrt(S_hi) + absolute; -dot_hi
//   cosine  1 - dot_hi / (sqrt(squares -+ E_sq) * |q|): the quotient bounded
//           above (the smallest denominator for a positive dot_hi, the largest
//           for a negative one); a sum of squares that may be zero proves nothing
// Each result keeps a margin of a few units in the last place for the
// evaluator's roundings of its last steps and for this code's own.
// The lower end of L2's radicand and the upper end of a dot product (dot_hi)
// of a row, as lower_bound and the folded test take them.
inline double l2_radicand_lo(double sum, const Margins& m) noexcept {
  return sum - (m.relative * ((sum + m.absolute) * m.widen) + m.absolute);
}
inline double dot_upper(double sum, double squares_hi, const Margins& m) noexcept {
  const double norm = std::sqrt(squares_hi) * (1.0 + 0x1p-40);
  return sum + (m.relative * (m.query_norm_hi * norm) + m.absolute);
}

template <VectorDistanceKind K>
double lower_bound(float sum_estimate, float squares_estimate, const Margins& m) noexcept {
  const double sum = sum_estimate;
  if (!std::isfinite(sum)) return kNoBound;
  if constexpr (K == VectorDistanceKind::L2) {
    const double lo = l2_radicand_lo(sum, m);
    return lo > 0.0 ? std::sqrt(lo) * (1.0 - 0x1p-50) : 0.0;
  } else {
    const double squares = squares_estimate;
    if (!std::isfinite(squares)) return kNoBound;
    const double squares_hi = (squares + m.absolute) * m.widen;
    const double dot_hi = dot_upper(sum, squares_hi, m);
    if constexpr (K == VectorDistanceKind::Inner) {
      return -dot_hi - std::fabs(dot_hi) * 0x1p-50;
    } else {
      const double squares_error = m.relative * squares_hi + m.absolute;
      const double squares_lo = squares - squares_error;
      if (!(squares_lo > 0.0)) return kNoBound;
      const double denominator =
          std::sqrt(dot_hi >= 0.0 ? squares_lo : squares + squares_error) * m.query_norm;
      double c = dot_hi / denominator;
      c += std::fabs(c) * 0x1p-48;
      const double lb = (1.0 - c) - (1.0 + std::fabs(c)) * 0x1p-50;
      return std::isfinite(lb) ? lb : kNoBound;
    }
  }
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256d finite4(__m256d x) noexcept {
  const __m256d abs = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  return _mm256_cmp_pd(abs, _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
}

// l2_radicand_lo and dot_upper for four rows, a lane per row.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d l2_radicand_lo4(__m256d sum,
                                                                                  const Margins& m) noexcept {
  const __m256d relative = _mm256_set1_pd(m.relative), absolute = _mm256_set1_pd(m.absolute);
  const __m256d error = _mm256_add_pd(
      _mm256_mul_pd(relative, _mm256_mul_pd(_mm256_add_pd(sum, absolute), _mm256_set1_pd(m.widen))), absolute);
  return _mm256_sub_pd(sum, error);
}
__attribute__((target("avx2,fma"), always_inline)) inline __m256d dot_upper4(__m256d sum, __m256d squares_hi,
                                                                             const Margins& m) noexcept {
  const __m256d norm = _mm256_mul_pd(_mm256_sqrt_pd(squares_hi), _mm256_set1_pd(1.0 + 0x1p-40));
  const __m256d scaled =
      _mm256_mul_pd(_mm256_set1_pd(m.relative), _mm256_mul_pd(_mm256_set1_pd(m.query_norm_hi), norm));
  return _mm256_add_pd(sum, _mm256_add_pd(scaled, _mm256_set1_pd(m.absolute)));
}

// lower_bound for four rows, a lane per row: the same steps, branches as
// blends.
template <VectorDistanceKind K>
__attribute__((target("avx2,fma"))) void lower_bounds4(const float* sums, const float* squares_in, const Margins& m,
                                                       double* out) noexcept {
  const __m256d relative = _mm256_set1_pd(m.relative), absolute = _mm256_set1_pd(m.absolute);
  const __m256d widen = _mm256_set1_pd(m.widen);
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  const __m256d no_bound = _mm256_set1_pd(kNoBound);
  const __m256d sum = _mm256_cvtps_pd(_mm_loadu_ps(sums));
  __m256d valid = finite4(sum);
  __m256d lb;
  if constexpr (K == VectorDistanceKind::L2) {
    const __m256d lo = l2_radicand_lo4(sum, m);
    const __m256d root = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_max_pd(lo, zero)), _mm256_set1_pd(1.0 - 0x1p-50));
    lb = _mm256_blendv_pd(zero, root, _mm256_cmp_pd(lo, zero, _CMP_GT_OQ));
  } else {
    const __m256d squares = _mm256_cvtps_pd(_mm_loadu_ps(squares_in));
    valid = _mm256_and_pd(valid, finite4(squares));
    const __m256d squares_hi = _mm256_mul_pd(_mm256_add_pd(squares, absolute), widen);
    const __m256d dot_hi = dot_upper4(sum, squares_hi, m);
    const __m256d dot_abs = _mm256_andnot_pd(sign, dot_hi);
    if constexpr (K == VectorDistanceKind::Inner) {
      lb = _mm256_sub_pd(_mm256_sub_pd(zero, dot_hi), _mm256_mul_pd(dot_abs, _mm256_set1_pd(0x1p-50)));
    } else {
      const __m256d squares_error = _mm256_add_pd(_mm256_mul_pd(relative, squares_hi), absolute);
      const __m256d squares_lo = _mm256_sub_pd(squares, squares_error);
      valid = _mm256_and_pd(valid, _mm256_cmp_pd(squares_lo, zero, _CMP_GT_OQ));
      const __m256d positive = _mm256_cmp_pd(dot_hi, zero, _CMP_GE_OQ);
      const __m256d under = _mm256_blendv_pd(_mm256_add_pd(squares, squares_error), squares_lo, positive);
      const __m256d denominator = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_max_pd(under, zero)),
                                                _mm256_set1_pd(m.query_norm));
      __m256d c = _mm256_div_pd(dot_hi, denominator);
      c = _mm256_add_pd(c, _mm256_mul_pd(_mm256_andnot_pd(sign, c), _mm256_set1_pd(0x1p-48)));
      const __m256d c_abs = _mm256_andnot_pd(sign, c);
      lb = _mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), c),
                         _mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(1.0), c_abs), _mm256_set1_pd(0x1p-50)));
    }
    valid = _mm256_and_pd(valid, finite4(lb));
  }
  _mm256_storeu_pd(out, _mm256_blendv_pd(no_bound, lb, valid));
}

// The single-precision sums of `count` rows, kChunk rows at a time, each
// chunk handed to use(sums, squares, rows in it, index of its first row).
template <VectorDistanceKind K, class Use>
void estimate_chunks(bool vector_registers, const unsigned char* const* rows, std::size_t count,
                     const DistanceBoundQuery& q, Use&& use) noexcept {
  const std::size_t n = q.components.size();
  constexpr std::size_t kChunk = 32;
  Estimate e[kChunk];
  float sums[kChunk], squares[kChunk];
  for (std::size_t at = 0; at < count; at += kChunk) {
    const std::size_t c = count - at < kChunk ? count - at : kChunk;
    estimate_rows<K>(vector_registers, rows + at, c, q.components.data(), n, e);
    for (std::size_t r = 0; r < c; ++r) {
      sums[r] = e[r].sum;
      squares[r] = e[r].squares;
    }
    use(sums, squares, c, at);
  }
}

template <VectorDistanceKind K>
void bounds_of(bool vector_registers, const unsigned char* const* rows, std::size_t count,
               const DistanceBoundQuery& q, double* out) noexcept {
  const Margins m = margins_of(q);
  estimate_chunks<K>(vector_registers, rows, count, q,
                     [&](const float* sums, const float* squares, std::size_t c, std::size_t at) {
                       std::size_t r = 0;
                       if (vector_registers)
                         for (; r + 4 <= c; r += 4) lower_bounds4<K>(sums + r, squares + r, m, out + at + r);
                       for (; r < c; ++r) out[at + r] = lower_bound<K>(sums[r], squares[r], m);
                     });
}

void bounds(bool vector_registers, VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
            const DistanceBoundQuery& q, double* out) noexcept {
  if (!q.usable) {
    for (std::size_t r = 0; r < count; ++r) out[r] = kNoBound;
    return;
  }
  switch (kind) {
    case VectorDistanceKind::L2: return bounds_of<VectorDistanceKind::L2>(vector_registers, rows, count, q, out);
    case VectorDistanceKind::Inner: return bounds_of<VectorDistanceKind::Inner>(vector_registers, rows, count, q, out);
    case VectorDistanceKind::Cosine:
      return bounds_of<VectorDistanceKind::Cosine>(vector_registers, rows, count, q, out);
  }
}

// A folded rejection (make_distance_rejection) of one row from its
// estimates: the steps of lower_bound up to the folded one.
//   L2      the radicand lo, against the least one whose bound reaches worst
//   cosine  for a positive dot_hi, dot_hi^2 <= K squares_lo stands for
//           dot_hi / (sqrt(squares_lo) |q|) <= C, the quotient whose bound
//           reaches worst (K = (C |q|)^2, shrunk for the roundings of both
//           sides); a dot_hi at most zero has a quotient at most 0 < C
template <VectorDistanceKind K>
bool folded_rejects(float sum_estimate, float squares_estimate, const Margins& m, double threshold) noexcept {
  const double sum = sum_estimate;
  if (!std::isfinite(sum)) return false;
  if constexpr (K == VectorDistanceKind::L2) {
    return l2_radicand_lo(sum, m) >= threshold;
  } else {
    const double squares = squares_estimate;
    if (!std::isfinite(squares)) return false;
    const double squares_hi = (squares + m.absolute) * m.widen;
    const double dot_hi = dot_upper(sum, squares_hi, m);
    const double squares_lo = squares - (m.relative * squares_hi + m.absolute);
    if (!(squares_lo > 0.0)) return false;
    return dot_hi <= 0.0 || dot_hi * dot_hi <= threshold * squares_lo;
  }
}

// folded_rejects for four rows, a lane per row; a bit per row in the answer.
template <VectorDistanceKind K>
__attribute__((target("avx2,fma"))) int folded_rejects4(const float* sums, const float* squares_in, const Margins& m,
                                                       double threshold) noexcept {
  const __m256d relative = _mm256_set1_pd(m.relative), absolute = _mm256_set1_pd(m.absolute);
  const __m256d widen = _mm256_set1_pd(m.widen), zero = _mm256_setzero_pd();
  const __m256d sum = _mm256_cvtps_pd(_mm_loadu_ps(sums));
  __m256d rejected = finite4(sum);
  if constexpr (K == VectorDistanceKind::L2) {
    const __m256d lo = l2_radicand_lo4(sum, m);
    rejected = _mm256_and_pd(rejected, _mm256_cmp_pd(lo, _mm256_set1_pd(threshold), _CMP_GE_OQ));
  } else {
    const __m256d squares = _mm256_cvtps_pd(_mm_loadu_ps(squares_in));
    rejected = _mm256_and_pd(rejected, finite4(squares));
    const __m256d squares_hi = _mm256_mul_pd(_mm256_add_pd(squares, absolute), widen);
    const __m256d dot_hi = dot_upper4(sum, squares_hi, m);
    const __m256d squares_lo =
        _mm256_sub_pd(squares, _mm256_add_pd(_mm256_mul_pd(relative, squares_hi), absolute));
    rejected = _mm256_and_pd(rejected, _mm256_cmp_pd(squares_lo, zero, _CMP_GT_OQ));
    const __m256d below = _mm256_or_pd(
        _mm256_cmp_pd(dot_hi, zero, _CMP_LE_OQ),
        _mm256_cmp_pd(_mm256_mul_pd(dot_hi, dot_hi), _mm256_mul_pd(_mm256_set1_pd(threshold), squares_lo),
                      _CMP_LE_OQ));
    rejected = _mm256_and_pd(rejected, below);
  }
  return _mm256_movemask_pd(rejected);
}

template <VectorDistanceKind K>
void rejections_of(bool vector_registers, const unsigned char* const* rows, std::size_t count,
                   const DistanceBoundQuery& q, double threshold, bool* rejected) noexcept {
  const Margins m = margins_of(q);
  estimate_chunks<K>(vector_registers, rows, count, q,
                     [&](const float* sums, const float* squares, std::size_t c, std::size_t at) {
                       std::size_t r = 0;
                       if (vector_registers)
                         for (; r + 4 <= c; r += 4) {
                           const int bits = folded_rejects4<K>(sums + r, squares + r, m, threshold);
                           for (std::size_t i = 0; i < 4; ++i) rejected[at + r + i] = (bits >> i) & 1;
                         }
                       for (; r < c; ++r) rejected[at + r] = folded_rejects<K>(sums[r], squares[r], m, threshold);
                     });
}

void bound_rejections(bool vector_registers, VectorDistanceKind kind, const unsigned char* const* rows,
                      std::size_t count, const DistanceBoundQuery& q, const DistanceRejection& r, bool* rejected) {
  if (r.folded && kind == VectorDistanceKind::L2)
    return rejections_of<VectorDistanceKind::L2>(vector_registers, rows, count, q, r.threshold, rejected);
  if (r.folded && kind == VectorDistanceKind::Cosine)
    return rejections_of<VectorDistanceKind::Cosine>(vector_registers, rows, count, q, r.threshold, rejected);
  constexpr std::size_t kStep = 64;
  double lower[kStep];
  for (std::size_t at = 0; at < count; at += kStep) {
    const std::size_t c = count - at < kStep ? count - at : kStep;
    bounds(vector_registers, kind, rows + at, c, q, lower);
    for (std::size_t i = 0; i < c; ++i) rejected[at + i] = lower[i] >= r.worst;
  }
}

}  // namespace

DistanceRejection make_distance_rejection(VectorDistanceKind kind, const DistanceBoundQuery& q, double worst) {
  DistanceRejection r;
  r.worst = worst;
  if (!q.usable || !std::isfinite(worst)) return r;
  if (kind == VectorDistanceKind::L2) {
    // Every bound is at least 0.
    if (worst <= 0.0) {
      r.folded = true;
      r.threshold = -std::numeric_limits<double>::infinity();
      return r;
    }
    // The bound of a radicand lo is sqrt(lo) (1 - 2^-50), rounded: it does
    // not fall as lo grows, so every lo from a t whose bound reaches worst
    // has a bound that reaches it too.
    double t = worst * worst * (1.0 + 0x1p-44);
    for (int step = 0; step < 8 && std::isfinite(t); ++step, t *= 1.0 + 0x1p-44) {
      if (std::sqrt(t) * (1.0 - 0x1p-50) >= worst) {
        r.folded = true;
        r.threshold = t;
        return r;
      }
    }
    return r;
  }
  if (kind != VectorDistanceKind::Cosine) return r;
  // The bound of a quotient c0, as lower_bound takes its last steps; it does
  // not rise as c0 grows.
  auto bound_of = [](double c0) {
    const double c = c0 + std::fabs(c0) * 0x1p-48;
    return (1.0 - c) - (1.0 + std::fabs(c)) * 0x1p-50;
  };
  double c0 = (1.0 - worst) * (1.0 - 0x1p-40);
  for (int step = 0; step < 8 && c0 >= 0x1p-8; ++step, c0 *= 1.0 - 0x1p-40) {
    if (!(bound_of(c0) >= worst)) continue;
    // A little below it, for the roundings in which the vector form's steps
    // may differ from these; then the quotient's own roundings (a root, a
    // product, a quotient: a few units) are left to the shrinking of K.
    const double c = c0 * (1.0 - 0x1p-40);
    const double scaled = c * q.norm;
    r.threshold = scaled * scaled * (1.0 - 0x1p-44);
    r.folded = std::isfinite(r.threshold) && r.threshold > 0.0;
    return r;
  }
  return r;
}

void vector_distance_rejections(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                                const DistanceBoundQuery& q, const DistanceRejection& r, bool* rejected) {
  bound_rejections(cpu_has_avx2_fma(), kind, rows, count, q, r, rejected);
}

void vector_distance_rejections_portable(VectorDistanceKind kind, const unsigned char* const* rows,
                                         std::size_t count, const DistanceBoundQuery& q,
                                         const DistanceRejection& r, bool* rejected) {
  bound_rejections(false, kind, rows, count, q, r, rejected);
}

DistanceBoundQuery make_distance_bound_query(VectorDistanceKind kind, const QueryVector& q) {
  DistanceBoundQuery b;
  b.components.reserve(q.components.size());
  bool finite = true;
  for (const double y : q.components) {
    finite = finite && std::isfinite(y);
    b.components.push_back(static_cast<float>(y));  // exact: the components were floats
  }
  // The evaluator's squared norm is a double-precision sum, within n 2^-53
  // of the true one relatively: 2^-30 covers it for every dimension.
  b.norm = std::sqrt(q.squared_norm);
  b.norm_hi = b.norm * (1.0 + 0x1p-30);
  b.usable = finite && std::isfinite(q.squared_norm) && (kind != VectorDistanceKind::Cosine || b.norm > 0.0);
  set_margins(b);
  return b;
}

void vector_distance_lower_bounds(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                                  const DistanceBoundQuery& q, double* out) {
  bounds(cpu_has_avx2_fma(), kind, rows, count, q, out);
}

void vector_distance_lower_bounds_portable(VectorDistanceKind kind, const unsigned char* const* rows,
                                           std::size_t count, const DistanceBoundQuery& q, double* out) {
  bounds(false, kind, rows, count, q, out);
}

}  // namespace viduvurar::eval
