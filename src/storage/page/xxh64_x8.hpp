// XXH64 of up to eight inputs of one length at once: the four accumulators
// of every input advance through their 32-byte stripes together, one input
// per 64-bit lane of AVX-512 registers (AVX512DQ for the 64-bit products),
// and each lane is finished on its own. Every result equals libxxhash's
// XXH64(input, len, seed). CPUs without AVX-512F/DQ, and inputs shorter than
// one stripe, take the library per input.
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

// Whether xxh64_x8 runs lane-wise here (otherwise it loops over the library).
bool xxh64_x8_lanes() noexcept;

}  // namespace viduvurar::storage
