// Hex helpers for byte-exact encoding tests: "04 82 03 E8" <-> bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace viduvurar::sql::testing {

// Pairs hex digits in order and skips every other character without ending a pair, so "8 2" gives
// the one byte 0x82. An odd last digit is dropped.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the high digit of an unfinished pair; -1 means none, since 0 is a digit in its own
  // right.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// The bytes of a hex text as a byte string.
inline std::string bytes_of_hex(std::string_view text) {
  const std::vector<std::uint8_t> b = unhex(text);
  return std::string(b.begin(), b.end());
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // High digit first. Capitals and single spaces are the form the pinned key texts are written
    // in.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace viduvurar::sql::testing
