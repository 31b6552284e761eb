// transpose_8x8: eight rows of eight floats (one 256-bit register each)
// turned into their eight columns, column j holding element j of every row,
// a lane per row. Moves values only (unpacks, shuffles and lane permutes),
// so every bit is kept; compiled for AVX2 into whichever caller has it.
#pragma once

#include <immintrin.h>

namespace viduvurar {

__attribute__((target("avx2"), always_inline)) inline void transpose_8x8(const __m256* rows, __m256* columns) {
  const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]), t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
  const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]), t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
  const __m256 t4 = _mm256_unpacklo_ps(rows[4], rows[5]), t5 = _mm256_unpackhi_ps(rows[4], rows[5]);
  const __m256 t6 = _mm256_unpacklo_ps(rows[6], rows[7]), t7 = _mm256_unpackhi_ps(rows[6], rows[7]);
  // u_j: elements j and j + 4 of rows 0-3 (u0 .. u3) and of rows 4-7 (u4 .. u7).
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  columns[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  columns[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  columns[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  columns[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  columns[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  columns[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  columns[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  columns[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

}  // namespace viduvurar
