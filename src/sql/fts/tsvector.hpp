// Reading the binary TSVECTOR form:
//   u8 flags (bit 0: a position was left out), u32 LE lexeme count N, then N
//   records of u16 LE length, the lexeme bytes, u16 LE position count P and P
//   u16 LE position words (bits 0-13 the position, bits 14-15 the weight,
//   3 = A, 2 = B, 1 = C, 0 = D).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"

namespace viduvurar::sql {

struct TsVectorEntry {
  std::string_view lexeme;  // a view into the encoded value
  std::vector<std::uint16_t> positions;
};

class TsVectorReader {
 public:
  // "empty tsvector" / "truncated tsvector header".
  static Result<TsVectorReader, SqlError> open(std::string_view bytes);

  std::uint8_t flags() const noexcept { return flags_; }
  std::uint32_t count() const noexcept { return count_; }

  // The next entry; false at the end (after N records). Truncation errors:
  // "truncated tsvector lex", "truncated lex bytes", "truncated pos count", "truncated positions".
  Result<bool, SqlError> next(TsVectorEntry& entry);

 private:
  std::string_view bytes_;
  std::size_t pos_ = 5;
  std::uint8_t flags_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t remaining_ = 0;
};

}  // namespace viduvurar::sql
