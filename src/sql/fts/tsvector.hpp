// Reading the binary TSVECTOR form:
//   u8 flags (bit 0: a position was left out), u32 LE lexeme count N, then N
//   records of u16 LE length, the lexeme bytes, u16 LE position count P and P
//   u16 LE position words (bits 0-13 the position, bits 14-15 the weight,
//   3 = A, 2 = B, 1 = C, 0 = D).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"

namespace viduvurar::sql {

// The position words of one entry, read in place from the encoded value (no
// copy): `raw` holds 2 * size() bytes of u16 LE words.
class TsPositionView {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint16_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint16_t;
    iterator() = default;
    explicit iterator(const char* p) noexcept : p_(p) {}
    std::uint16_t operator*() const noexcept { return load(p_); }
    iterator& operator++() noexcept {
      p_ += 2;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator t = *this;
      p_ += 2;
      return t;
    }
    bool operator==(const iterator&) const = default;

   private:
    const char* p_ = nullptr;
  };

  TsPositionView() = default;
  explicit TsPositionView(std::string_view raw) noexcept : raw_(raw) {}

  std::size_t size() const noexcept { return raw_.size() / 2; }
  bool empty() const noexcept { return raw_.empty(); }
  std::uint16_t operator[](std::size_t i) const noexcept { return load(raw_.data() + 2 * i); }
  iterator begin() const noexcept { return iterator(raw_.data()); }
  iterator end() const noexcept { return iterator(raw_.data() + raw_.size()); }
  std::vector<std::uint16_t> to_vector() const { return std::vector<std::uint16_t>(begin(), end()); }
  // The stored little-endian words themselves.
  std::string_view raw() const noexcept { return raw_; }

 private:
  static std::uint16_t load(const char* p) noexcept {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      (static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8));
  }
  std::string_view raw_;
};

struct TsVectorEntry {
  std::string_view lexeme;   // a view into the encoded value
  TsPositionView positions;  // likewise
};

class TsVectorReader {
 public:
  // "empty tsvector" / "truncated tsvector header".
  static Result<TsVectorReader, SqlError> open(std::string_view bytes);

  std::uint8_t flags() const noexcept { return flags_; }
  std::uint32_t count() const noexcept { return count_; }

  // The next entry; false at the end (after N records). Truncation errors:
  // "truncated tsvector lex", "truncated lex bytes", "truncated pos count", "truncated positions".
  // Inline: every reader calls it once per lexeme.
  Result<bool, SqlError> next(TsVectorEntry& entry) {
    const std::uint32_t read = VIDU_TRY(next_run(1, [&](std::string_view lexeme, TsPositionView positions) {
      entry = TsVectorEntry{lexeme, positions};
    }));
    return read == 1;
  }

  // Reads up to `most` of the remaining entries, each checked in turn (the
  // first failed check ends the walk with its error), handing each to
  // `visit(lexeme, positions)`; the number read (less than `most` only at
  // the end). The walk keeps its place in locals, so a caller that reads
  // every record of a vector pays for the record chain and its own test,
  // not for a Result per record.
  template <class Visit>
  Result<std::uint32_t, SqlError> next_run(std::uint32_t most, Visit&& visit) {
    const std::uint32_t n = most < remaining_ ? most : remaining_;
    const char* at = at_;
    const char* const end = end_;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (end - at < 2) return Err{truncated("truncated tsvector lex")};
      const std::size_t len = load16(at);
      at += 2;
      if (static_cast<std::size_t>(end - at) < len) return Err{truncated("truncated lex bytes")};
      const char* const lexeme = at;
      at += len;
      if (end - at < 2) return Err{truncated("truncated pos count")};
      const std::size_t count = load16(at);
      at += 2;
      if (static_cast<std::size_t>(end - at) < 2 * count) return Err{truncated("truncated positions")};
      visit(std::string_view(lexeme, len), TsPositionView(std::string_view(at, 2 * count)));
      at += 2 * count;
    }
    at_ = at;
    remaining_ -= n;
    return n;
  }

 private:
  static std::size_t load16(const char* p) noexcept {
    return static_cast<std::size_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8));
  }
  static SqlError truncated(const char* what);

  const char* at_ = nullptr;   // the next record
  const char* end_ = nullptr;  // the end of the value
  std::uint8_t flags_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t remaining_ = 0;
};

}  // namespace viduvurar::sql
