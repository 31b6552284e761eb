#include "storage/crypto/aes256_ctr_vaes.hpp"

#include "storage/crypto/clear_vector_registers.hpp"
#include "storage/crypto/kernel_switch.hpp"

// GCC 12 reports the "undefined" source operands inside the AVX-512
// intrinsics as maybe-uninitialized once they are inlined here (clang has
// no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "common/secret.hpp"

namespace viduvurar::storage {

namespace {

#define VIDU_AESNI_TARGET __attribute__((target("aes,sse4.1")))
#define VIDU_VAES_TARGET __attribute__((target("avx512f,avx512bw,vaes")))
#define VIDU_VAES256_TARGET __attribute__((target("avx2,vaes,aes")))

// ---- key expansion (FIPS 197 section 5.2 with the AES-NI assist) ----

// Folds w0..w3 of `prev` into a running xor (w0, w0^w1, w0^w1^w2, ...) and
// adds the broadcast assist word: one step of the schedule.
VIDU_AESNI_TARGET inline __m128i fold(__m128i prev, __m128i assist_word) {
  __m128i t = _mm_slli_si128(prev, 4);
  prev = _mm_xor_si128(prev, t);
  t = _mm_slli_si128(t, 4);
  prev = _mm_xor_si128(prev, t);
  t = _mm_slli_si128(t, 4);
  prev = _mm_xor_si128(prev, t);
  return _mm_xor_si128(prev, assist_word);
}

// Even round keys: RotWord(SubWord(last word)) xor rcon.
#define VIDU_AES_EVEN(prev_even, prev_odd, rcon) \
  fold(prev_even, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev_odd, rcon), 0xff))
// Odd round keys: SubWord(last word), no rotation and no rcon.
#define VIDU_AES_ODD(prev_odd, new_even) \
  fold(prev_odd, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(new_even, 0x00), 0xaa))

VIDU_AESNI_TARGET inline void store_round_key(Aes256Schedule& s, std::size_t r, __m128i k) {
  _mm_store_si128(reinterpret_cast<__m128i*>(s.round_key[r]), k);
}

// Round keys r and r + 1 from the two before them.
template <int kRcon>
VIDU_AESNI_TARGET inline void expand_pair(Aes256Schedule& s, std::size_t r, __m128i& even, __m128i& odd) {
  even = VIDU_AES_EVEN(even, odd, kRcon);
  store_round_key(s, r, even);
  odd = VIDU_AES_ODD(odd, even);
  store_round_key(s, r + 1, odd);
}

// Each round key goes to the schedule as soon as it is made, and only the
// last two stay live: nothing of the key is left in a spill slot.
VIDU_AESNI_TARGET void expand(const std::uint8_t* key, Aes256Schedule& s) {
  __m128i even = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  store_round_key(s, 0, even);
  store_round_key(s, 1, odd);
  expand_pair<0x01>(s, 2, even, odd);
  expand_pair<0x02>(s, 4, even, odd);
  expand_pair<0x04>(s, 6, even, odd);
  expand_pair<0x08>(s, 8, even, odd);
  expand_pair<0x10>(s, 10, even, odd);
  expand_pair<0x20>(s, 12, even, odd);
  store_round_key(s, 14, VIDU_AES_EVEN(even, odd, 0x40));
  // The last round keys are still in registers.
  clear_xmm_registers();
}

#undef VIDU_AES_EVEN
#undef VIDU_AES_ODD

// ---- counter mode ----

constexpr std::size_t kLanes = 8;                // zmm streams in flight
constexpr std::size_t kChunk = kLanes * 64;      // bytes per pass
constexpr std::uint64_t kChunkBlocks = kLanes * 4;

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// The counter blocks value + first .. value + first + 3, where value is the
// 128-bit integer hi:lo, in AES byte order (big-endian per block). A lane
// whose low half wraps carries one into its high half.
VIDU_VAES_TARGET inline __attribute__((always_inline)) __m512i counter_blocks(__m512i value, std::uint64_t first) {
  const auto f = static_cast<long long>(first);
  const __m512i add = _mm512_set_epi64(0, f + 3, 0, f + 2, 0, f + 1, 0, f);
  __m512i sum = _mm512_add_epi64(value, add);
  const auto carry = static_cast<__mmask8>(_mm512_cmplt_epu64_mask(sum, add) & 0x55);
  sum = _mm512_mask_add_epi64(sum, static_cast<__mmask8>(carry << 1), sum, _mm512_set1_epi64(1));
  const __m512i reverse = _mm512_set4_epi32(0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f);
  return _mm512_shuffle_epi8(sum, reverse);
}

// Round key r of the schedule in all four 128-bit lanes.
VIDU_VAES_TARGET inline __attribute__((always_inline)) __m512i round_key(const Aes256Schedule& s, std::size_t r) {
  return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(s.round_key[r])));
}

// out = in xor the keystream of N registers (4N blocks) from the counter
// hi:lo. With kTail, `bytes` (at most 64N, more than 64(N-1)) may end inside
// the last register, whose load and store are masked to the bytes there.
//
// The round keys are loaded from the schedule where each round uses them
// (a broadcast load costs no ALU slot) rather than held across passes: held
// in registers beside the 8 states and the counter constants, some of them
// were spilled to the stack by the compiler, where they would outlive the
// call.
template <std::size_t N, bool kTail>
VIDU_VAES_TARGET inline __attribute__((always_inline)) void xor_keystream(const Aes256Schedule& ks,
                                                                         std::uint64_t lo, std::uint64_t hi,
                                                                         const std::uint8_t* in,
                                                                         std::uint8_t* out, std::size_t bytes) {
  const __m512i value = _mm512_set_epi64(static_cast<long long>(hi), static_cast<long long>(lo),
                                         static_cast<long long>(hi), static_cast<long long>(lo),
                                         static_cast<long long>(hi), static_cast<long long>(lo),
                                         static_cast<long long>(hi), static_cast<long long>(lo));
  __m512i s[N];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_xor_si512(counter_blocks(value, 4 * j), round_key(ks, 0));
#pragma GCC unroll 14
  for (std::size_t r = 1; r < kAes256Rounds; ++r) {
    const __m512i rk = round_key(ks, r);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_aesenc_epi128(s[j], rk);
  }
  const __m512i last = round_key(ks, kAes256Rounds);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) s[j] = _mm512_aesenclast_epi128(s[j], last);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) {
    if (!kTail || j + 1 < N) {
      const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), s[j]);
      _mm512_storeu_si512(out + 64 * j, x);
    } else {
      const std::size_t n = bytes - 64 * j;
      const __mmask64 m = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
      const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, in + 64 * j), s[j]);
      _mm512_mask_storeu_epi8(out + 64 * j, m, x);
    }
  }
}

VIDU_VAES_TARGET void ctr(const Aes256Schedule& schedule, const std::uint8_t* iv16, const std::uint8_t* in,
                          std::uint8_t* out, std::size_t len) {
  const Aes256Schedule* keys = &schedule;
  std::uint64_t hi = load_be64(iv16);
  std::uint64_t lo = load_be64(iv16 + 8);
  for (; len >= kChunk; len -= kChunk, in += kChunk, out += kChunk) {
    // The empty asm hides from the compiler that the schedule's address is
    // the same every pass, so the round keys are loaded afresh each pass
    // instead of being hoisted out of the loop (and spilled).
    asm("" : "+r"(keys));
    xor_keystream<kLanes, false>(*keys, lo, hi, in, out, kChunk);
    lo += kChunkBlocks;
    hi += lo < kChunkBlocks ? 1 : 0;
  }
  switch ((len + 63) / 64) {
    case 0: break;
    case 1: xor_keystream<1, true>(*keys, lo, hi, in, out, len); break;
    case 2: xor_keystream<2, true>(*keys, lo, hi, in, out, len); break;
    case 3: xor_keystream<3, true>(*keys, lo, hi, in, out, len); break;
    case 4: xor_keystream<4, true>(*keys, lo, hi, in, out, len); break;
    case 5: xor_keystream<5, true>(*keys, lo, hi, in, out, len); break;
    case 6: xor_keystream<6, true>(*keys, lo, hi, in, out, len); break;
    case 7: xor_keystream<7, true>(*keys, lo, hi, in, out, len); break;
    default: xor_keystream<8, true>(*keys, lo, hi, in, out, len); break;
  }
  // Round keys and keystream are still in registers.
  clear_zmm_registers();
}

// ---- counter mode on 256-bit registers (VAES without AVX-512) ----
//
// Two counter blocks per ymm and eight ymm (16 blocks, 256 bytes) through
// every round: eight independent AESENCs cover the unit's latency, as the
// eight zmm streams do above. AVX2 has neither unsigned 64-bit compares nor
// byte-masked loads, so the carry is found with a signed compare of
// sign-flipped halves, and a last register that is only partly in the
// message goes through a stack block that is wiped afterwards.

constexpr std::size_t kLanes256 = 8;                    // ymm streams in flight
constexpr std::size_t kChunk256 = kLanes256 * 32;       // bytes per pass
constexpr std::uint64_t kChunkBlocks256 = kLanes256 * 2;

// The counter blocks value + first and value + first + 1, where value is
// the 128-bit integer hi:lo in both lanes, in AES byte order.
VIDU_VAES256_TARGET inline __attribute__((always_inline)) __m256i counter_blocks256(__m256i value,
                                                                                  std::uint64_t first) {
  const auto f = static_cast<long long>(first);
  const __m256i add = _mm256_set_epi64x(0, f + 1, 0, f);
  const __m256i sum = _mm256_add_epi64(value, add);
  const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL));
  // All ones in a low half that wrapped (sum < add, unsigned).
  const __m256i wrapped = _mm256_and_si256(
      _mm256_cmpgt_epi64(_mm256_xor_si256(add, flip), _mm256_xor_si256(sum, flip)), _mm256_set_epi64x(0, -1, 0, -1));
  // Moved into the high half of its lane, all ones is minus one.
  const __m256i carried = _mm256_sub_epi64(sum, _mm256_slli_si256(wrapped, 8));
  const __m256i reverse = _mm256_set_epi32(0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f, 0x00010203, 0x04050607,
                                           0x08090a0b, 0x0c0d0e0f);
  return _mm256_shuffle_epi8(carried, reverse);
}

VIDU_VAES256_TARGET inline __attribute__((always_inline)) __m256i round_key256(const Aes256Schedule& s,
                                                                              std::size_t r) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(s.round_key[r])));
}

// out = in xor the keystream of N registers (2N blocks) from the counter
// hi:lo; `bytes` is at most 32N and, with kTail, more than 32(N-1).
template <std::size_t N, bool kTail>
VIDU_VAES256_TARGET inline __attribute__((always_inline)) void xor_keystream256(const Aes256Schedule& ks,
                                                                               std::uint64_t lo, std::uint64_t hi,
                                                                               const std::uint8_t* in,
                                                                               std::uint8_t* out, std::size_t bytes) {
  const __m256i value = _mm256_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo),
                                          static_cast<long long>(hi), static_cast<long long>(lo));
  __m256i s[N];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) s[j] = _mm256_xor_si256(counter_blocks256(value, 2 * j), round_key256(ks, 0));
#pragma GCC unroll 14
  for (std::size_t r = 1; r < kAes256Rounds; ++r) {
    const __m256i rk = round_key256(ks, r);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) s[j] = _mm256_aesenc_epi128(s[j], rk);
  }
  const __m256i last = round_key256(ks, kAes256Rounds);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) s[j] = _mm256_aesenclast_epi128(s[j], last);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < N; ++j) {
    if (!kTail || bytes >= 32 * (j + 1)) {
      const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j)), s[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), x);
    } else {
      const std::size_t n = bytes - 32 * j;
      alignas(32) std::uint8_t block[32] = {};
      std::memcpy(block, in + 32 * j, n);
      _mm256_store_si256(reinterpret_cast<__m256i*>(block),
                         _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(block)), s[j]));
      std::memcpy(out + 32 * j, block, n);
      secure_zero(block, sizeof block);
    }
  }
}

VIDU_VAES256_TARGET void ctr256(const Aes256Schedule& schedule, const std::uint8_t* iv16, const std::uint8_t* in,
                                std::uint8_t* out, std::size_t len) {
  const Aes256Schedule* keys = &schedule;
  std::uint64_t hi = load_be64(iv16);
  std::uint64_t lo = load_be64(iv16 + 8);
  for (; len >= kChunk256; len -= kChunk256, in += kChunk256, out += kChunk256) {
    // Round keys loaded afresh each pass, as in ctr above.
    asm("" : "+r"(keys));
    xor_keystream256<kLanes256, false>(*keys, lo, hi, in, out, kChunk256);
    lo += kChunkBlocks256;
    hi += lo < kChunkBlocks256 ? 1 : 0;
  }
  switch ((len + 31) / 32) {
    case 0: break;
    case 1: xor_keystream256<1, true>(*keys, lo, hi, in, out, len); break;
    case 2: xor_keystream256<2, true>(*keys, lo, hi, in, out, len); break;
    case 3: xor_keystream256<3, true>(*keys, lo, hi, in, out, len); break;
    case 4: xor_keystream256<4, true>(*keys, lo, hi, in, out, len); break;
    case 5: xor_keystream256<5, true>(*keys, lo, hi, in, out, len); break;
    case 6: xor_keystream256<6, true>(*keys, lo, hi, in, out, len); break;
    case 7: xor_keystream256<7, true>(*keys, lo, hi, in, out, len); break;
    default: xor_keystream256<8, true>(*keys, lo, hi, in, out, len); break;
  }
  clear_ymm_registers();
}

std::atomic<bool> kernel_disabled{false};

// VAES from CPUID (leaf 7, ECX bit 9): clang before 16 has no "vaes" for
// __builtin_cpu_supports. Whether the OS saves the 512-bit state is the
// check of __builtin_cpu_supports("avx512f"), asked beside it.
bool cpu_has_vaes() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & (1U << 9)) != 0;
}

// Which kernel the CPU runs: none, 256-bit registers or 512-bit ones.
enum class Width : std::uint8_t { None, Ymm, Zmm };

Width cpu_width() noexcept {
  static const Width width = [] {
    if (kernel_switched_off("VIDUVURAR_AES_VAES") || !cpu_has_vaes() || !__builtin_cpu_supports("aes")) {
      return Width::None;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Width::Zmm;
    return __builtin_cpu_supports("avx2") ? Width::Ymm : Width::None;
  }();
  return width;
}

}  // namespace

bool aes256_ctr_vaes_supported() noexcept {
  return cpu_width() != Width::None && !kernel_disabled.load(std::memory_order_relaxed);
}

bool aes256_ctr_vaes_wide() noexcept { return cpu_width() == Width::Zmm; }

void aes256_ctr_vaes_set_disabled(bool disabled) noexcept {
  kernel_disabled.store(disabled, std::memory_order_relaxed);
}

void aes256_expand_key(const SecretKey32& key, Aes256Schedule& schedule) noexcept { expand(key.data(), schedule); }

void aes256_ctr_vaes(const Aes256Schedule& schedule, const std::uint8_t* iv16, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t len) noexcept {
  if (cpu_width() == Width::Zmm) {
    ctr(schedule, iv16, in, out, len);
  } else {
    ctr256(schedule, iv16, in, out, len);
  }
}

}  // namespace viduvurar::storage
