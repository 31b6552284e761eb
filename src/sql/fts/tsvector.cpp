/*
 * Opens an encoded TSVECTOR by checking and reading its 5-byte header; the records after it are
 * bounds-checked later, as next_run walks them.
 */
#include "sql/fts/tsvector.hpp"

#include "common/bytes.hpp"

namespace viduvurar::sql {

Result<TsVectorReader, SqlError> TsVectorReader::open(std::string_view bytes) {
  if (bytes.empty()) return Err{SqlError::invalid_value("empty tsvector")};
  if (bytes.size() < 5) return Err{SqlError::invalid_value("truncated tsvector header")};
  TsVectorReader r;
  // The reader borrows `bytes`, which must outlive it and the entries it yields.
  r.at_ = bytes.data() + 5;
  r.end_ = bytes.data() + bytes.size();
  r.flags_ = static_cast<std::uint8_t>(bytes[0]);
  r.count_ = r.remaining_ = load_le32(bytes.data() + 1);
  return r;
}

SqlError TsVectorReader::truncated(const char* what) { return SqlError::invalid_value(what); }

}  // namespace viduvurar::sql
