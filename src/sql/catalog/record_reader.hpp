// The little-endian reader of catalog records: fixed-width fields, the
// three text forms (text16, opt-text16, text32) and lists of text16, each
// checked against the bytes left. A read past the end fails with "truncated schema metadata";
// texts decode invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/text_util.hpp"
#include "common/byte_view.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::catalog {

class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) noexcept : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  Result<std::uint8_t, sql::SqlError> u8() {
    VIDU_TRY(need(1));
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  Result<std::uint16_t, sql::SqlError> u16() {
    VIDU_TRY(need(2));
    const auto v = static_cast<std::uint16_t>(byte(0) | (byte(1) << 8));
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t, sql::SqlError> u32() {
    VIDU_TRY(need(4));
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | byte(static_cast<std::size_t>(i));
    pos_ += 4;
    return v;
  }
  Result<std::uint64_t, sql::SqlError> u64() {
    VIDU_TRY(need(8));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | byte(static_cast<std::size_t>(i));
    pos_ += 8;
    return v;
  }
  Result<std::string, sql::SqlError> text(std::size_t len) {
    VIDU_TRY(need(len));
    std::string out;
    sql::append_utf8_lossy(out, bytes_.substr(pos_, len));
    pos_ += len;
    return out;
  }
  Result<std::string, sql::SqlError> text16() { return text(VIDU_TRY(u16())); }
  Result<std::optional<std::string>, sql::SqlError> opt_text16() {
    std::string t = VIDU_TRY(text16());
    if (t.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(t));
  }
  Result<std::string, sql::SqlError> text32() { return text(VIDU_TRY(u32())); }
  // A u16 count, then that many text16.
  Result<std::vector<std::string>, sql::SqlError> text16_list();

  static sql::SqlError truncated() { return sql::SqlError::invalid_value("truncated schema metadata"); }

 private:
  Result<void, sql::SqlError> need(std::size_t n) const {
    if (remaining() < n) return Err{truncated()};
    return {};
  }
  std::uint32_t byte(std::size_t i) const noexcept {
    return static_cast<std::uint8_t>(bytes_[pos_ + i]);
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Capacity to reserve for a list read from a record: never more than the
// bytes left could hold at `min_entry_size` bytes per entry.
inline std::size_t reserve_bound(std::size_t count, std::size_t remaining, std::size_t min_entry_size) noexcept {
  const std::size_t bound = remaining / min_entry_size;
  return count < bound ? count : bound;
}

inline Result<std::vector<std::string>, sql::SqlError> RecordReader::text16_list() {
  const std::uint16_t n = VIDU_TRY(u16());
  std::vector<std::string> out;
  out.reserve(reserve_bound(n, remaining(), 2));
  for (std::uint16_t i = 0; i < n; ++i) out.push_back(VIDU_TRY(text16()));
  return out;
}

}  // namespace viduvurar::catalog
