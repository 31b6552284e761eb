#include "storage/page/xxh64_x8.hpp"

// GCC 12 reports the "undefined" source operands inside the AVX-512
// intrinsics as maybe-uninitialized once they are inlined here (clang has
// no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <xxhash.h>

#include <cstring>

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;
constexpr std::size_t kStripe = 32;

inline std::uint64_t rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t read64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
inline std::uint32_t read32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t scalar_round(std::uint64_t acc, std::uint64_t input) noexcept {
  return rotl(acc + input * kP2, 31) * kP1;
}
inline std::uint64_t merge_round(std::uint64_t h, std::uint64_t v) noexcept {
  return (h ^ scalar_round(0, v)) * kP1 + kP4;
}

// The digest of one input from its four accumulators after `stripes` whole
// stripes: the merge, the length, the tail bytes and the avalanche.
std::uint64_t finish(const std::uint64_t v[4], const std::uint8_t* input, std::size_t stripes,
                     std::size_t len) noexcept {
  std::uint64_t h = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
  for (int k = 0; k < 4; ++k) h = merge_round(h, v[k]);
  h += len;
  const std::uint8_t* p = input + stripes * kStripe;
  std::size_t left = len - stripes * kStripe;
  for (; left >= 8; left -= 8, p += 8) h = rotl(h ^ scalar_round(0, read64(p)), 27) * kP1 + kP4;
  if (left >= 4) {
    h = rotl(h ^ (static_cast<std::uint64_t>(read32(p)) * kP1), 23) * kP2 + kP3;
    left -= 4;
    p += 4;
  }
  for (; left > 0; --left, ++p) h = rotl(h ^ (*p * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

#define VIDU_XXH_TARGET __attribute__((target("avx512f,avx512dq")))

VIDU_XXH_TARGET inline __m512i lane_round(__m512i acc, __m512i input, __m512i p1, __m512i p2) {
  return _mm512_mullo_epi64(_mm512_rol_epi64(_mm512_add_epi64(acc, _mm512_mullo_epi64(input, p2)), 31), p1);
}

// The accumulators of eight inputs after `stripes` stripes: acc[k][i] is
// accumulator k of input i.
VIDU_XXH_TARGET void stripes_x8(const std::uint8_t* const in[kXxh64Lanes], std::size_t stripes, std::uint64_t seed,
                                std::uint64_t acc[4][kXxh64Lanes]) {
  const __m512i p1 = _mm512_set1_epi64(static_cast<long long>(kP1));
  const __m512i p2 = _mm512_set1_epi64(static_cast<long long>(kP2));
  __m512i v0 = _mm512_set1_epi64(static_cast<long long>(seed + kP1 + kP2));
  __m512i v1 = _mm512_set1_epi64(static_cast<long long>(seed + kP2));
  __m512i v2 = _mm512_set1_epi64(static_cast<long long>(seed));
  __m512i v3 = _mm512_set1_epi64(static_cast<long long>(seed - kP1));
  // Word k of the stripe of input i goes to lane i of w[k]: inputs i and
  // i + 4 share a register, then two unpacks and two two-source permutes
  // finish the 8x4 transpose.
  const __m512i even_idx = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i odd_idx = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  for (std::size_t s = 0; s < stripes; ++s) {
    const std::size_t off = s * kStripe;
    __m512i z[4];
    for (int i = 0; i < 4; ++i) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + off));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i + 4] + off));
      z[i] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    }
    const __m512i t0 = _mm512_unpacklo_epi64(z[0], z[1]);
    const __m512i t1 = _mm512_unpackhi_epi64(z[0], z[1]);
    const __m512i t2 = _mm512_unpacklo_epi64(z[2], z[3]);
    const __m512i t3 = _mm512_unpackhi_epi64(z[2], z[3]);
    v0 = lane_round(v0, _mm512_permutex2var_epi64(t0, even_idx, t2), p1, p2);
    v1 = lane_round(v1, _mm512_permutex2var_epi64(t1, even_idx, t3), p1, p2);
    v2 = lane_round(v2, _mm512_permutex2var_epi64(t0, odd_idx, t2), p1, p2);
    v3 = lane_round(v3, _mm512_permutex2var_epi64(t1, odd_idx, t3), p1, p2);
  }
  _mm512_storeu_si512(acc[0], v0);
  _mm512_storeu_si512(acc[1], v1);
  _mm512_storeu_si512(acc[2], v2);
  _mm512_storeu_si512(acc[3], v3);
}

#undef VIDU_XXH_TARGET

}  // namespace

bool xxh64_x8_lanes() noexcept {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return has;
}

void xxh64_x8(const std::uint8_t* const* inputs, std::size_t count, std::size_t len, std::uint64_t seed,
              std::uint64_t* out) noexcept {
  if (count == 0) return;
  if (count == 1 || len < kStripe || !xxh64_x8_lanes()) {
    for (std::size_t i = 0; i < count; ++i) out[i] = XXH64(inputs[i], len, seed);
    return;
  }
  // Lanes without an input repeat the first one; their digests are dropped.
  const std::uint8_t* in[kXxh64Lanes];
  for (std::size_t i = 0; i < kXxh64Lanes; ++i) in[i] = inputs[i < count ? i : 0];
  const std::size_t stripes = len / kStripe;
  alignas(64) std::uint64_t acc[4][kXxh64Lanes];
  stripes_x8(in, stripes, seed, acc);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t v[4] = {acc[0][i], acc[1][i], acc[2][i], acc[3][i]};
    out[i] = finish(v, in[i], stripes, len);
  }
}

}  // namespace viduvurar::storage
