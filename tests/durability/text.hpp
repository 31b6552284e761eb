// Deterministic filler text for the values the durability suites write.
#pragma once

#include <cstdint>
#include <string>

namespace viduvurar::durability {

// `len` letters from `first` on, drawn by xorshift from `seed`.
inline std::string pseudo_text(std::size_t len, std::uint64_t seed, char first = 'a') {
  std::string v(len, '\0');
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<char>(first + x % 26);
  }
  return v;
}

}  // namespace viduvurar::durability
