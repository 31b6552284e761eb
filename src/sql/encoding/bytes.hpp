// Byte-string types of the encoding layer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace viduvurar::sql {

using ByteBuffer = std::vector<std::uint8_t>;  // a growable output buffer
using Bytes = std::span<const std::uint8_t>;   // borrowed input bytes

inline std::string_view as_chars(Bytes b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes as_bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace viduvurar::sql
