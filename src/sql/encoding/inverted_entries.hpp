// Entries of inverted indexes (GIN and full text) and their key form.
//
//   entry key   = term bytes, 0x1F, the row's primary-key key bytes
//   entry value = the term's payload: a full-text lexeme's position words
//                 (sql/fts/index_entries.hpp), empty for a GIN key
//
// Terms are stored as they are, unescaped: a lexeme never holds 0x1F, and
// the extra candidates a GIN term holding 0x1F could meet fall to GIN's
// mandatory recheck. All entries of one term, and no others, begin with the
// term's prefix (term, 0x1F), in primary-key byte order.
//
// `maintain_fts_index` is the one source of terms: index builds write what
// it gives, row writes insert and remove exactly its terms.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_view.hpp"
#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/fts/index_entries.hpp"
#include "sql/tree/statement.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

inline constexpr std::uint8_t kInvertedTermEnd = 0x1F;

// The entries of one indexed value, in ascending term order. `setting`: the
// GIN operator class (0 jsonb_ops, 1 jsonb_path_ops) or the full-text
// configuration id. GIN: one entry per key of gin_entry_keys, empty payload,
// the token tested at the first key and every 256th, then at the end. Full
// text: fts_index_entries. An ANN kind gives no entries.
Result<std::vector<InvertedEntry>, SqlError> maintain_fts_index(const Value& value, InvertedKind::Kind kind,
                                                                std::uint8_t setting, const CancelToken* cancel);
// The same into `out` (cleared first; no allocation per entry).
Result<void, SqlError> maintain_fts_index_into(const Value& value, InvertedKind::Kind kind, std::uint8_t setting,
                                               const CancelToken* cancel, InvertedEntryList& out);

// The setting byte of an inverted index kind.
std::uint8_t inverted_setting(const InvertedKind& kind) noexcept;

// term, 0x1F, row_key into `out` (cleared first).
void inverted_entry_key(ByteView term, ByteView row_key, ByteBuffer& out);
// term, 0x1F: the prefix every entry of the term begins with.
ByteBuffer inverted_term_prefix(ByteView term);

// The primary-key value of a table keyed by one INTEGER column, from its key
// bytes: the INTEGER key tag, then the integer form (its errors pass
// through); any other bytes are InvalidValue "not an integer key".
Result<std::int64_t, SqlError> decode_integer_key(ByteView key);

}  // namespace viduvurar::sql
