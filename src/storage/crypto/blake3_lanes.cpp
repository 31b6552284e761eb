/*
 * Runs eight BLAKE3 compressions side by side by keeping word j of all eight states in one
 * register. The three entry points are thin wrappers over a single template, which takes the
 * blocks per lane and the chunk or parent shape at compile time. It picks an input pointer for
 * each lane, transposes message bytes into word registers, runs the shared round macro block after
 * block, then transposes the chaining values back and stores the lanes in use. Without AVX2
 * support in the build the availability test returns false and the kernels trap, so callers must
 * ask first.
 */
#include "storage/crypto/blake3_lanes.hpp"

#include "storage/crypto/blake3_compress.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VIDU_BLAKE3_AVX2 1
#endif

namespace viduvurar::storage {

#ifdef VIDU_BLAKE3_AVX2

bool blake3_have_avx2() noexcept {
  // Tested once and cached; the functions below execute AVX2 instructions without checking again.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

namespace {

// Serves the rotations by 12 and 7, which are not whole bytes and so cannot be byte shuffles.
__attribute__((target("avx2"))) inline __m256i lanes_rotr(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}
__attribute__((target("avx2"))) inline __m256i lanes_rotr16(__m256i x) {
  // The sixteen-byte pattern is written twice because the AVX2 byte shuffle works inside each
  // 128-bit half and cannot cross between them.
  const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                     4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(x, m);
}
__attribute__((target("avx2"))) inline __m256i lanes_rotr8(__m256i x) {
  const __m256i m = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                                     7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return _mm256_shuffle_epi8(x, m);
}

// One G for eight independent states: indices choose state words, as in the scalar version, and no
// data crosses lanes.
__attribute__((target("avx2"))) inline void lanes_g(__m256i* v, int a, int b, int c, int d, __m256i x,
                                                    __m256i y) {
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), x);
  v[d] = lanes_rotr16(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = lanes_rotr(_mm256_xor_si256(v[b], v[c]), 12);
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), y);
  v[d] = lanes_rotr8(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = lanes_rotr(_mm256_xor_si256(v[b], v[c]), 7);
}

// Rows r[0..7] of 32-bit words become columns: r[i] word j -> r[j] lane i.
__attribute__((target("avx2"))) inline void lanes_transpose8(__m256i r[8]) {
  __m256i t[8];
  // Interleaves row pairs within each 128-bit half: t[0] holds words 0, 0, 1, 1 of rows 0 and 1 in
  // its low half, and words 4, 4, 5, 5 in its high half.
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  __m256i u[8];
  // Joins pairs into fours: u[0] now has word 0 of rows 0 to 3 in the low half and word 4 of the
  // same rows in the high half.
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // 0x20 joins the two low halves and 0x31 the two high ones, so r[0] gets word 0 of all eight
  // rows and r[4] gets word 4. Working through t and u lets the result replace r.
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// Eight lanes of `kBlocks` consecutive blocks each, lane i's at
// `input + kBlocks * 64 * i`: the chunk shape (counters counting up, start
// and end flags on the first and last block) or, with one block, the
// parent shape (counter 0, `flags` already holding the parent flag).
//
// In the chunk shape a lane after the `n` whole ones may hold a partial
// chunk: `partial_len` (1..1023) bytes at `partial`, a whole chunk's room
// with its last block zero-padded. It takes its chunk-end flag and length
// on its own last block and keeps its chaining value from there on.
template <std::size_t kBlocks, bool kChunks>
__attribute__((target("avx2"))) void lanes_compress(const std::uint8_t* input, std::size_t n,
                                                    const std::uint32_t key[8], std::uint64_t counter,
                                                    std::uint32_t flags, std::uint32_t out[][8],
                                                    const std::uint8_t* partial = nullptr,
                                                    std::size_t partial_len = 0) {
  constexpr std::size_t kStride = kBlocks * kBlake3BlockLen;
  const std::uint8_t* lanes[8];
  // Idle lanes still load memory, so they need a readable address: the partial chunk when there is
  // one, otherwise the first lane's input. With n = 0 and a partial chunk, input is never read.
  for (std::size_t i = 0; i < 8; ++i) {
    lanes[i] = i < n ? input + kStride * i : partial != nullptr ? partial : input;
  }
  const std::size_t lanes_used = partial != nullptr ? n + 1 : n;
  // The partial lane's last block, and which lane it is (all-ones there).
  const std::size_t partial_last = partial != nullptr ? (partial_len - 1) / kBlake3BlockLen : kBlocks;
  // The mask stays zero without a partial chunk, and partial_last is then kBlocks, an index the
  // block loop never reaches, so both special branches below stay off.
  __m256i partial_lane = _mm256_setzero_si256();
  if (partial != nullptr) {
    partial_lane = _mm256_cmpeq_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                      _mm256_set1_epi32(static_cast<int>(n)));
  }
  __m256i counter_lo = _mm256_setzero_si256();
  __m256i counter_hi = _mm256_setzero_si256();
  if constexpr (kChunks) {
    alignas(32) std::uint32_t lo[8];
    alignas(32) std::uint32_t hi[8];
    for (std::size_t i = 0; i < 8; ++i) {
      // The sum is made in 64 bits before splitting, so a carry reaches the high word: from
      // 0xFFFFFFFF, lane 1 gets low 0 and high 1. Idle lanes just repeat the base counter.
      const std::uint64_t c = counter + (i < lanes_used ? i : 0);
      lo[i] = static_cast<std::uint32_t>(c);
      hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  }
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  for (std::size_t block = 0; block < kBlocks; ++block) {
    __m256i m[16];
    // A block is two 32-byte halves. Loading one half from each lane gives eight rows, and the
    // transpose turns them into message words 0 to 7 or 8 to 15. The partial lane is loaded for
    // all sixteen blocks too, hence its need for a whole chunk's room.
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < 8; ++i) {
        m[8 * half + i] = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(lanes[i] + kBlake3BlockLen * block + 32 * half));
      }
      lanes_transpose8(m + 8 * half);
    }
    std::uint32_t block_flags = flags;
    if constexpr (kChunks) {
      block_flags |= (block == 0 ? kBlake3ChunkStart : 0u) | (block + 1 == kBlocks ? kBlake3ChunkEnd : 0u);
    }
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[0])),
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[1])),
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[2])),
                     _mm256_set1_epi32(static_cast<int>(kBlake3Iv[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlake3BlockLen)),
                     _mm256_set1_epi32(static_cast<int>(block_flags))};
    // For partial_len = 100 the last block is index 1 and its length 100 - 64 = 36; for 64 it is
    // index 0 with length 64, not an empty block 1. Only the partial lane gets this length and the
    // end flag, while the others keep 64 and their own flags.
    if (block == partial_last) {
      const std::uint32_t last_len = static_cast<std::uint32_t>(partial_len - kBlake3BlockLen * partial_last);
      v[14] = _mm256_blendv_epi8(v[14], _mm256_set1_epi32(static_cast<int>(last_len)), partial_lane);
      v[15] = _mm256_blendv_epi8(
          v[15], _mm256_set1_epi32(static_cast<int>(block_flags | kBlake3ChunkEnd)), partial_lane);
    }
    for (const auto& s : kBlake3Schedule) {
      VIDU_BLAKE3_ROUND(lanes_g, v, m, s);
    }
    // Past its last block the partial lane keeps its old h, while the whole chunks take the new
    // value.
    if (block > partial_last) {
      for (int i = 0; i < 8; ++i) {
        h[i] = _mm256_blendv_epi8(_mm256_xor_si256(v[i], v[i + 8]), h[i], partial_lane);
      }
    } else {
      for (int i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(v[i], v[i + 8]);
    }
  }
  // Before this h[j] holds word j of every lane; afterwards h[i] holds the eight words of lane i.
  lanes_transpose8(h);
  // Only used lanes are stored, so out needs n rows, or n + 1 with a partial chunk. That count
  // must not exceed 8, the size of h.
  for (std::size_t i = 0; i < lanes_used; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i]), h[i]);
  }
}

}  // namespace

void blake3_chunks_x8(const std::uint8_t* input, std::size_t n, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint32_t flags, std::uint32_t out[][8]) noexcept {
  lanes_compress<kBlake3ChunkLen / kBlake3BlockLen, true>(input, n, key, counter, flags, out);
}

// n stops at 7 because the partial chunk takes lane n, and its counter is counter + n.
void blake3_chunks_x8_partial(const std::uint8_t* input, std::size_t n, const std::uint8_t* partial,
                              std::size_t partial_len, const std::uint32_t key[8], std::uint64_t counter,
                              std::uint32_t flags, std::uint32_t out[][8]) noexcept {
  lanes_compress<kBlake3ChunkLen / kBlake3BlockLen, true>(input, n, key, counter, flags, out, partial,
                                                          partial_len);
}

void blake3_parents_x8(const std::uint32_t children[][8], std::size_t n, const std::uint32_t key[8],
                       std::uint32_t flags, std::uint32_t out[][8]) noexcept {
  // Two consecutive chaining values are the parent's block as bytes (x86
  // is little-endian).
  lanes_compress<1, false>(reinterpret_cast<const std::uint8_t*>(children), n, key, 0, flags | kBlake3Parent,
                           out);
}

#else

bool blake3_have_avx2() noexcept { return false; }

void blake3_chunks_x8(const std::uint8_t*, std::size_t, const std::uint32_t[8], std::uint64_t, std::uint32_t,
                      std::uint32_t[][8]) noexcept {
  // There is no portable fallback at this level: a call made without asking blake3_have_avx2 ends
  // the program instead of leaving out unset.
  __builtin_trap();
}

void blake3_chunks_x8_partial(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                              const std::uint32_t[8], std::uint64_t, std::uint32_t,
                              std::uint32_t[][8]) noexcept {
  __builtin_trap();
}

void blake3_parents_x8(const std::uint32_t[][8], std::size_t, const std::uint32_t[8], std::uint32_t,
                       std::uint32_t[][8]) noexcept {
  __builtin_trap();
}

#endif  // VIDU_BLAKE3_AVX2

}  // namespace viduvurar::storage
