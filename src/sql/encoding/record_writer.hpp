// The little-endian writer of the schema and catalog metadata records (the
// table definition, views, triggers, materialized views): fixed-width
// fields, 16-bit counts, and texts prefixed by a 16- or 32-bit byte length.
// A count or length too wide for its field fails before anything of the
// field is appended, so a failed write leaves `out` as the fields before it
// made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"

namespace viduvurar::sql::record {

// The width checks: "schema metadata field exceeds 65535 bytes or entries"
// and "schema metadata text exceeds 4294967295 bytes".
Result<std::uint16_t, SqlError> len16(std::size_t n);
Result<std::uint32_t, SqlError> len32(std::size_t n);

inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The u16 count of a list that follows.
inline Result<void, SqlError> put_count(std::string& out, std::size_t n) {
  put_u16(out, VIDU_TRY(len16(n)));
  return {};
}
inline Result<void, SqlError> put_text16(std::string& out, std::string_view s) {
  put_u16(out, VIDU_TRY(len16(s.size())));
  out.append(s);
  return {};
}
inline Result<void, SqlError> put_text32(std::string& out, std::string_view s) {
  put_u32(out, VIDU_TRY(len32(s.size())));
  out.append(s);
  return {};
}
// A u16 count, then each text as text16.
inline Result<void, SqlError> put_text16_list(std::string& out, const std::vector<std::string>& texts) {
  VIDU_TRY(put_count(out, texts.size()));
  for (const std::string& t : texts) VIDU_TRY(put_text16(out, t));
  return {};
}

}  // namespace viduvurar::sql::record
