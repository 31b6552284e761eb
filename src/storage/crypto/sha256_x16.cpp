#include "storage/crypto/sha256_x16.hpp"

#include "storage/crypto/clear_vector_registers.hpp"
#include "storage/crypto/kernel_switch.hpp"
#include "storage/crypto/sha256_block.hpp"

// GCC 12 reports the "undefined" source operands inside the AVX-512
// intrinsics as maybe-uninitialized once they are inlined here (clang has
// no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <atomic>

namespace viduvurar::storage {

namespace {

#define VIDU_X16_TARGET __attribute__((target("avx512f,avx512bw")))

// Ternary-logic truth tables over (a, b, c) = (0xF0, 0xCC, 0xAA).
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xCA;    // a ? b : c
constexpr int kMajority = 0xE8;  // at least two of a, b, c

VIDU_X16_TARGET inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, kXor3);
}
VIDU_X16_TARGET inline __m512i big_sigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 2), _mm512_ror_epi32(x, 13), _mm512_ror_epi32(x, 22));
}
VIDU_X16_TARGET inline __m512i big_sigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 6), _mm512_ror_epi32(x, 11), _mm512_ror_epi32(x, 25));
}
VIDU_X16_TARGET inline __m512i small_sigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
}
VIDU_X16_TARGET inline __m512i small_sigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10));
}

VIDU_X16_TARGET inline __m512i plus_k(__m512i w, std::uint32_t k) {
  return _mm512_add_epi32(w, _mm512_set1_epi32(static_cast<int>(k)));
}

// Blocks ahead of the one being hashed that a copying pass asks the memory
// system for, per lane: its sources are far from the cache (a file mapping
// scanned once), and the hardware streamers stop at each 4 KiB page. A
// prefetch past the end of an input is harmless (it never faults). Two
// blocks ahead (about 0.6 us of lane work) measured best on a scan of 8 KiB
// overflow pages: -10% against -4.5% without prefetching, -7% at eight.
constexpr std::size_t kPrefetchAhead = 2;

// Loads block `block` of the 16 inputs and turns it lane-wise: w[j] holds the
// big-endian word j of every lane. A 16x16 transpose of 32-bit elements in
// three steps (32-bit and 64-bit unpacks inside 128-bit lanes, then two
// 128-bit lane shuffles), followed by the byte swap.
//
// With kCopy, each lane's 64 loaded bytes are also stored to output[lane] +
// offset (a null output skips the store) from the very register that feeds
// the transpose: the empty asm makes the loaded value opaque, so the
// compiler can neither load the input a second time for the hash nor forward
// a different load to the store. What is hashed is what was copied, whatever
// another writer does to the input meanwhile.
template <bool kCopy>
VIDU_X16_TARGET inline void load_transposed(const std::array<const std::uint8_t*, kShaLanes>& input,
                                            const std::array<std::uint8_t*, kShaLanes>* output,
                                            std::size_t offset, __m512i w[16]) {
  __m512i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(input[i] + offset);
  if constexpr (kCopy) {
    for (int i = 0; i < 16; ++i) {
      __asm__ volatile("" : "+v"(r[i]));
      std::uint8_t* to = (*output)[i];
      if (to != nullptr) _mm512_storeu_si512(to + offset, r[i]);
      _mm_prefetch(reinterpret_cast<const char*>(input[i] + offset + kPrefetchAhead * kShaBlock), _MM_HINT_T0);
    }
  }
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g + j] holds, in 128-bit lane k, rows 4g..4g+3 of column 4k + j.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    const int b = 4 * g;
    u[b + 0] = _mm512_unpacklo_epi64(t[b + 0], t[b + 2]);
    u[b + 1] = _mm512_unpackhi_epi64(t[b + 0], t[b + 2]);
    u[b + 2] = _mm512_unpacklo_epi64(t[b + 1], t[b + 3]);
    u[b + 3] = _mm512_unpackhi_epi64(t[b + 1], t[b + 3]);
  }
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  for (int j = 0; j < 4; ++j) {
    const __m512i lo_a = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const __m512i hi_a = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i lo_b = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const __m512i hi_b = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    w[0 + j] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(lo_a, lo_b, 0x88), swap);
    w[4 + j] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(lo_a, lo_b, 0xDD), swap);
    w[8 + j] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(hi_a, hi_b, 0x88), swap);
    w[12 + j] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(hi_a, hi_b, 0xDD), swap);
  }
}

// One round with the working variables named in rotation: the caller passes
// them shifted by one per round, so no register moves are needed.
#define VIDU_X16_ROUND(a, b, c, d, e, f, g, h, kw)                                                         \
  do {                                                                                                     \
    const __m512i t1 = _mm512_add_epi32(                                                                   \
        _mm512_add_epi32(h, big_sigma1(e)),                                                                \
        _mm512_add_epi32(_mm512_ternarylogic_epi32(e, f, g, kChoose), kw));                                \
    const __m512i t2 = _mm512_add_epi32(big_sigma0(a), _mm512_ternarylogic_epi32(a, b, c, kMajority));   \
    d = _mm512_add_epi32(d, t1);                                                                           \
    h = _mm512_add_epi32(t1, t2);                                                                          \
  } while (0)

template <bool kCopy>
VIDU_X16_TARGET void compress_blocks(Sha256Lanes& state, const std::array<const std::uint8_t*, kShaLanes>& input,
                                     const std::array<std::uint8_t*, kShaLanes>* output, std::size_t blocks) {
  // The chaining values stay in memory between blocks: the 32 registers go
  // to the working variables and the 16 schedule words.
  for (std::size_t block = 0; block < blocks; ++block) {
    __m512i w[16];
    load_transposed<kCopy>(input, output, block * kShaBlock, w);
    __m512i a = _mm512_load_si512(state.h[0]), b = _mm512_load_si512(state.h[1]);
    __m512i c = _mm512_load_si512(state.h[2]), d = _mm512_load_si512(state.h[3]);
    __m512i e = _mm512_load_si512(state.h[4]), f = _mm512_load_si512(state.h[5]);
    __m512i g = _mm512_load_si512(state.h[6]), h = _mm512_load_si512(state.h[7]);
    for (int base = 0; base < 64; base += 16) {
      if (base > 0) {
        // The schedule of the next 16 rounds, in place over the ring of 16.
        for (int j = 0; j < 16; ++j) {
          w[j] = _mm512_add_epi32(_mm512_add_epi32(w[j], small_sigma1(w[(j + 14) & 15])),
                                  _mm512_add_epi32(small_sigma0(w[(j + 1) & 15]), w[(j + 9) & 15]));
        }
      }
      const std::uint32_t* k = kSha256RoundK + base;
      for (int j = 0; j < 16; j += 8) {
        VIDU_X16_ROUND(a, b, c, d, e, f, g, h, plus_k(w[j + 0], k[j + 0]));
        VIDU_X16_ROUND(h, a, b, c, d, e, f, g, plus_k(w[j + 1], k[j + 1]));
        VIDU_X16_ROUND(g, h, a, b, c, d, e, f, plus_k(w[j + 2], k[j + 2]));
        VIDU_X16_ROUND(f, g, h, a, b, c, d, e, plus_k(w[j + 3], k[j + 3]));
        VIDU_X16_ROUND(e, f, g, h, a, b, c, d, plus_k(w[j + 4], k[j + 4]));
        VIDU_X16_ROUND(d, e, f, g, h, a, b, c, plus_k(w[j + 5], k[j + 5]));
        VIDU_X16_ROUND(c, d, e, f, g, h, a, b, plus_k(w[j + 6], k[j + 6]));
        VIDU_X16_ROUND(b, c, d, e, f, g, h, a, plus_k(w[j + 7], k[j + 7]));
      }
    }
    const __m512i out[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) {
      _mm512_store_si512(state.h[i], _mm512_add_epi32(_mm512_load_si512(state.h[i]), out[i]));
    }
  }
  // Chaining values of keyed mid-states are still in registers.
  clear_zmm_registers();
}

#undef VIDU_X16_ROUND

}  // namespace

namespace {
std::atomic<bool> lanes_disabled{false};
}

bool sha256_x16_supported() noexcept {
  static const bool cpu_has = [] {
    if (kernel_switched_off("VIDUVURAR_SHA256_LANES")) return false;
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }();
  return cpu_has && !lanes_disabled.load(std::memory_order_relaxed);
}

void sha256_x16_set_disabled(bool disabled) noexcept {
  lanes_disabled.store(disabled, std::memory_order_relaxed);
}

void sha256_x16_blocks(Sha256Lanes& state, const std::array<const std::uint8_t*, kShaLanes>& input,
                       std::size_t blocks) noexcept {
  compress_blocks<false>(state, input, nullptr, blocks);
}

void sha256_x16_blocks_copying(Sha256Lanes& state, const std::array<const std::uint8_t*, kShaLanes>& input,
                               const std::array<std::uint8_t*, kShaLanes>& output, std::size_t blocks) noexcept {
  compress_blocks<true>(state, input, &output, blocks);
}

}  // namespace viduvurar::storage
