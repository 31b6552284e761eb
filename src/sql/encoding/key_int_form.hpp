// The integer form of the key encoding read without building a Result, for
// loops over many keys (posting lists, key ranges): a form of n value bytes
// (0 to 8) opens with the zero marker 0x80 plus n for a positive value or
// minus n for a negative one, then the value's n low bytes big-endian (a
// negative value's ones' complement), so its bytes sort as the values do.
// decode_key_int (key.hpp) gives the same reads as a Result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_view.hpp"
#include "sql/encoding/key_tag.hpp"

namespace viduvurar::sql {

inline constexpr std::uint8_t kKeyIntZeroMarker = 0x80;

// The error text, or nullptr with the value and the bytes used filled in.
inline const char* read_key_int_form(ByteView bytes, std::int64_t& value, std::size_t& used) noexcept {
  if (bytes.empty()) return "truncated integer";
  const std::uint8_t marker = bytes[0];
  if (marker < 120 || marker > 136) return "invalid integer width";
  if (marker == kKeyIntZeroMarker) {
    value = 0, used = 1;
    return nullptr;
  }
  const bool neg = marker < kKeyIntZeroMarker;
  const std::size_t n = neg ? kKeyIntZeroMarker - marker : marker - kKeyIntZeroMarker;
  if (bytes.size() < 1 + n) return neg ? "truncated negative integer" : "truncated positive integer";
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < n; ++i) raw = (raw << 8) | bytes[1 + i];
  used = 1 + n;
  if (!neg) {
    if (n == 8 && (bytes[1] & 0x80)) return "positive integer out of range";
    value = static_cast<std::int64_t>(raw);
    return nullptr;
  }
  const std::uint64_t mask = n == 8 ? ~0ull : ((1ull << (8 * n)) - 1);
  const std::uint64_t m = ~raw & mask;
  if (m > (1ull << 63)) return "negative integer out of range";
  value = static_cast<std::int64_t>(0 - m);
  return nullptr;
}

// The value of a key made of one INTEGER piece at its start (the INTEGER key
// tag, then the form); false where it is not one, where the Result decoder
// (decode_integer_key) gives the error.
inline bool read_integer_key(ByteView key, std::int64_t& value) noexcept {
  std::size_t used = 0;
  return !key.empty() && key[0] == static_cast<std::uint8_t>(KeyTag::Integer) &&
         read_key_int_form(key.subspan(1), value, used) == nullptr;
}

}  // namespace viduvurar::sql
