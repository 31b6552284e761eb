// Hex helpers for the crypto tests' vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace viduvurar::storage::testing {

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15; digits take the first
  // branch.
  auto nibble = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // An odd trailing digit is dropped, and empty input gives an empty vector.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High nibble first, in lower case: 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Parentheses matter here: braces would build the two-element list {n, value}.
inline std::vector<std::uint8_t> repeat(std::uint8_t value, std::size_t n) {
  return std::vector<std::uint8_t>(n, value);
}

}  // namespace viduvurar::storage::testing
