/*
 * Mixes one 64-byte block into a chaining value, with scalar code or with SSE4.1 rows. A call to
 * the dispatcher looks at a cached CPU test and at a process-wide atomic switch, then hands its
 * arguments unchanged to one kernel. Either kernel builds sixteen state words from the chaining
 * value, constants, counter, length and flags, runs seven rounds in schedule order and folds the
 * two halves of the state together. Builds for other targets keep the same entry points, with the
 * SSE4.1 one forwarding to the portable code.
 */
#include "storage/crypto/blake3_compress.hpp"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The guard asks for GCC or Clang as well as x86-64, since the target attribute and
// __builtin_cpu_supports below are their extensions.
#define VIDU_BLAKE3_SSE41 1
#endif

#include "common/bytes.hpp"
#include "storage/crypto/kernel_switch.hpp"

namespace viduvurar::storage {

namespace {

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit word.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Additions wrap modulo 2^32, as unsigned arithmetic does. Each line uses the result of the one
// before, so the order is fixed, and the four indices must differ.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The static is built on the first call, and C++ makes that safe across threads. The environment
// is consulted only then, so changing the variable later has no effect.
std::atomic<Blake3Simd>& simd_switch() noexcept {
  static std::atomic<Blake3Simd> kernels{kernel_switched_off("VIDUVURAR_BLAKE3_SIMD") ? Blake3Simd::kNone
                                                                                       : Blake3Simd::kAll};
  return kernels;
}

}  // namespace

void blake3_compress_portable(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) noexcept {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  // The counter is split low word first: 0x100000002 gives v[12] = 2 and v[13] = 1.
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kBlake3Iv[0],
                         kBlake3Iv[1],
                         kBlake3Iv[2],
                         kBlake3Iv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  // Rounds pick words through the schedule row, so m itself is never reordered.
  for (const auto& s : kBlake3Schedule) {
    VIDU_BLAKE3_ROUND(g, v, m, s);
  }
  // out[i] is written before cv[i] is read, which is why out must not overlap cv.
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

#ifdef VIDU_BLAKE3_SSE41

bool blake3_have_sse41() noexcept {
  static const bool yes = __builtin_cpu_supports("sse4.1");
  return yes;
}

namespace {

// The state as four rows of four words: a = v0..3, b = v4..7, c = v8..11,
// d = v12..15. One G step runs the four columns (or, once the rows are
// rotated, the four diagonals) at once, lane i of each row being one G.

__attribute__((target("sse4.1"))) inline __m128i rotr16(__m128i x) {
  // Moves whole bytes within each word: 0x11223344 lies in memory as 44 33 22 11, becomes 22 11 44
  // 33, and reads back as 0x33441122.
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
__attribute__((target("sse4.1"))) inline __m128i rotr8(__m128i x) {
  // The same method one byte along: 0x11223344 becomes 0x44112233.
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
__attribute__((target("sse4.1"))) inline __m128i rotr12(__m128i x) {
  // Twelve is not a whole number of bytes, so a byte shuffle cannot do it; the two shift counts
  // must add up to 32.
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
__attribute__((target("sse4.1"))) inline __m128i rotr7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// The same eight steps as the scalar g, with x and y carrying one message word per lane.
__attribute__((target("sse4.1"))) inline void g_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x,
                                                    __m128i y) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), x);
  d = rotr16(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr12(_mm_xor_si128(b, c));
  a = _mm_add_epi32(_mm_add_epi32(a, b), y);
  d = rotr8(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr7(_mm_xor_si128(b, c));
}

// Rotates rows b, c, d left by one, two and three lanes: lane i then holds
// diagonal i (v[i], v[4 + (i+1)%4], v[8 + (i+2)%4], v[12 + (i+3)%4]).
__attribute__((target("sse4.1"))) inline void diagonalize(__m128i& b, __m128i& c, __m128i& d) {
  // _MM_SHUFFLE lists the source lanes from the highest down, so this makes b hold v5, v6, v7, v4.
  b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
}
__attribute__((target("sse4.1"))) inline void undiagonalize(__m128i& b, __m128i& c, __m128i& d) {
  // Turns b and d the opposite way by the same distance. A turn by two lanes is its own inverse,
  // so c uses the same constant both times.
  b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// Words i0..i3 of m, lane by lane.
__attribute__((target("sse4.1"))) inline __m128i gather(const std::uint32_t* m, int i0, int i1, int i2, int i3) {
  return _mm_setr_epi32(static_cast<int>(m[i0]), static_cast<int>(m[i1]), static_cast<int>(m[i2]),
                        static_cast<int>(m[i3]));
}

}  // namespace

// The attribute compiles this one function for SSE4.1 while the rest of the file keeps the build's
// baseline, so it must run only after the CPU test has passed.
__attribute__((target("sse4.1"))) void blake3_compress_sse41(const std::uint32_t cv[8],
                                                             const std::uint8_t block[64],
                                                             std::uint64_t counter, std::uint32_t block_len,
                                                             std::uint32_t flags,
                                                             std::uint32_t out[16]) noexcept {
  alignas(16) std::uint32_t m[16];
  std::memcpy(m, block, sizeof m);  // x86 is little-endian
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i a = cv_lo;
  __m128i b = cv_hi;
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlake3Iv));
  __m128i d = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                             static_cast<int>(static_cast<std::uint32_t>(counter >> 32)),
                             static_cast<int>(block_len), static_cast<int>(flags));
  // Unrolled, the schedule's word indices become constant offsets.
#pragma GCC unroll 7
  for (const auto& s : kBlake3Schedule) {
    // Column i takes s[2i] as its first word and s[2i + 1] as its second, hence the even and odd
    // picks. In the second schedule row x is m[2], m[3], m[7], m[4] and y is m[6], m[10], m[0],
    // m[13].
    g_rows(a, b, c, d, gather(m, s[0], s[2], s[4], s[6]), gather(m, s[1], s[3], s[5], s[7]));
    diagonalize(b, c, d);
    g_rows(a, b, c, d, gather(m, s[8], s[10], s[12], s[14]), gather(m, s[9], s[11], s[13], s[15]));
    // The rows must be back in column order before the next round and before the final XORs, which
    // pair words by lane.
    undiagonalize(b, c, d);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_xor_si128(b, d));
  // Uses the chaining value kept in registers since the start, not a fresh read of cv.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_xor_si128(c, cv_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_xor_si128(d, cv_hi));
}

#else

bool blake3_have_sse41() noexcept { return false; }

void blake3_compress_sse41(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                           std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) noexcept {
  blake3_compress_portable(cv, block, counter, block_len, flags, out);
}

#endif  // VIDU_BLAKE3_SSE41

void blake3_compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                     std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) noexcept {
  // The CPU answer cannot change, so it is kept; the switch is read on every call, so a new
  // setting counts from the next block. kChunksOnly falls to the portable kernel here.
  static const bool sse41 = blake3_have_sse41();
  if (sse41 && blake3_simd() == Blake3Simd::kAll) {
    blake3_compress_sse41(cv, block, counter, block_len, flags, out);
  } else {
    blake3_compress_portable(cv, block, counter, block_len, flags, out);
  }
}

// Relaxed order is enough because the switch guards no other data, and a thread that sees an older
// setting still gets the same output words.
Blake3Simd blake3_simd() noexcept { return simd_switch().load(std::memory_order_relaxed); }

void blake3_use_simd(Blake3Simd kernels) noexcept { simd_switch().store(kernels, std::memory_order_relaxed); }

}  // namespace viduvurar::storage
