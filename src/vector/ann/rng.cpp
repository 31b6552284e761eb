/*
 * Turns a key and stream number into a repeatable sequence of random words. block() computes
 * sixteen words purely from the key, stream and counter, refill() buffers one such block, and the
 * bounded draws consume the buffer through next_u32() and next_u64(). A rejected draw uses up
 * words too, so changing the rounds, word order or rejection test shifts later results for the
 * same seed.
 */
#include "vector/ann/rng.hpp"

namespace viduvurar::zoziz {
namespace {

// n must be 1 to 31: zero would shift right by 32, which is undefined.
inline std::uint32_t rotl(std::uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) noexcept {
  a += b;
  d = rotl(d ^ a, 16);
  c += d;
  b = rotl(b ^ c, 12);
  a += b;
  d = rotl(d ^ a, 8);
  c += d;
  b = rotl(b ^ c, 7);
}

}  // namespace

std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t splitmix64_next(std::uint64_t& state) noexcept {
  state += 0x9E3779B97F4A7C15ull;
  return splitmix64_mix(state);
}

ChaCha12::ChaCha12(const std::array<std::uint32_t, 8>& key, std::uint64_t stream) noexcept {
  input_[0] = 0x61707865u;
  input_[1] = 0x3320646eu;
  input_[2] = 0x79622d32u;
  input_[3] = 0x6b206574u;
  for (int i = 0; i < 8; ++i) input_[4 + i] = key[i];
  input_[12] = 0;
  input_[13] = 0;
  input_[14] = static_cast<std::uint32_t>(stream);
  input_[15] = static_cast<std::uint32_t>(stream >> 32);
}

ChaCha12 ChaCha12::from_pcg_seed(std::uint64_t seed) noexcept {
  std::array<std::uint32_t, 8> key;
  std::uint64_t state = seed;
  for (std::uint32_t& w : key) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const std::uint32_t xorshifted = static_cast<std::uint32_t>(((state >> 45) ^ (state >> 27)));
    const unsigned rot = static_cast<unsigned>(state >> 59);
    // The mask turns the left shift into 0 when rot is 0, avoiding an undefined shift by 32.
    w = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
  return ChaCha12(key, 0);
}

std::array<std::uint32_t, 16> ChaCha12::block(std::uint64_t counter) const noexcept {
  std::array<std::uint32_t, 16> x = input_;
  // The counter goes into a copy, so calling block() leaves the running sequence undisturbed.
  x[12] = static_cast<std::uint32_t>(counter);
  x[13] = static_cast<std::uint32_t>(counter >> 32);
  std::array<std::uint32_t, 16> s = x;
  // Each pass mixes four columns, then four diagonals: two rounds, twelve in all.
  for (int r = 0; r < 6; ++r) {
    quarter(s[0], s[4], s[8], s[12]);
    quarter(s[1], s[5], s[9], s[13]);
    quarter(s[2], s[6], s[10], s[14]);
    quarter(s[3], s[7], s[11], s[15]);
    quarter(s[0], s[5], s[10], s[15]);
    quarter(s[1], s[6], s[11], s[12]);
    quarter(s[2], s[7], s[8], s[13]);
    quarter(s[3], s[4], s[9], s[14]);
  }
  for (int i = 0; i < 16; ++i) s[i] += x[i];
  return s;
}

void ChaCha12::refill() noexcept {
  block_ = block(counter_++);
  index_ = 0;
}

std::uint32_t ChaCha12::below_u32(std::uint32_t bound) noexcept {
  // For bound 6 the zone is 0xBFFFFFFF, so each result gets exactly 2^29 accepted draws. Zero is
  // excluded because __builtin_clz(0) is undefined.
  const std::uint32_t zone = (bound << __builtin_clz(bound)) - 1;
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * bound;
    if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
  }
}

std::uint64_t ChaCha12::below_u64(std::uint64_t bound) noexcept {
  // The shifted bound has its top bit set, so at least half of the draws are accepted on average.
  const std::uint64_t zone = (bound << __builtin_clzll(bound)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

}  // namespace viduvurar::zoziz
