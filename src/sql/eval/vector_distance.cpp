#include "sql/eval/vector_distance.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "common/simd_transpose.hpp"
#include "common/vector_math.hpp"
#include "sql/eval/binary_ops.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

static_assert(std::endian::native == std::endian::little, "stored vector components are read as host floats");

inline double component(const unsigned char* row, std::size_t i) noexcept {
  float f;
  std::memcpy(&f, row + 4 * i, 4);
  return static_cast<double>(f);
}

// B rows side by side; each accumulator sees its row's terms in index order.
template <std::size_t B>
void distances_block(VectorDistanceKind kind, const unsigned char* const* rows, const QueryVector& q, double* out,
                     bool* null) {
  const std::size_t n = q.components.size();
  const double* b = q.components.data();
  double acc[B];
  for (std::size_t r = 0; r < B; ++r) acc[r] = 0.0;
  switch (kind) {
    case VectorDistanceKind::L2:
      for (std::size_t i = 0; i < n; ++i) {
        const double y = b[i];
        for (std::size_t r = 0; r < B; ++r) {
          const double d = component(rows[r], i) - y;
          acc[r] += d * d;
        }
      }
      for (std::size_t r = 0; r < B; ++r) {
        out[r] = std::sqrt(acc[r]);
        null[r] = false;
      }
      return;
    case VectorDistanceKind::Inner:
      for (std::size_t i = 0; i < n; ++i) {
        const double y = b[i];
        for (std::size_t r = 0; r < B; ++r) acc[r] += component(rows[r], i) * y;
      }
      for (std::size_t r = 0; r < B; ++r) {
        out[r] = -acc[r];
        null[r] = false;
      }
      return;
    case VectorDistanceKind::Cosine: {
      double na[B];
      for (std::size_t r = 0; r < B; ++r) na[r] = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double y = b[i];
        for (std::size_t r = 0; r < B; ++r) {
          const double x = component(rows[r], i);
          acc[r] += x * y;
          na[r] += x * x;
        }
      }
      const double nb = std::sqrt(q.squared_norm);
      for (std::size_t r = 0; r < B; ++r) {
        const double p = std::sqrt(na[r]) * nb;
        null[r] = p == 0.0;  // a zero vector has no direction
        out[r] = null[r] ? 0.0 : 1.0 - acc[r] / p;
      }
      return;
    }
  }
}

// The end of a lane-per-row block: the last components (those past `m`)
// go on from the lanes' sums in the same order, then each row's distance.
template <VectorDistanceKind K, std::size_t B>
void finish_rows(const unsigned char* const* rows, const QueryVector& q, std::size_t m, double* sum, double* sq,
                 double* out, bool* null) {
  const std::size_t n = q.components.size();
  const double* b = q.components.data();
  for (std::size_t r = 0; r < B; ++r) {
    for (std::size_t i = m; i < n; ++i) {
      const double x = component(rows[r], i);
      if constexpr (K == VectorDistanceKind::L2) {
        const double d = x - b[i];
        sum[r] += d * d;
      } else if constexpr (K == VectorDistanceKind::Inner) {
        sum[r] += x * b[i];
      } else {
        sum[r] += x * b[i];
        sq[r] += x * x;
      }
    }
  }
  for (std::size_t r = 0; r < B; ++r) {
    if constexpr (K == VectorDistanceKind::L2) {
      out[r] = std::sqrt(sum[r]);
      null[r] = false;
    } else if constexpr (K == VectorDistanceKind::Inner) {
      out[r] = -sum[r];
      null[r] = false;
    } else {
      const double p = std::sqrt(sq[r]) * std::sqrt(q.squared_norm);
      null[r] = p == 0.0;  // a zero vector has no direction
      out[r] = null[r] ? 0.0 : 1.0 - sum[r] / p;
    }
  }
}

// distances_block<4 * G> with AVX2: four rows per register, one lane per
// row, so each lane takes its row's products and sums in index order, one
// rounding each, and ends with distances_block's bits: a product of two
// floats is exact in double, so it is fused into its sum (one rounding, as
// the separate add makes; see below); a squared difference (L2) is not exact
// and is never fused. Four components of four rows are loaded as floats
// and transposed so that a register holds one component of each row; the G
// groups only overlap the groups' chains of additions in time (G is small
// enough for the sums to stay in registers).
template <VectorDistanceKind K, std::size_t G>
__attribute__((target("avx2,fma"))) void distances_block_avx2(const unsigned char* const* rows, const QueryVector& q,
                                                              double* out, bool* null) {
  constexpr std::size_t B = 4 * G;
  const std::size_t n = q.components.size();
  const std::size_t m = n & ~std::size_t{3};
  const double* b = q.components.data();
  __m256d acc[G], norm[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = norm[g] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < m; i += 4) {
    for (std::size_t g = 0; g < G; ++g) {
      const unsigned char* const* r = rows + 4 * g;
      __m128 c0 = _mm_loadu_ps(reinterpret_cast<const float*>(r[0] + 4 * i));
      __m128 c1 = _mm_loadu_ps(reinterpret_cast<const float*>(r[1] + 4 * i));
      __m128 c2 = _mm_loadu_ps(reinterpret_cast<const float*>(r[2] + 4 * i));
      __m128 c3 = _mm_loadu_ps(reinterpret_cast<const float*>(r[3] + 4 * i));
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      const __m128 c[4] = {c0, c1, c2, c3};
      for (std::size_t j = 0; j < 4; ++j) {
        const __m256d x = _mm256_cvtps_pd(c[j]);
        const __m256d y = _mm256_broadcast_sd(b + i + j);
        if constexpr (K == VectorDistanceKind::L2) {
          const __m256d d = _mm256_sub_pd(x, y);
          acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(d, d));
        } else if constexpr (K == VectorDistanceKind::Inner) {
          acc[g] = _mm256_fmadd_pd(x, y, acc[g]);
        } else {
          acc[g] = _mm256_fmadd_pd(x, y, acc[g]);
          norm[g] = _mm256_fmadd_pd(x, x, norm[g]);
        }
      }
    }
  }
  alignas(32) double sum[B], sq[B];
  for (std::size_t g = 0; g < G; ++g) {
    _mm256_store_pd(sum + 4 * g, acc[g]);
    _mm256_store_pd(sq + 4 * g, norm[g]);
  }
  finish_rows<K, B>(rows, q, m, sum, sq, out, null);
}

// A float times a float is exact in double (24-bit significands make at most
// 48 bits; no overflow or underflow), so a fused multiply-add of such a
// product rounds once, as the separate multiply and add do: the same bits
// whenever the sum is a number. Products of differences (L2) are not exact
// and are never fused.
//
// A NaN is another matter: when two NaNs meet in a sum, which one it passes
// on (its sign decides where the row sorts) depends on the order of the
// instruction's operands, which the many-row forms do not keep. A row whose
// distance is NaN is measured again by the one-row form.
void remeasure_nan_rows(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                        const QueryVector& q, double* out, bool* null) {
  for (std::size_t r = 0; r < count; ++r)
    if (std::isnan(out[r])) distances_block<1>(kind, rows + r, q, out + r, null + r);
}

// Components i .. i + 7 of eight rows, transposed: c[j] holds component i + j
// of each row, a lane per row, as floats.
__attribute__((target("avx512f,avx2"), always_inline)) inline void transpose_eight_rows(const unsigned char* const* r,
                                                                                       std::size_t i, __m256* c) {
  __m256 a[8];
  for (std::size_t k = 0; k < 8; ++k) a[k] = _mm256_loadu_ps(reinterpret_cast<const float*>(r[k] + 4 * i));
  transpose_8x8(a, c);
}

// The same for sixteen rows in 512-bit registers, fewer shuffles a row: each
// register is loaded with row k in its low half and row k + 8 in its high
// half, the two in-lane steps run on both at once, and a two-register
// permute gathers each component: c[j] holds component i + j of rows 0..15.
// (The zero-masked forms with every lane kept are the same instructions; the
// unmasked ones trip -Wmaybe-uninitialized.)
__attribute__((target("avx512f,avx2"), always_inline)) inline void transpose_sixteen_rows(
    const unsigned char* const* r, std::size_t i, __m512* c) {
  __m512 a[8];
  for (std::size_t k = 0; k < 8; ++k) {
    const __m256 low = _mm256_loadu_ps(reinterpret_cast<const float*>(r[k] + 4 * i));
    const __m256 high = _mm256_loadu_ps(reinterpret_cast<const float*>(r[k + 8] + 4 * i));
    a[k] = _mm512_castpd_ps(
        _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
  }
  const __m512 t0 = _mm512_maskz_unpacklo_ps(0xFFFF, a[0], a[1]), t1 = _mm512_maskz_unpackhi_ps(0xFFFF, a[0], a[1]);
  const __m512 t2 = _mm512_maskz_unpacklo_ps(0xFFFF, a[2], a[3]), t3 = _mm512_maskz_unpackhi_ps(0xFFFF, a[2], a[3]);
  const __m512 t4 = _mm512_maskz_unpacklo_ps(0xFFFF, a[4], a[5]), t5 = _mm512_maskz_unpackhi_ps(0xFFFF, a[4], a[5]);
  const __m512 t6 = _mm512_maskz_unpacklo_ps(0xFFFF, a[6], a[7]), t7 = _mm512_maskz_unpackhi_ps(0xFFFF, a[6], a[7]);
  const __m512 u0 = _mm512_maskz_shuffle_ps(0xFFFF, t0, t2, 0x44), u1 = _mm512_maskz_shuffle_ps(0xFFFF, t0, t2, 0xEE);
  const __m512 u2 = _mm512_maskz_shuffle_ps(0xFFFF, t1, t3, 0x44), u3 = _mm512_maskz_shuffle_ps(0xFFFF, t1, t3, 0xEE);
  const __m512 u4 = _mm512_maskz_shuffle_ps(0xFFFF, t4, t6, 0x44), u5 = _mm512_maskz_shuffle_ps(0xFFFF, t4, t6, 0xEE);
  const __m512 u6 = _mm512_maskz_shuffle_ps(0xFFFF, t5, t7, 0x44), u7 = _mm512_maskz_shuffle_ps(0xFFFF, t5, t7, 0xEE);
  // The 128-bit quarters of u_j: component j of rows 0-3, j + 4 of rows 0-3,
  // j of rows 8-11, j + 4 of rows 8-11; of u_{j+4}: the same of rows 4-7 and
  // 12-15.
  const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i second = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  c[0] = _mm512_permutex2var_ps(u0, first, u4);
  c[1] = _mm512_permutex2var_ps(u1, first, u5);
  c[2] = _mm512_permutex2var_ps(u2, first, u6);
  c[3] = _mm512_permutex2var_ps(u3, first, u7);
  c[4] = _mm512_permutex2var_ps(u0, second, u4);
  c[5] = _mm512_permutex2var_ps(u1, second, u5);
  c[6] = _mm512_permutex2var_ps(u2, second, u6);
  c[7] = _mm512_permutex2var_ps(u3, second, u7);
}

// One step of a lane-per-row sum: component x (widened) against the query's y.
template <VectorDistanceKind K>
__attribute__((target("avx512f,avx2"), always_inline)) inline void accumulate_avx512(__m512d x, __m512d y, __m512d& acc,
                                                                                    __m512d& norm) {
  if constexpr (K == VectorDistanceKind::L2) {
    const __m512d d = _mm512_sub_pd(x, y);
    acc = _mm512_add_pd(acc, _mm512_mul_pd(d, d));
  } else if constexpr (K == VectorDistanceKind::Inner) {
    acc = _mm512_fmadd_pd(x, y, acc);
  } else {
    acc = _mm512_fmadd_pd(x, y, acc);
    norm = _mm512_fmadd_pd(x, x, norm);
  }
}

// distances_block<8> with AVX-512: eight rows per register, one lane per
// row, as distances_block_avx2 does with four (the same operations in the
// same order, so the same bits; the exact products fused into their sums as
// the note above says). Eight components of eight rows are loaded as
// floats, transposed in single precision and widened once each.
template <VectorDistanceKind K>
__attribute__((target("avx512f,avx2"))) void distances_block_avx512(const unsigned char* const* r,
                                                                    const QueryVector& q, double* out,
                                                                    bool* null) {
  const std::size_t n = q.components.size();
  const std::size_t m = n & ~std::size_t{7};
  const double* b = q.components.data();
  __m512d acc = _mm512_setzero_pd(), norm = _mm512_setzero_pd();
  for (std::size_t i = 0; i < m; i += 8) {
    __m256 c[8];
    transpose_eight_rows(r, i, c);
    for (std::size_t j = 0; j < 8; ++j)  // the unmasked conversion trips -Wmaybe-uninitialized
      accumulate_avx512<K>(_mm512_maskz_cvtps_pd(0xFF, c[j]), _mm512_set1_pd(b[i + j]), acc, norm);
  }
  alignas(64) double sum[8], sq[8];
  _mm512_store_pd(sum, acc);
  _mm512_store_pd(sq, norm);
  finish_rows<K, 8>(r, q, m, sum, sq, out, null);
}

// distances_block<16> with AVX-512: as distances_block_avx512, rows 0-7 and
// 8-15 in two registers whose chains of additions overlap in time.
template <VectorDistanceKind K>
__attribute__((target("avx512f,avx2"))) void distances_block_avx512_sixteen(const unsigned char* const* r,
                                                                            const QueryVector& q, double* out,
                                                                            bool* null) {
  const std::size_t n = q.components.size();
  const std::size_t m = n & ~std::size_t{7};
  const double* b = q.components.data();
  __m512d acc[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()}, norm[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
  for (std::size_t i = 0; i < m; i += 8) {
    __m512 c[8];
    transpose_sixteen_rows(r, i, c);
    for (std::size_t j = 0; j < 8; ++j) {
      const __m512d y = _mm512_set1_pd(b[i + j]);
      const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(c[j]), 0));
      const __m256 high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(c[j]), 1));
      accumulate_avx512<K>(_mm512_maskz_cvtps_pd(0xFF, low), y, acc[0], norm[0]);
      accumulate_avx512<K>(_mm512_maskz_cvtps_pd(0xFF, high), y, acc[1], norm[1]);
    }
  }
  alignas(64) double sum[16], sq[16];
  for (std::size_t g = 0; g < 2; ++g) {
    _mm512_store_pd(sum + 8 * g, acc[g]);
    _mm512_store_pd(sq + 8 * g, norm[g]);
  }
  finish_rows<K, 16>(r, q, m, sum, sq, out, null);
}

// The AVX2 form of vector_distances for one kind: blocks of 4 * G rows, then
// of four, then single rows.
template <VectorDistanceKind K, std::size_t G>
void distances_avx2(const unsigned char* const* rows, std::size_t count, const QueryVector& q, double* out,
                    bool* null) {
  std::size_t r = 0;
  for (; r + 4 * G <= count; r += 4 * G) distances_block_avx2<K, G>(rows + r, q, out + r, null + r);
  for (; r + 4 <= count; r += 4) distances_block_avx2<K, 1>(rows + r, q, out + r, null + r);
  for (; r < count; ++r) distances_block<1>(K, rows + r, q, out + r, null + r);
}

// The AVX-512 form: blocks of sixteen rows, then of eight, then the AVX2 form
// for the rest.
template <VectorDistanceKind K>
void distances_avx512(const unsigned char* const* rows, std::size_t count, const QueryVector& q, double* out,
                      bool* null) {
  std::size_t r = 0;
  for (; r + 16 <= count; r += 16) distances_block_avx512_sixteen<K>(rows + r, q, out + r, null + r);
  for (; r + 8 <= count; r += 8) distances_block_avx512<K>(rows + r, q, out + r, null + r);
  for (; r + 4 <= count; r += 4) distances_block_avx2<K, 1>(rows + r, q, out + r, null + r);
  for (; r < count; ++r) distances_block<1>(K, rows + r, q, out + r, null + r);
}

bool cpu_has_avx512() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && cpu_has_avx2_fma();
  }();
  return has;
}

}  // namespace

QueryVector make_query_vector(std::span<const float> b) {
  QueryVector q;
  q.components.reserve(b.size());
  for (const float f : b) {
    const double y = f;
    q.components.push_back(y);
    q.squared_norm += y * y;
  }
  return q;
}

std::optional<double> vector_distance(VectorDistanceKind kind, const unsigned char* a, const QueryVector& q) {
  double out;
  bool null;
  distances_block<1>(kind, &a, q, &out, &null);
  if (null) return std::nullopt;
  return out;
}

void vector_distances(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                      const QueryVector& q, double* out, bool* null) {
  if (!cpu_has_avx512()) return vector_distances_avx2(kind, rows, count, q, out, null);
  switch (kind) {
    case VectorDistanceKind::L2: distances_avx512<VectorDistanceKind::L2>(rows, count, q, out, null); break;
    case VectorDistanceKind::Inner: distances_avx512<VectorDistanceKind::Inner>(rows, count, q, out, null); break;
    case VectorDistanceKind::Cosine: distances_avx512<VectorDistanceKind::Cosine>(rows, count, q, out, null); break;
  }
  remeasure_nan_rows(kind, rows, count, q, out, null);
}

void vector_distances_avx2(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                           const QueryVector& q, double* out, bool* null) {
  if (!cpu_has_avx2_fma()) return vector_distances_portable(kind, rows, count, q, out, null);
  switch (kind) {
    case VectorDistanceKind::L2: distances_avx2<VectorDistanceKind::L2, 4>(rows, count, q, out, null); break;
    case VectorDistanceKind::Inner: distances_avx2<VectorDistanceKind::Inner, 4>(rows, count, q, out, null); break;
    case VectorDistanceKind::Cosine: distances_avx2<VectorDistanceKind::Cosine, 2>(rows, count, q, out, null); break;
  }
  remeasure_nan_rows(kind, rows, count, q, out, null);
}

void vector_distances_portable(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                               const QueryVector& q, double* out, bool* null) {
  std::size_t r = 0;
  for (; r + 8 <= count; r += 8) distances_block<8>(kind, rows + r, q, out + r, null + r);
  if (r + 4 <= count) {
    distances_block<4>(kind, rows + r, q, out + r, null + r);
    r += 4;
  }
  for (; r < count; ++r) distances_block<1>(kind, rows + r, q, out + r, null + r);
  remeasure_nan_rows(kind, rows, count, q, out, null);
}

ValueResult eval_vector_distance(const Value& left, const Value& right, int kind) {
  if (left.is_null() || right.is_null()) return Value::null();
  if (!left.is(ValueTag::Vector) || !right.is(ValueTag::Vector))
    return Err{SqlError::type_mismatch("VECTOR", type_pair(left, right, " vs "))};
  const auto a = left.as_vector();
  const auto b = right.as_vector();
  if (a.size() != b.size())
    return Err{
        SqlError::invalid_value(fmt::format("vector dimension mismatch: {} vs {}", a.size(), b.size()))};
  // The one-row arithmetic of distances_block, without building a QueryVector.
  const std::size_t n = a.size();
  switch (kind) {
    case 0: {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
      }
      return Value::real(std::sqrt(sum));
    }
    case 1: {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
      return Value::real(-dot);
    }
    default: {
      double dot = 0.0, na = 0.0, nb = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
      }
      const double p = std::sqrt(na) * std::sqrt(nb);
      if (p == 0.0) return Value::null();  // a zero vector has no direction
      return Value::real(1.0 - dot / p);
    }
  }
}

}  // namespace viduvurar::eval
