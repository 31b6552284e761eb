// XXH64 of up to eight inputs of one length at once: the four accumulators
// of every input advance through their 32-byte stripes together, one input
// per 64-bit lane of AVX-512 registers (AVX512DQ for the 64-bit products),
// and each lane is finished on its own. CPUs with AVX2 but not AVX-512F/DQ
// run the same in groups of four inputs per AVX2 register, each 64-bit
// product made of three 32x32-bit ones (about 1.5 times the library's speed
// per input on AMD Zen 3). Every result equals libxxhash's
// XXH64(input, len, seed). Other CPUs, inputs shorter than one stripe and a
// lone input take the library.
//
// Page checksums of a batch of pages read together are its user: one pass
// costs about what two or three one-at-a-time checksums cost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viduvurar::storage {

inline constexpr std::size_t kXxh64Lanes = 8;

// out[i] = XXH64(inputs[i], len, seed) for i < count (count <= kXxh64Lanes).
void xxh64_x8(const std::uint8_t* const* inputs, std::size_t count, std::size_t len, std::uint64_t seed,
              std::uint64_t* out) noexcept;

// Whether xxh64_x8 runs eight lanes of AVX-512 here, and whether it runs
// groups of four in AVX2 (used when the eight lanes are not there);
// otherwise it loops over the library.
bool xxh64_x8_lanes() noexcept;
bool xxh64_x4_lanes() noexcept;

// Switches both lane kernels off (or back on where the CPU has them); for
// tests of the fallbacks. VIDUVURAR_XXH64_LANES=0 in the environment
// switches them off for the process.
void xxh64_lanes_set_disabled(bool disabled) noexcept;

}  // namespace viduvurar::storage
