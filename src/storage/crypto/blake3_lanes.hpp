// BLAKE3 compressions eight at a time on AVX2 (x86-64, chosen at run time):
// each 256-bit register holds one state word of eight independent
// compressions, one per 32-bit lane. Two shapes of work fill the lanes:
// whole chunks (sixteen blocks each, their chunk counters counting up) and
// parent nodes (one 64-byte block each: two child chaining values). Lanes
// past `n` repeat lane 0's input and their results are dropped, so `n` may
// be anything from 1 to 8. Bit for bit what blake3_compress gives, block by
// block; the hasher (blake3.hpp) decides when to call these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viduvurar::storage {

// True when the CPU has AVX2 and the kernels below are built.
bool blake3_have_avx2() noexcept;

// The chaining values of `n` (1..8) consecutive whole 1024-byte chunks at
// `input`, numbered from `counter`, none of them the root, under the key
// words `key` and the mode flags `flags`.
void blake3_chunks_x8(const std::uint8_t* input, std::size_t n, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint32_t flags, std::uint32_t out[][8]) noexcept;

// As blake3_chunks_x8 for `n` (0..7) whole chunks, then in the next lane
// the partial chunk that follows them: `partial_len` (1..1023) bytes at
// `partial`, a copy with room for a whole chunk and zeros after the input
// to the end of its last block. Its chaining value is out[n].
void blake3_chunks_x8_partial(const std::uint8_t* input, std::size_t n, const std::uint8_t* partial,
                              std::size_t partial_len, const std::uint32_t key[8], std::uint64_t counter,
                              std::uint32_t flags, std::uint32_t out[][8]) noexcept;

// The chaining values of `n` (1..8) parent nodes, none of them the root:
// node i's children are the chaining values children[2i] (left) and
// children[2i + 1]. `flags` are the mode flags; the parent flag is added
// here. `out` may be `children` itself (every child is read before any
// result is stored).
void blake3_parents_x8(const std::uint32_t children[][8], std::size_t n, const std::uint32_t key[8],
                       std::uint32_t flags, std::uint32_t out[][8]) noexcept;

}  // namespace viduvurar::storage
