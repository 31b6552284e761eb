// ByteView: borrowed, read-only bytes (a key, a value, a record, a cell). A
// view owns nothing: it stays valid only as long as the buffer it points
// into, and every layer passes bytes this way rather than as a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace viduvurar {

using ByteView = std::span<const std::uint8_t>;

// The same bytes seen as characters, and characters seen as bytes.
inline std::string_view as_chars(ByteView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline ByteView as_bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace viduvurar
