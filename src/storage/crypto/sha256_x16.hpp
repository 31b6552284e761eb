// SHA-256 compression of 16 independent messages at once, one message per
// 32-bit lane of AVX-512 registers (the multi-buffer technique): the message
// schedule and the 64 rounds run lane-wise, so 16 equal-length messages cost
// about what a few SHA-NI streams cost for one.
//
// Only the compression is offered: callers lay out whole 64-byte blocks
// (their own padding included) and keep the chaining values. Lane states are
// stored word-major (h[word][lane]) so that one register load gives one word
// of every lane. A state that started from a keyed mid-state is key material:
// wipe it after use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "storage/crypto/sha256_block.hpp"

namespace viduvurar::storage {

inline constexpr std::size_t kShaLanes = 16;

struct alignas(64) Sha256Lanes {
  std::uint32_t h[8][kShaLanes];
};

// True when the CPU runs the lane kernel (AVX-512F and AVX-512BW) and it
// has not been switched off. VIDUVURAR_SHA256_LANES=0 in the environment
// switches it off for the process (read once), like OpenSSL's capability
// mask: for hosts where 512-bit code slows its neighbours more than it
// gains, and for timing the one-stream path against the lanes.
bool sha256_x16_supported() noexcept;

// Switches the lane kernel off (or back on where the CPU has it) for every
// caller that asks sha256_x16_supported(); for tests of the fallback paths.
void sha256_x16_set_disabled(bool disabled) noexcept;

// Absorbs `blocks` consecutive 64-byte blocks of input[lane] into lane `lane`
// of `state`, for all 16 lanes. Every pointer must be readable for
// blocks * 64 bytes; a lane whose result is not wanted may repeat another
// lane's pointer. Requires sha256_x16_supported().
void sha256_x16_blocks(Sha256Lanes& state, const std::array<const std::uint8_t*, kShaLanes>& input,
                       std::size_t blocks) noexcept;

// The same, also copying each lane's input to output[lane] (blocks * 64
// bytes, overlapping no input) in the same pass: every 64-byte block is
// loaded once, and the register loaded is both stored and hashed, so the
// digest is that of the bytes copied even when the input changes meanwhile
// (memory another process may write, such as a shared file mapping). A lane
// with a null output is hashed only (the unused lanes of a short batch: two
// lanes copying the same input to one output could store different bytes
// from the ones either hashed).
void sha256_x16_blocks_copying(Sha256Lanes& state, const std::array<const std::uint8_t*, kShaLanes>& input,
                               const std::array<std::uint8_t*, kShaLanes>& output, std::size_t blocks) noexcept;

}  // namespace viduvurar::storage
