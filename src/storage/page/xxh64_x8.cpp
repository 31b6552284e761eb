#include "storage/page/xxh64_x8.hpp"

// GCC 12 reports the "undefined" source operands inside the AVX-512
// intrinsics as maybe-uninitialized once they are inlined here (clang has
// no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

#define VIDU_XXH2_TARGET __attribute__((target("avx2")))

// The low 64 bits of a * b in each lane, b's halves given (AVX2 has no
// 64-bit product): lo(a) lo(b) + ((hi(a) lo(b) + lo(a) hi(b)) << 32).
VIDU_XXH2_TARGET inline __m256i mul64(__m256i a, __m256i b, __m256i b_hi) {
  const __m256i low = _mm256_mul_epu32(a, b);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b), _mm256_mul_epu32(a, b_hi));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

VIDU_XXH2_TARGET inline __m256i lane_round4(__m256i acc, __m256i input, __m256i p1, __m256i p1_hi, __m256i p2,
                                             __m256i p2_hi) {
  const __m256i x = _mm256_add_epi64(acc, mul64(input, p2, p2_hi));
  return mul64(_mm256_or_si256(_mm256_slli_epi64(x, 31), _mm256_srli_epi64(x, 33)), p1, p1_hi);
}

// stripes_x8 for four inputs, one per 64-bit lane of AVX2 registers:
// acc[k][i] is accumulator k of input i.
VIDU_XXH2_TARGET void stripes_x4(const std::uint8_t* const in[4], std::size_t stripes, std::uint64_t seed,
                                 std::uint64_t acc[4][4]) {
  const __m256i p1 = _mm256_set1_epi64x(static_cast<long long>(kP1));
  const __m256i p1_hi = _mm256_set1_epi64x(static_cast<long long>(kP1 >> 32));
  const __m256i p2 = _mm256_set1_epi64x(static_cast<long long>(kP2));
  const __m256i p2_hi = _mm256_set1_epi64x(static_cast<long long>(kP2 >> 32));
  __m256i v0 = _mm256_set1_epi64x(static_cast<long long>(seed + kP1 + kP2));
  __m256i v1 = _mm256_set1_epi64x(static_cast<long long>(seed + kP2));
  __m256i v2 = _mm256_set1_epi64x(static_cast<long long>(seed));
  __m256i v3 = _mm256_set1_epi64x(static_cast<long long>(seed - kP1));
  for (std::size_t s = 0; s < stripes; ++s) {
    const std::size_t off = s * kStripe;
    const __m256i z0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[0] + off));
    const __m256i z1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[1] + off));
    const __m256i z2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[2] + off));
    const __m256i z3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[3] + off));
    // Word k of input i to lane i of w_k: a 4x4 transpose of 64-bit words.
    const __m256i t0 = _mm256_unpacklo_epi64(z0, z1);
    const __m256i t1 = _mm256_unpackhi_epi64(z0, z1);
    const __m256i t2 = _mm256_unpacklo_epi64(z2, z3);
    const __m256i t3 = _mm256_unpackhi_epi64(z2, z3);
    v0 = lane_round4(v0, _mm256_permute2x128_si256(t0, t2, 0x20), p1, p1_hi, p2, p2_hi);
    v1 = lane_round4(v1, _mm256_permute2x128_si256(t1, t3, 0x20), p1, p1_hi, p2, p2_hi);
    v2 = lane_round4(v2, _mm256_permute2x128_si256(t0, t2, 0x31), p1, p1_hi, p2, p2_hi);
    v3 = lane_round4(v3, _mm256_permute2x128_si256(t1, t3, 0x31), p1, p1_hi, p2, p2_hi);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc[0]), v0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc[1]), v1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc[2]), v2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc[3]), v3);
}

#undef VIDU_XXH2_TARGET

// The four-lane kernel on inputs [0, count) (2 <= count <= 4); unused
// lanes repeat the first input and their digests are dropped.
void xxh64_x4(const std::uint8_t* const* inputs, std::size_t count, std::size_t len, std::uint64_t seed,
              std::uint64_t* out) noexcept {
  const std::uint8_t* in[4];
  for (std::size_t i = 0; i < 4; ++i) in[i] = inputs[i < count ? i : 0];
  const std::size_t stripes = len / kStripe;
  alignas(32) std::uint64_t acc[4][4];
  stripes_x4(in, stripes, seed, acc);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t v[4] = {acc[0][i], acc[1][i], acc[2][i], acc[3][i]};
    out[i] = finish(v, in[i], stripes, len);
  }
}

std::atomic<bool> lanes_disabled{false};

// VIDUVURAR_XXH64_LANES=0 turns both lane kernels off for the process (read
// once), as the crypto kernels' switches do, so one build can be timed with
// and without them.
bool lanes_switched_off() noexcept {
  static const bool off = [] {
    const char* setting = std::getenv("VIDUVURAR_XXH64_LANES");
    return setting != nullptr && std::strcmp(setting, "0") == 0;
  }();
  return off;
}

}  // namespace

bool xxh64_x8_lanes() noexcept {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && !lanes_switched_off();
  return has && !lanes_disabled.load(std::memory_order_relaxed);
}

bool xxh64_x4_lanes() noexcept {
  static const bool has = __builtin_cpu_supports("avx2") && !lanes_switched_off();
  return has && !lanes_disabled.load(std::memory_order_relaxed);
}

void xxh64_lanes_set_disabled(bool disabled) noexcept { lanes_disabled.store(disabled, std::memory_order_relaxed); }

void xxh64_x8(const std::uint8_t* const* inputs, std::size_t count, std::size_t len, std::uint64_t seed,
              std::uint64_t* out) noexcept {
  if (count == 0) return;
  if (count > 1 && len >= kStripe && !xxh64_x8_lanes() && xxh64_x4_lanes()) {
    // Groups of up to four, a last single input by the library.
    std::size_t at = 0;
    for (; count - at >= 2; at += std::min<std::size_t>(4, count - at)) {
      xxh64_x4(inputs + at, std::min<std::size_t>(4, count - at), len, seed, out + at);
    }
    if (at < count) out[at] = XXH64(inputs[at], len, seed);
    return;
  }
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
