// Key tags: the one-byte type code that opens every key-encoded value. The
// same numbering types the cells of row records and the stored column types
// of table-definition records. It is NOT the ValueTag numbering: BLOB and TEXT
// come first (1, 2), then BOOLEAN, INTEGER, REAL (3, 4, 5); from TIME (6) on
// the two agree. Convert only through key_tag_of / value_tag_of.
#pragma once

#include <cstdint>

#include "sql/types/value.hpp"

namespace viduvurar::sql {

enum class KeyTag : std::uint8_t {
  Null = 0,
  Blob = 1,
  Text = 2,
  Boolean = 3,
  Integer = 4,
  Real = 5,
  Time = 6,
  Date = 7,
  Timestamp = 8,
  Interval = 9,
  Json = 10,
  Jsonb = 11,
  TsVector = 12,
  TsQuery = 13,
  Array = 14,
  Vector = 15,
};
inline constexpr int kKeyTagCount = 16;

constexpr KeyTag key_tag_of(ValueTag t) noexcept {
  switch (t) {
    case ValueTag::Integer: return KeyTag::Integer;
    case ValueTag::Real: return KeyTag::Real;
    case ValueTag::Text: return KeyTag::Text;
    case ValueTag::Blob: return KeyTag::Blob;
    case ValueTag::Boolean: return KeyTag::Boolean;
    default: return static_cast<KeyTag>(t);  // Null and Time..Vector share their numbers
  }
}

constexpr ValueTag value_tag_of(KeyTag t) noexcept {
  switch (t) {
    case KeyTag::Blob: return ValueTag::Blob;
    case KeyTag::Text: return ValueTag::Text;
    case KeyTag::Boolean: return ValueTag::Boolean;
    case KeyTag::Integer: return ValueTag::Integer;
    case KeyTag::Real: return ValueTag::Real;
    default: return static_cast<ValueTag>(t);
  }
}

// Row-record cells of these tags have a fixed width in compact records.
constexpr bool is_fixed_width_tag(std::uint8_t tag) noexcept { return tag >= 3 && tag <= 9; }
// The fixed payload width of tags 3..9 (BOOLEAN 1, DATE 4, INTERVAL 16, the others 8).
constexpr std::uint32_t fixed_width_of(std::uint8_t tag) noexcept {
  switch (tag) {
    case 3: return 1;
    case 7: return 4;
    case 9: return 16;
    default: return 8;
  }
}

}  // namespace viduvurar::sql
