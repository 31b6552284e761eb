/*
 * Narrows a size to the 16 or 32 bits of the field that will hold it, returning an error where the
 * cast would drop high bits.
 */
#include "sql/encoding/record_writer.hpp"

namespace viduvurar::sql::record {

Result<std::uint16_t, SqlError> len16(std::size_t n) {
  if (n > 0xFFFF) return Err{SqlError::invalid_value("schema metadata field exceeds 65535 bytes or entries")};
  return static_cast<std::uint16_t>(n);
}

Result<std::uint32_t, SqlError> len32(std::size_t n) {
  if (n > 0xFFFFFFFFull) return Err{SqlError::invalid_value("schema metadata text exceeds 4294967295 bytes")};
  return static_cast<std::uint32_t>(n);
}

}  // namespace viduvurar::sql::record
