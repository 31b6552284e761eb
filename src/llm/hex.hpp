// Lowercase hexadecimal text of a digest, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace viduvurar::llm {

inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace viduvurar::llm
