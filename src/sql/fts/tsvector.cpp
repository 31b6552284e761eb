#include "sql/fts/tsvector.hpp"

#include "common/bytes.hpp"

namespace viduvurar::sql {

Result<TsVectorReader, SqlError> TsVectorReader::open(std::string_view bytes) {
  if (bytes.empty()) return Err{SqlError::invalid_value("empty tsvector")};
  if (bytes.size() < 5) return Err{SqlError::invalid_value("truncated tsvector header")};
  TsVectorReader r;
  r.bytes_ = bytes;
  r.flags_ = static_cast<std::uint8_t>(bytes[0]);
  r.count_ = r.remaining_ = load_le32(bytes.data() + 1);
  return r;
}

Result<bool, SqlError> TsVectorReader::next(TsVectorEntry& entry) {
  if (remaining_ == 0) return false;
  --remaining_;
  const auto left = [&] { return bytes_.size() - pos_; };
  if (left() < 2) return Err{SqlError::invalid_value("truncated tsvector lex")};
  const std::size_t len = load_le16(bytes_.data() + pos_);
  pos_ += 2;
  if (left() < len) return Err{SqlError::invalid_value("truncated lex bytes")};
  entry.lexeme = bytes_.substr(pos_, len);
  pos_ += len;
  if (left() < 2) return Err{SqlError::invalid_value("truncated pos count")};
  const std::size_t count = load_le16(bytes_.data() + pos_);
  pos_ += 2;
  if (left() < 2 * count) return Err{SqlError::invalid_value("truncated positions")};
  entry.positions = TsPositionView(bytes_.substr(pos_, 2 * count));
  pos_ += 2 * count;
  return true;
}

}  // namespace viduvurar::sql
