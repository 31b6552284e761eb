// Index entry maintenance: keeps the trees "__idx_{table}_{index}" of a
// table's secondary indexes in step with its rows inside a write transaction.
//
//   B-tree index   one entry per row whose partial-index predicate holds;
//                  key and value by the catalog's rule (encode_index_entry:
//                  key parts, then the primary key when not unique or a key
//                  value is NULL; value = the primary key for a unique entry
//                  without a NULL column part). A unique entry whose key is
//                  already present refuses the row: "duplicate primary key"
//                  when the index backs the primary-key columns, else
//                  "unique constraint violated on index '{}'".
//   GIN, full-text one entry per distinct term of the first column key part:
//                  term, 0x1F, the encoded primary key; terms and postings
//                  come from one InvertedEntrySource, so insertion and removal
//                  see the same terms. A NULL value gives none.
//   ANN            no entries here.
//
// Every error leaves the entries written so far in the transaction; the
// failing statement is undone by its caller. Tree names and entry keys are
// built in per-thread buffers that keep their capacity.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/catalog/index_tree_name.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/index/gathered_entries.hpp"
#include "sql/exec/index/index_expressions.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// The (term, posting) entries of one indexed value of a GIN or full-text
// index, in ascending term order without repeats, into `out`. The default
// source asks the text-search and JSON indexing
// (catalog::inverted_index_items); tests may install their own.
class InvertedEntrySource {
 public:
  virtual ~InvertedEntrySource() = default;
  virtual Result<void, sql::SqlError> items(ByteView primary_key, const sql::Value& value,
                                            const sql::InvertedKind& kind, const CancelTokenRef& cancel,
                                            sql::InvertedEntryList& out) = 0;
};
// Installs a source for this thread (nullptr: the default); returns the previous one.
InvertedEntrySource* set_inverted_entry_source(InvertedEntrySource* source) noexcept;

// Whether the table has an index with a partial-index predicate or an
// expression key part (those need the column scope).
bool indexes_need_scope(const sql::TableSchema& table) noexcept;

// Writes a new row's entries into every index of the table. `exprs` holds
// the table's index expressions (required when indexes_need_scope);
// `primary_key` holds the row's primary-key values in key order.
Result<void, sql::SqlError> insert_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                 const IndexExpressions* exprs, std::span<const sql::Value> row,
                                                 std::span<const sql::Value> primary_key,
                                                 const CancelTokenRef& cancel);
// The B-tree entry of a row (a unique index's value is empty exactly when a
// column key part is NULL).
Result<void, sql::SqlError> build_index_entry(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                              std::span<const sql::Value> row,
                                              std::span<const sql::Value> primary_key, const CancelTokenRef& cancel,
                                              sql::ByteBuffer& key, sql::ByteBuffer& value);
// Whether a row belongs in the index (true without a predicate).
Result<bool, sql::SqlError> index_holds_row(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                            std::span<const sql::Value> row, const CancelTokenRef& cancel);
// Writes a new row's entry into one index (its predicate is not consulted).
Result<void, sql::SqlError> insert_index_entry(storage::WriteTxn& txn, const sql::TableSchema& table,
                                               const sql::IndexSchema& index, const IndexExpressions* exprs,
                                               std::span<const sql::Value> row,
                                               std::span<const sql::Value> primary_key,
                                               const CancelTokenRef& cancel);
// The entries of one GIN or full-text index for a new row.
Result<void, sql::SqlError> inverted_index_entries(storage::WriteTxn& txn, const sql::IndexSchema& index,
                                                   std::span<const sql::Value> row,
                                                   std::span<const sql::Value> primary_key, std::string_view tree,
                                                   const CancelTokenRef& cancel);
// Removes a row's entries from one index (its predicate is not consulted).
Result<void, sql::SqlError> delete_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                 const sql::IndexSchema& index, const IndexExpressions* exprs,
                                                 std::span<const sql::Value> row,
                                                 std::span<const sql::Value> primary_key,
                                                 const CancelTokenRef& cancel);
// Appends the keys of a row's entries in one index to `out`: the B-tree
// entry's key, or a GIN or full-text index's entry key of every term (none
// for a NULL value or an ANN index). These are the keys
// delete_index_entries removes; the predicate is not consulted.
Result<void, sql::SqlError> append_index_entry_keys(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                                    std::span<const sql::Value> row,
                                                    std::span<const sql::Value> primary_key,
                                                    const CancelTokenRef& cancel, GatheredKeys& out);
// Removes a row's entries from every index whose predicate holds for it.
Result<void, sql::SqlError> remove_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                 const IndexExpressions* exprs, std::span<const sql::Value> row,
                                                 std::span<const sql::Value> primary_key,
                                                 const CancelTokenRef& cancel);

// What an UPDATE does to one index: remove the old row's entry, write the new one's.
struct IndexUpdateDecision {
  bool remove_old = false;
  bool insert_new = false;
};
// The columns of the table each index reads, in index order, worked out once
// per statement: `key` its key columns and the columns its key expressions
// read, `predicate` those its partial-index predicate reads (empty without
// one); each list ascending, without repeats.
struct IndexColumns {
  std::vector<std::uint16_t> key;
  std::vector<std::uint16_t> predicate;
};
using TableIndexColumns = std::vector<IndexColumns>;
TableIndexColumns table_index_columns(const sql::TableSchema& table);
// One decision per index, in index order: an index changes when the primary
// key changed or a column it reads (key column, column of a key expression)
// changed; a partial index also loses or gains the entry when the row
// leaves or enters its predicate. `columns` is table_index_columns(table).
Result<void, sql::SqlError> index_update_decisions(const sql::TableSchema& table, const TableIndexColumns& columns,
                                                   const IndexExpressions* exprs,
                                                   std::span<const sql::Value> old_row,
                                                   std::span<const sql::Value> new_row, bool primary_key_changed,
                                                   const CancelTokenRef& cancel,
                                                   std::vector<IndexUpdateDecision>& out);

// Change detection of row mutation: different tags differ (INTEGER 1 and
// REAL 1.0 too); REAL by bit pattern; ARRAY element by element; VECTOR by
// the bits of each float; every other tag by value (two NULLs are identical).
bool values_identical(const sql::Value& a, const sql::Value& b) noexcept;

// The stored record of a row (logical order): one value per physical
// position, NULL for VIRTUAL columns and dropped positions; the key columns
// are not part of it. `scratch` is reused.
void encode_stored_record(const sql::TableSchema& table, std::span<const sql::Value> row,
                          std::vector<sql::Value>& scratch, sql::ByteBuffer& out);

// A packed batch of index entries: one buffer and five u32 per entry
// (has-value flag, value offset, value length, key offset, key length).
struct EntryBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> entries;
  std::size_t size() const noexcept { return entries.size() / 5; }
};
void push_entry_pair(EntryBatch& batch, ByteView key, const ByteView* value);

}  // namespace viduvurar::exec
