/*
 * Turns an indexed value into the terms of an inverted index and builds the byte keys those terms
 * are stored under. inverted_setting derives the setting byte that goes with a kind;
 * maintain_fts_index_into uses both to pick the extractor and fill the caller's list, and
 * maintain_fts_index wraps it with a list of its own. inverted_entry_key joins a term to a row's
 * key, and its leading bytes equal inverted_term_prefix of that term.
 */
#include "sql/encoding/inverted_entries.hpp"

#include "sql/encoding/key.hpp"
#include "sql/json/gin_entry_keys.hpp"

namespace viduvurar::sql {

Result<void, SqlError> maintain_fts_index_into(const Value& value, InvertedKind::Kind kind, std::uint8_t setting,
                                               const CancelToken* cancel, InvertedEntryList& out) {
  out.clear();
  switch (kind) {
    case InvertedKind::Kind::Fts: {
      InterruptContext ctx{cancel, 0};
      return fts_index_entries_into(value, setting, cancel ? &ctx : nullptr, out);
    }
    case InvertedKind::Kind::Gin: {
      // One vector per thread, so capacity grown for one value can serve the next.
      thread_local std::vector<std::string> keys;
      VIDU_TRY(gin_entry_keys_into(value, setting, cancel, keys));
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // Stopping here leaves the terms added so far in out, 256 of them at i = 256, so the list
        // is incomplete after an error.
        if (i % 256 == 0 && cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
        out.add_term(keys[i]);
      }
      // Catches a cancel raised since the last test: with 300 keys the loop tests only at 0 and
      // 256.
      if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
      return {};
    }
    case InvertedKind::Kind::Ann: break;
  }
  return {};
}

Result<std::vector<InvertedEntry>, SqlError> maintain_fts_index(const Value& value, InvertedKind::Kind kind,
                                                                std::uint8_t setting, const CancelToken* cancel) {
  InvertedEntryList list;
  VIDU_TRY(maintain_fts_index_into(value, kind, setting, cancel, list));
  return list.to_entries();
}

std::uint8_t inverted_setting(const InvertedKind& kind) noexcept {
  switch (kind.kind) {
    case InvertedKind::Kind::Gin: return kind.gin == GinOpClass::JsonbPathOps ? 1 : 0;
    case InvertedKind::Kind::Fts: return kind.config_id;
    case InvertedKind::Kind::Ann: return static_cast<std::uint8_t>(kind.metric);
  }
  return 0;
}

void inverted_entry_key(ByteView term, ByteView row_key, ByteBuffer& out) {
  out.clear();
  out.reserve(term.size() + 1 + row_key.size());
  out.insert(out.end(), term.begin(), term.end());
  out.push_back(kInvertedTermEnd);
  out.insert(out.end(), row_key.begin(), row_key.end());
}

ByteBuffer inverted_term_prefix(ByteView term) {
  ByteBuffer out(term.begin(), term.end());
  out.push_back(kInvertedTermEnd);
  return out;
}

Result<std::int64_t, SqlError> decode_integer_key(ByteView key) {
  if (key.empty() || key[0] != static_cast<std::uint8_t>(KeyTag::Integer))
    return Err{SqlError::invalid_value("not an integer key")};
  return VIDU_TRY(decode_key_int(key.subspan(1))).value;
}

}  // namespace viduvurar::sql
