// Index builds and the entry a row contributes to an index. The same entry
// builders serve CREATE INDEX, REINDEX and the constraint indexes here and
// the index maintenance of INSERT, UPDATE and DELETE.
//
// B-tree entry of a row (`encode_index_entry`, the one place this rule lives):
//   key   = the key parts' encodings in order (a column part under a
//           collation other than Binary through the collated encoding), then
//           the primary-key values when the index is not unique or when any
//           key value is NULL;
//   value = the primary-key values when the index is unique and no column
//           key part is NULL; otherwise empty.
// So a unique index has one entry per distinct non-NULL key holding the row's
// primary key, and rows with a NULL key never collide.
//
// GIN and full-text entries come from the text-search and JSON indexing
// (term, then 0x1F, then the primary-key bytes); an ANN index gets none here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/btree_entries.hpp"
#include "sql/catalog/inverted_build.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/row_decode.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

struct InvertedTarget {
  std::uint16_t column = 0;
  sql::InvertedKind kind;
};

// The key expressions and the predicate of the index one build input is
// for, evaluated over a decoded row (logical order). The execution layer
// fills one with the programs it compiles once per build; a build input
// without one evaluates the stored expressions through its scope. Either
// gives the same value or error for the same row.
class IndexRowExpressions {
 public:
  virtual ~IndexRowExpressions() = default;
  // The value of expression key part `part` (a part without a column).
  virtual Result<sql::Value, sql::SqlError> key_part(std::size_t part, std::span<const sql::Value> row,
                                                     const CancelToken* cancel) const = 0;
  // Whether the row belongs in the index (condition_holds of the predicate).
  virtual Result<bool, sql::SqlError> holds(std::span<const sql::Value> row, const CancelToken* cancel) const = 0;
};

// Prepared by `build_index`: the index checked against the table and the
// decoding of the columns it needs.
struct IndexBuildInput {
  sql::TableSchema table;
  sql::IndexSchema index;
  // Key values, record cells, absent-column DEFAULTs and VIRTUAL columns
  // into logical slots; its scope points into `scope`.
  eval::FullDecodePlan plan;
  // The name scope of the table's columns, built when a key expression, the
  // predicate or a VIRTUAL column must be evaluated.
  std::shared_ptr<const eval::ColumnScope> scope;
  std::optional<InvertedTarget> inverted;
  CancelTokenRef cancel;
  // The index's key expressions and predicate compiled over `scope`, when
  // the caller attached them; used by one build on one thread at a time.
  std::shared_ptr<const IndexRowExpressions> exprs;
};

struct IndexEntries {
  BTreeEntries btree;
  InvertedBuild inverted;  // the entries of a GIN or full-text index
  sql::ByteBuffer key_scratch, value_scratch;  // reused by index_row_entries
  sql::InvertedEntryList inverted_scratch;     // likewise
  std::vector<sql::Value> expr_scratch;        // likewise: expression key values
};

// Checks the index (inverted kinds: exactly one column key part of the
// right type, not unique) and prepares the row decoding.
Result<IndexBuildInput, sql::SqlError> build_index(const sql::TableSchema& table, const sql::IndexSchema& index,
                                                   CancelTokenRef cancel);

// Whether the index keeps entries in its tree. An ANN index does not: its
// vector index lives in memory (or in a persisted segment), so building or
// rebuilding it scans nothing.
bool index_has_entries(const sql::IndexSchema& index) noexcept;

// Scans the table's rows in key order, computes every row's entries, then
// writes them into `tree` (nothing for an index without entries). A unique index whose key repeats fails with
// UniqueViolation naming the index; entries already written stay (callers
// undo them with their savepoint).
Result<void, sql::SqlError> populate_index(const IndexBuildInput& input, storage::WriteTxn& txn,
                                           std::string_view tree);

// One stored row's entries appended to `out`; `row` and `pk` are reused. A
// GIN or full-text index's entries are computed here (maintain_fts_index).
Result<void, sql::SqlError> index_row_entries(const IndexBuildInput& input, ByteView key, ByteView record,
                                              std::vector<sql::Value>& row, std::vector<sql::Value>& pk,
                                              IndexEntries& out);

// Writes collected entries into the index tree in key order: into an empty
// tree by the storage engine's sorted bulk load (a key met twice in a unique
// index fails with UniqueViolation before the tree is installed), otherwise
// entry by entry.
Result<void, sql::SqlError> write_index_batch(IndexEntries entries, const sql::IndexSchema& index,
                                              const CancelTokenRef& cancel, storage::WriteTxn& txn,
                                              std::string_view tree);

// Whether a row (logical order) belongs in a partial index; true without a
// predicate. `scope` is the table's column scope (build_column_scope).
Result<bool, sql::SqlError> index_predicate_holds(const sql::IndexSchema& index, const eval::ColumnScope& scope,
                                                  std::span<const sql::Value> row, const CancelTokenRef& cancel);

// The key-part values of a row: columns read from it, expressions evaluated.
Result<void, sql::SqlError> index_key_values(const sql::IndexSchema& index, const eval::ColumnScope& scope,
                                             std::span<const sql::Value> row, const CancelTokenRef& cancel,
                                             std::vector<sql::Value>& out);

// The B-tree entry of one row from its key-part values and primary-key
// values (the rule in the header comment). Clears and fills both buffers.
void encode_index_entry(const sql::IndexSchema& index, std::span<const sql::Value> key_values,
                        std::span<const sql::Value> primary_key, sql::ByteBuffer& key, sql::ByteBuffer& value);
// The same rule over key-part values reached through `at(i)` (a const
// Value&), so callers holding the values elsewhere copy nothing.
template <class At>
void encode_index_entry_with(const sql::IndexSchema& index, At&& at, std::span<const sql::Value> primary_key,
                             sql::ByteBuffer& key, sql::ByteBuffer& value) {
  key.clear();
  value.clear();
  bool any_null = false, column_null = false;
  for (std::size_t i = 0; i < index.key_parts.size(); ++i) {
    const sql::IndexKeyPart& part = index.key_parts[i];
    const sql::Value& v = at(i);
    if (v.tag() == sql::ValueTag::Null) {
      any_null = true;
      if (part.column) column_null = true;
    }
    if (part.column && part.collation != sql::Collation::Binary) {
      sql::encode_key_value_collated(v, part.collation, key);
    } else {
      sql::encode_key_value(v, key);
    }
  }
  if (!index.unique || any_null)
    for (const sql::Value& v : primary_key) sql::encode_key_value(v, key);
  if (index.unique && !column_null)
    for (const sql::Value& v : primary_key) sql::encode_key_value(v, value);
}

// The (term, posting) entries of a GIN or full-text index for one value, in
// ascending term order (sql::maintain_fts_index_into), into `out`; an ANN
// index gives none.
Result<void, sql::SqlError> inverted_index_items(ByteView primary_key, const sql::Value& value,
                                                 const sql::InvertedKind& kind, const CancelTokenRef& cancel,
                                                 sql::InvertedEntryList& out);

}  // namespace viduvurar::catalog
