#include "common/vector_math.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/panic.hpp"

namespace viduvurar {
namespace {

float four_lanes(const float* a, const float* b, std::size_t n) noexcept {
  const std::size_t m = n & ~std::size_t{3};
  float g[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < m; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const float e = a[i + j] - b[i + j];
      const float sq = e * e;
      g[j] = g[j] + sq;
    }
  }
  float r = (g[0] + g[1]) + (g[2] + g[3]);
  for (std::size_t i = m; i < n; ++i) {
    const float e = a[i] - b[i];
    const float sq = e * e;
    r = r + sq;
  }
  return r;
}

// The end of eight_lanes for one row: the eight lanes folded as
// (l0 + l4, l1 + l5, l2 + l6, l3 + l7), then ((c0 + c1) + (c2 + c3)), then
// the components from m on, one at a time.
__attribute__((target("avx2,fma"))) float fold_eight_lanes(__m256 acc, const float* a, const float* b,
                                                           std::size_t m, std::size_t n) noexcept {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  const float c0 = l[0] + l[4], c1 = l[1] + l[5], c2 = l[2] + l[6], c3 = l[3] + l[7];
  float r = (c0 + c1) + (c2 + c3);
  for (std::size_t i = m; i < n; ++i) {
    const float e = a[i] - b[i];
    const float sq = e * e;
    r = r + sq;
  }
  return r;
}

// fold_eight_lanes' first two steps for four rows in registers: the halves
// added give (c0, c1, c2, c3) per row, and two rounds of pairwise adds give
// ((c0 + c1) + (c2 + c3)) for the rows in order. Each sum is the same single
// addition of the same two values, so the bits are fold_eight_lanes'.
__attribute__((target("avx2,fma"))) inline __m128 halves_added(__m256 v) noexcept {
  return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}
__attribute__((target("avx2,fma"))) __m128 fold_four_rows(__m256 r0, __m256 r1, __m256 r2, __m256 r3) noexcept {
  return _mm_hadd_ps(_mm_hadd_ps(halves_added(r0), halves_added(r1)), _mm_hadd_ps(halves_added(r2), halves_added(r3)));
}

// The folded sums of four rows into out[0..4), then each row's components
// from m on, one at a time, as fold_eight_lanes adds them.
__attribute__((target("avx2,fma"))) void finish_four_rows(__m128 folded, const float* a, const float* const* row,
                                                          std::size_t m, std::size_t n, float* out) noexcept {
  _mm_storeu_ps(out, folded);
  if (m == n) return;
  for (std::size_t r = 0; r < 4; ++r) {
    float s = out[r];
    for (std::size_t i = m; i < n; ++i) {
      const float e = a[i] - row[r][i];
      const float sq = e * e;
      s = s + sq;
    }
    out[r] = s;
  }
}

__attribute__((target("avx2,fma"))) float eight_lanes(const float* a, const float* b, std::size_t n) noexcept {
  const std::size_t m = n & ~std::size_t{7};
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = 0; i < m; i += 8) {
    const __m256 e = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(e, e, acc);
  }
  return fold_eight_lanes(acc, a, b, m, n);
}

// eight_lanes for four rows side by side: each row keeps its own register
// and sees exactly eight_lanes' operations, so each result is eight_lanes'
// bits; the four chains of fused multiply-adds only overlap in time.
__attribute__((target("avx2,fma"))) void eight_lanes_x4(const float* a, const float* const* row, std::size_t n,
                                                        float* out) noexcept {
  const std::size_t m = n & ~std::size_t{7};
  const float* r0 = row[0];
  const float* r1 = row[1];
  const float* r2 = row[2];
  const float* r3 = row[3];
  __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < m; i += 8) {
    const __m256 q = _mm256_loadu_ps(a + i);
    const __m256 e0 = _mm256_sub_ps(q, _mm256_loadu_ps(r0 + i));
    const __m256 e1 = _mm256_sub_ps(q, _mm256_loadu_ps(r1 + i));
    const __m256 e2 = _mm256_sub_ps(q, _mm256_loadu_ps(r2 + i));
    const __m256 e3 = _mm256_sub_ps(q, _mm256_loadu_ps(r3 + i));
    c0 = _mm256_fmadd_ps(e0, e0, c0);
    c1 = _mm256_fmadd_ps(e1, e1, c1);
    c2 = _mm256_fmadd_ps(e2, e2, c2);
    c3 = _mm256_fmadd_ps(e3, e3, c3);
  }
  finish_four_rows(fold_four_rows(c0, c1, c2, c3), a, row, m, n, out);
}

// eight_lanes for eight rows side by side, as eight_lanes_x4 does for four:
// twice the chains in flight, so the fused multiply-adds are limited by
// throughput rather than by each chain's latency. The many-row forms take
// eight rows at a time, then four, then one.
__attribute__((target("avx2,fma"))) void eight_lanes_x8(const float* a, const float* const* row, std::size_t n,
                                                        float* out) noexcept {
  const std::size_t m = n & ~std::size_t{7};
  __m256 c[8];
  for (std::size_t r = 0; r < 8; ++r) c[r] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < m; i += 8) {
    const __m256 q = _mm256_loadu_ps(a + i);
    for (std::size_t r = 0; r < 8; ++r) {
      const __m256 e = _mm256_sub_ps(q, _mm256_loadu_ps(row[r] + i));
      c[r] = _mm256_fmadd_ps(e, e, c[r]);
    }
  }
  finish_four_rows(fold_four_rows(c[0], c[1], c[2], c[3]), a, row, m, n, out);
  finish_four_rows(fold_four_rows(c[4], c[5], c[6], c[7]), a, row + 4, m, n, out + 4);
}

// Four components of a row as doubles: widened from float, or as stored.
__attribute__((target("avx2"), always_inline)) inline __m256d load_wide4(const float* p) noexcept {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
__attribute__((target("avx2"), always_inline)) inline __m256d load_wide4(const double* p) noexcept {
  return _mm256_loadu_pd(p);
}

// The end of wide_dot for one row: the four lanes combined as
// (l0 + l2) + (l1 + l3), then the components from m on, one at a time.
template <class B>
__attribute__((target("avx2"))) double fold_wide_dot(__m256d s, const float* a, const B* b, std::size_t m,
                                                     std::size_t n) noexcept {
  alignas(32) double l[4];
  _mm256_store_pd(l, s);
  double t = (l[0] + l[2]) + (l[1] + l[3]);
  for (std::size_t i = m; i < n; ++i) t = t + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return t;
}

__attribute__((target("avx2"))) double wide_dot(const float* a, const float* b, std::size_t n) noexcept {
  const std::size_t m = n & ~std::size_t{3};
  __m256d s = _mm256_setzero_pd();
  for (std::size_t i = 0; i < m; i += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + i));
    const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(b + i));
    s = _mm256_add_pd(s, _mm256_mul_pd(x, y));
  }
  return fold_wide_dot(s, a, b, m, n);
}

// wide_dot for several rows side by side (four or eight): each row keeps its
// own register and sees wide_dot's lane order, block after block of four.
// The product of two floats widened to double is exact (at most 48
// significant bits of 53, exponents far inside double's range), so one fused
// multiply-add, which rounds only the sum, gives the bits of wide_dot's
// multiply then add for every finite input. The chains of sums only overlap
// in time, where one row alone waits on each sum.
template <std::size_t Rows, class B>
__attribute__((target("avx2,fma"), always_inline)) inline void wide_dot_rows(const float* a, const B* const* row,
                                                                             std::size_t n, double* out) noexcept {
  const std::size_t m = n & ~std::size_t{3};
  __m256d s[Rows];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) s[r] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < m; i += 4) {
    const __m256d x = load_wide4(a + i);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) s[r] = _mm256_fmadd_pd(x, load_wide4(row[r] + i), s[r]);
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) out[r] = fold_wide_dot(s[r], a, row[r], m, n);
}

template <class B>
__attribute__((target("avx2,fma"))) void wide_dot_x4(const float* a, const B* const* row, std::size_t n,
                                                     double* out) noexcept {
  wide_dot_rows<4>(a, row, n, out);
}

template <class B>
__attribute__((target("avx2,fma"))) void wide_dot_x1(const float* a, const B* const* row, std::size_t n,
                                                     double* out) noexcept {
  wide_dot_rows<1>(a, row, n, out);
}

template <class B>
__attribute__((target("avx2,fma"))) void wide_dot_x8(const float* a, const B* const* row, std::size_t n,
                                                     double* out) noexcept {
  wide_dot_rows<8>(a, row, n, out);
}

// The dot product's order without vector registers: four lanes over blocks
// of four, (s0 + s2) + (s1 + s3), then the tail.
template <class B>
double plain_dot(const float* a, const B* b, std::size_t n) noexcept {
  const std::size_t m = n & ~std::size_t{3};
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < m; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      s[j] = s[j] + static_cast<double>(a[i + j]) * static_cast<double>(b[i + j]);
    }
  }
  double t = (s[0] + s[2]) + (s[1] + s[3]);
  for (std::size_t i = m; i < n; ++i) t = t + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return t;
}

// dot_product(a, rows[r]) for `count` rows of float or widened components.
template <class B>
void dot_rows_each(const float* a, const B* const* rows, std::size_t n, std::size_t count, double* out) noexcept {
  std::size_t r = 0;
  if (cpu_has_avx2_fma()) {
    for (; r + 8 <= count; r += 8) wide_dot_x8(a, rows + r, n, out + r);
    for (; r + 4 <= count; r += 4) wide_dot_x4(a, rows + r, n, out + r);
    for (; r < count; ++r) wide_dot_x1(a, rows + r, n, out + r);
    return;
  }
  for (; r < count; ++r) out[r] = plain_dot(a, rows[r], n);
}

// dot_product_each_estimate for Rows rows: eight float lanes per row, one
// fused multiply-add per block, then the lanes and the tail summed.
template <std::size_t Rows>
__attribute__((target("avx2,fma"), always_inline)) inline void estimate_dot_rows(const float* a,
                                                                                 const float* const* row,
                                                                                 std::size_t n, float* out) noexcept {
  const std::size_t m = n & ~std::size_t{7};
  __m256 s[Rows];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) s[r] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < m; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) s[r] = _mm256_fmadd_ps(x, _mm256_loadu_ps(row[r] + i), s[r]);
  }
  if constexpr (Rows == 8) {
    // Pairwise horizontal additions: row r's lane sum lands in lane r.
    const __m256 t0 = _mm256_hadd_ps(s[0], s[1]), t1 = _mm256_hadd_ps(s[2], s[3]);
    const __m256 t2 = _mm256_hadd_ps(s[4], s[5]), t3 = _mm256_hadd_ps(s[6], s[7]);
    const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
    const __m256 sums =
        _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
    _mm256_storeu_ps(out, sums);
    if (m == n) return;
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r)
      for (std::size_t i = m; i < n; ++i) out[r] = std::fma(a[i], row[r][i], out[r]);
  } else {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
      alignas(32) float l[8];
      _mm256_store_ps(l, s[r]);
      float t = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
      for (std::size_t i = m; i < n; ++i) t = std::fma(a[i], row[r][i], t);
      out[r] = t;
    }
  }
}

__attribute__((target("avx2,fma"))) void estimate_dot_x8(const float* a, const float* const* row, std::size_t n,
                                                         float* out) noexcept {
  estimate_dot_rows<8>(a, row, n, out);
}

__attribute__((target("avx2,fma"))) void estimate_dot_x1(const float* a, const float* const* row, std::size_t n,
                                                         float* out) noexcept {
  estimate_dot_rows<1>(a, row, n, out);
}

}  // namespace

bool cpu_has_avx2_fma() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

bool cpu_has_avx512_dq() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }();
  return has;
}

double dot_product(std::span<const float> a, std::span<const float> b) noexcept {
  VIDU_ASSERT(a.size() == b.size(), "dot product vectors must have equal lengths");
  if (cpu_has_avx2_fma()) return wide_dot(a.data(), b.data(), a.size());
  return plain_dot(a.data(), b.data(), a.size());
}

void dot_product_each(std::span<const float> a, const float* const* rows, std::size_t count, double* out) noexcept {
  dot_rows_each(a.data(), rows, a.size(), count, out);
}

void dot_product_each_widened(std::span<const float> a, const double* const* rows, std::size_t count,
                              double* out) noexcept {
  dot_rows_each(a.data(), rows, a.size(), count, out);
}

void dot_product_each_estimate(std::span<const float> a, const float* const* rows, std::size_t count,
                               float* out) noexcept {
  const std::size_t n = a.size();
  std::size_t r = 0;
  if (cpu_has_avx2_fma()) {
    for (; r + 8 <= count; r += 8) estimate_dot_x8(a.data(), rows + r, n, out + r);
    for (; r < count; ++r) estimate_dot_x1(a.data(), rows + r, n, out + r);
    return;
  }
  for (; r < count; ++r) {
    float t = 0.0f;
    for (std::size_t i = 0; i < n; ++i) t = t + a[i] * rows[r][i];
    out[r] = t;
  }
}

double dot_estimate_error_bound(std::size_t n, double norm_a, double norm_b) noexcept {
  // Each term passes at most n + 16 roundings in either precision (the
  // recursive-summation bound gamma_k = k u / (1 - k u) holds for any order;
  // k u stays below 0.005 for every dimension up to 65535, so the factor 1.01
  // covers the denominator and the roundings of this bound itself). The sum
  // of |a_i b_i| is at most |a| |b| (Cauchy-Schwarz); the norms are widened
  // by 2^-20 for their own rounding. A term below single precision's normal
  // range loses at most 2^-149 per rounding.
  const double k = static_cast<double>(n) + 16.0;
  const double relative = k * (0x1p-24 + 0x1p-53) * 1.01;
  return relative * (norm_a * norm_b) * (1.0 + 0x1p-20) + k * 0x1p-148;
}

void widen(std::span<const float> v, double* out) noexcept {
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
}

float cosine_distance(std::span<const float> a, std::span<const float> b) noexcept {
  VIDU_ASSERT(a.size() == b.size(), "cosine vectors must have equal lengths");
  const double d = dot_product(a, b);
  const double pa = dot_product(a, a);
  const double pb = dot_product(b, b);
  const double den = std::sqrt(pb) * std::sqrt(pa);
  if (den == 0.0) return 1.0f;
  double c = d / den;
  c = std::max(c, -1.0);
  c = std::min(c, 1.0);
  return static_cast<float>(1.0 - c);
}

float inner_product(std::span<const float> a, std::span<const float> b) noexcept {
  VIDU_ASSERT(a.size() == b.size(), "inner product vectors must have equal lengths");
  double s = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s = s + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return static_cast<float>(s);
}

float l2_squared(std::span<const float> a, std::span<const float> b) noexcept {
  VIDU_ASSERT(a.size() == b.size(), "L2 vectors must have equal lengths");
  return cpu_has_avx2_fma() ? l2_squared_eight_lanes(a, b) : l2_squared_four_lanes(a, b);
}

L2Kernel l2_squared_kernel() noexcept { return cpu_has_avx2_fma() ? eight_lanes : four_lanes; }

void l2_squared_rows(std::span<const float> a, const float* rows, std::size_t count, float* out) noexcept {
  const std::size_t n = a.size();
  std::size_t r = 0;
  if (cpu_has_avx2_fma()) {
    // Rows stored one after another are read as a stream: while eight rows
    // are computed, the eight that come sixteen rows later are requested, so
    // the loads are not left to the hardware prefetcher alone, which stops at
    // every 4 KiB page.
    constexpr std::size_t kAhead = 16;
    for (; r + 8 <= count; r += 8) {
      if (r + kAhead + 8 <= count) {
        const char* next = reinterpret_cast<const char*>(rows + (r + kAhead) * n);
        for (std::size_t b = 0; b < 8 * n * sizeof(float); b += 64) __builtin_prefetch(next + b);
      }
      const float* eight[8];
      for (std::size_t j = 0; j < 8; ++j) eight[j] = rows + (r + j) * n;
      eight_lanes_x8(a.data(), eight, n, out + r);
    }
    for (; r + 4 <= count; r += 4) {
      const float* four[4] = {rows + r * n, rows + (r + 1) * n, rows + (r + 2) * n, rows + (r + 3) * n};
      eight_lanes_x4(a.data(), four, n, out + r);
    }
    for (; r < count; ++r) out[r] = eight_lanes(a.data(), rows + r * n, n);
    return;
  }
  for (; r < count; ++r) out[r] = four_lanes(a.data(), rows + r * n, n);
}

void l2_squared_each(std::span<const float> a, const float* const* rows, std::size_t count, float* out) noexcept {
  const std::size_t n = a.size();
  std::size_t r = 0;
  if (cpu_has_avx2_fma()) {
    for (; r + 8 <= count; r += 8) eight_lanes_x8(a.data(), rows + r, n, out + r);
    for (; r + 4 <= count; r += 4) eight_lanes_x4(a.data(), rows + r, n, out + r);
    for (; r < count; ++r) out[r] = eight_lanes(a.data(), rows[r], n);
    return;
  }
  for (; r < count; ++r) out[r] = four_lanes(a.data(), rows[r], n);
}

float l2_squared_four_lanes(std::span<const float> a, std::span<const float> b) noexcept {
  VIDU_ASSERT(a.size() == b.size(), "L2 vectors must have equal lengths");
  return four_lanes(a.data(), b.data(), a.size());
}

float l2_squared_eight_lanes(std::span<const float> a, std::span<const float> b) noexcept {
  VIDU_ASSERT(a.size() == b.size(), "L2 vectors must have equal lengths");
  VIDU_ASSERT(cpu_has_avx2_fma(), "the fused L2 form needs AVX2 and FMA");
  return eight_lanes(a.data(), b.data(), a.size());
}

float metric_distance(Metric metric, std::span<const float> a, std::span<const float> b) noexcept {
  switch (metric) {
    case Metric::L2: return l2_squared(a, b);
    case Metric::Inner: return -inner_product(a, b);
    case Metric::Cosine: return cosine_distance(a, b);
  }
  return l2_squared(a, b);
}

void normalize(std::span<float> v) noexcept {
  double s = -0.0;
  for (float x : v) s = s + static_cast<double>(x) * static_cast<double>(x);
  if (!(s > 0.0)) return;
  const double r = std::sqrt(s);
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) / r);
}

}  // namespace viduvurar
