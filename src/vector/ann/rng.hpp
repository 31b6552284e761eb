// The index's reproducible randomness.
//
// - ChaCha12: the ChaCha block function with 12 rounds over a 256-bit key,
//   a 64-bit block counter from 0 (state words 12, 13) and a 64-bit stream
//   number (words 14, 15); the keystream is read as consecutive little-endian
//   32-bit words, block after block, never skipping one. A 64-bit draw takes
//   two words, the first as the low half.
// - SplitMix64 and PCG32 as published: a generator keyed from a 64-bit seed
//   takes eight PCG32 outputs (state started at the seed) as its key words.
// - Bounded draws (a value below b >= 1, Lemire's widening multiply with a
//   rejection zone) and the Fisher-Yates shuffle from the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace viduvurar::zoziz {

// One SplitMix64 output from `state` (the state advanced by the golden
// gamma first).
std::uint64_t splitmix64_next(std::uint64_t& state) noexcept;
// The output step alone, applied to a value that already holds the gamma.
std::uint64_t splitmix64_mix(std::uint64_t z) noexcept;

class ChaCha12 {
 public:
  // Key words k[0..7] (key bytes little-endian), stream number.
  explicit ChaCha12(const std::array<std::uint32_t, 8>& key, std::uint64_t stream = 0) noexcept;
  // Keyed by eight PCG32 words from `seed` (the PCG state starts at `seed`).
  static ChaCha12 from_pcg_seed(std::uint64_t seed) noexcept;

  std::uint32_t next_u32() noexcept {
    if (index_ == 16) refill();
    return block_[index_++];
  }
  std::uint64_t next_u64() noexcept {
    const std::uint64_t lo = next_u32();
    return lo | (static_cast<std::uint64_t>(next_u32()) << 32);
  }
  // Uniform below `bound` (>= 1) from 32-bit draws.
  std::uint32_t below_u32(std::uint32_t bound) noexcept;
  // Uniform below `bound` (>= 1) from 64-bit draws (128-bit product).
  std::uint64_t below_u64(std::uint64_t bound) noexcept;
  // Uniform below `bound`: 32-bit draws up to 2^32 - 1, 64-bit above.
  std::uint64_t below(std::uint64_t bound) noexcept {
    return bound <= 0xFFFFFFFFu ? below_u32(static_cast<std::uint32_t>(bound)) : below_u64(bound);
  }
  // Fisher-Yates from the end: for i = n-1 down to 1 swap items i and j < i+1.
  template <class T>
  void shuffle(std::span<T> items) noexcept {
    for (std::size_t i = items.size(); i-- > 1;) {
      const std::size_t j = static_cast<std::size_t>(below(static_cast<std::uint64_t>(i) + 1));
      std::swap(items[i], items[j]);
    }
  }

  // One block of keystream for counter `counter` (test use).
  std::array<std::uint32_t, 16> block(std::uint64_t counter) const noexcept;

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 16> input_;
  std::array<std::uint32_t, 16> block_{};
  std::uint64_t counter_ = 0;
  unsigned index_ = 16;
};

}  // namespace viduvurar::zoziz
