// BLAKE3's compression function: one 64-byte block into a 16-word output.
// Two kernels compute it bit for bit alike: the portable one, and one on
// SSE4.1 rows (x86-64, chosen at run time when the CPU has it). The hasher
// (blake3.hpp) calls `blake3_compress`, which takes the fastest kernel the
// CPU has unless SIMD is turned off: for the process by
// VIDUVURAR_BLAKE3_SIMD=0, read once, or by `blake3_use_simd`, the switch
// tests and benchmarks use to run every path in one process. The switch
// also covers the eight-lane AVX2 kernels (blake3_lanes.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace viduvurar::storage {

inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

// Domain flags of the compression function.
inline constexpr std::uint32_t kBlake3ChunkStart = 1;
inline constexpr std::uint32_t kBlake3ChunkEnd = 2;
inline constexpr std::uint32_t kBlake3Parent = 4;
inline constexpr std::uint32_t kBlake3Root = 8;
inline constexpr std::uint32_t kBlake3KeyedHash = 16;
inline constexpr std::uint32_t kBlake3DeriveKeyContext = 32;
inline constexpr std::uint32_t kBlake3DeriveKeyMaterial = 64;

// The initial chaining value and the message word order of each of the
// seven rounds (the permutation applied round after round, written out).
inline constexpr std::uint32_t kBlake3Iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr std::uint8_t kBlake3Schedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// One round on a 16-word state `v` of any lane type: G on the four columns,
// then on the four diagonals, message words `m` in the order `s` (a row of
// kBlake3Schedule). A macro so that each kernel's own G, compiled for its
// instruction set, is inlined.
#define VIDU_BLAKE3_ROUND(G, v, m, s)      \
  do {                                     \
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);   \
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);   \
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);  \
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);  \
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);  \
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]); \
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]); \
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]); \
  } while (false)

// All 16 output words; `out` overlaps neither `cv` nor `block`.
void blake3_compress_portable(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) noexcept;

// True when the SSE4.1 kernel can run on this CPU.
bool blake3_have_sse41() noexcept;
// Only when blake3_have_sse41(); same contract as the portable kernel.
void blake3_compress_sse41(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                           std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) noexcept;

// The dispatching entry point.
void blake3_compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                     std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) noexcept;

// Which SIMD kernels may be used: none, the eight-chunk one only (single
// blocks portable), or all (the initial setting unless
// VIDUVURAR_BLAKE3_SIMD=0).
enum class Blake3Simd : std::uint8_t { kNone, kChunksOnly, kAll };
Blake3Simd blake3_simd() noexcept;
void blake3_use_simd(Blake3Simd kernels) noexcept;

}  // namespace viduvurar::storage
