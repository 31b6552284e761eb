/*
 * Turns rows into secondary-index entries and applies them to a write transaction. Whole-table
 * inserts and removals test each index's predicate first, then hand over to the per-index
 * functions, which build a B-tree entry or collect the terms of an inverted value. New inverted
 * entries are deferred in the transaction, so a removal flushes them before it deletes keys. For
 * updates, the columns each index reads are listed once and then compared between the old and new
 * row. The functions share per-thread scratch buffers, whose contents last only until the next
 * call that fills them.
 */
#include "sql/exec/index/index_entries.hpp"

#include <algorithm>
#include <utility>

#include "sql/catalog/pending_inverted.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/encoding/inverted_entries.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;

namespace {

class DefaultInvertedSource final : public InvertedEntrySource {
 public:
  Result<void, SqlError> items(ByteView primary_key, const Value& value, const sql::InvertedKind& kind,
                               const CancelTokenRef& cancel, sql::InvertedEntryList& out) override {
    return catalog::inverted_index_items(primary_key, value, kind, cancel, out);
  }
};

// Not owned: an installed source must stay alive until another one replaces it on this thread.
thread_local InvertedEntrySource* t_inverted_source = nullptr;

InvertedEntrySource& inverted_source() {
  static DefaultInvertedSource fallback;
  return t_inverted_source != nullptr ? *t_inverted_source : fallback;
}

// Per-thread buffers: tree name, entry key and value, expression key values,
// an inverted entry's row key and the value's terms.
struct EntryScratch {
  std::string tree;
  sql::ByteBuffer key;
  sql::ByteBuffer row_key;
  sql::ByteBuffer value;
  std::vector<Value> expr_values;
  sql::InvertedEntryList inverted;
};
thread_local EntryScratch t_scratch;

// The values of the expression key parts into `out` (a column part's slot
// is left as it is).
Result<void, SqlError> eval_expression_parts(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                             std::span<const Value> row, const CancelTokenRef& cancel,
                                             std::vector<Value>& out) {
  // One slot per key part keeps slot i matched to part i. The vector is reused across rows and
  // indexes, so a column part's slot may hold an old value and must not be read. With parts
  // (column, expression) there are two slots and only slot 1 is written.
  out.resize(index.key_parts.size());
  for (std::size_t i = 0; i < index.key_parts.size(); ++i) {
    const sql::IndexKeyPart& part = index.key_parts[i];
    if (part.column) continue;
    VIDU_ASSERT(exprs != nullptr, "an expression key part needs the index expressions");
    out[i] = VIDU_TRY(exprs->key_part(index, i, row, cancel.get()));
  }
  return {};
}

Result<bool, SqlError> predicate_holds(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                       std::span<const Value> row, const CancelTokenRef& cancel) {
  // Answered before `exprs` is looked at, so a null `exprs` is fine for an index without a
  // predicate.
  if (!index.predicate) return true;
  VIDU_ASSERT(exprs != nullptr, "a partial index needs the index expressions");
  return exprs->holds(index, row, cancel.get());
}

bool has_expression_part(const sql::IndexSchema& index) noexcept {
  for (const sql::IndexKeyPart& part : index.key_parts)
    if (!part.column) return true;
  return false;
}

// Builds the B-tree entry of `row` for `index` into `key` and `value`.
Result<void, SqlError> build_btree_entry(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                         std::span<const Value> row, std::span<const Value> primary_key,
                                         const CancelTokenRef& cancel, sql::ByteBuffer& key, sql::ByteBuffer& value) {
  // With column parts only, the encoder reads the values straight from the row, and `exprs` may be
  // null.
  if (!has_expression_part(index)) {
    catalog::encode_index_entry_with(
        index, [&](std::size_t i) -> const Value& { return row[*index.key_parts[i].column]; }, primary_key, key,
        value);
    return {};
  }
  // The lambda below returns references into this vector, so it must not change until the encoding
  // is done.
  std::vector<Value>& expr_values = t_scratch.expr_values;
  VIDU_TRY(eval_expression_parts(index, exprs, row, cancel, expr_values));
  catalog::encode_index_entry_with(
      index,
      [&](std::size_t i) -> const Value& {
        const sql::IndexKeyPart& part = index.key_parts[i];
        // For key parts (column 3, expression), part 0 reads row[3] and part 1 reads
        // expr_values[1].
        return part.column ? row[*part.column] : expr_values[i];
      },
      primary_key, key, value);
  return {};
}

// The result points into `row` and is valid only as long as that row is. Later column parts are
// ignored; null means that no part is a column.
const Value* first_column_value(const sql::IndexSchema& index, std::span<const Value> row) {
  for (const sql::IndexKeyPart& part : index.key_parts)
    if (part.column) return &row[*part.column];
  return nullptr;
}

void encode_primary_key(std::span<const Value> primary_key, sql::ByteBuffer& out) {
  out.clear();
  for (const Value& v : primary_key) sql::encode_key_value(v, out);
}

// The inverted entries of a value into `out`; `pk_bytes` the row's key bytes.
Result<void, SqlError> inverted_items(const sql::IndexSchema& index, std::span<const Value> row,
                                      std::span<const Value> primary_key, sql::ByteBuffer& pk_bytes,
                                      const CancelTokenRef& cancel, sql::InvertedEntryList& out) {
  // Cleared before the early returns, so a NULL value leaves an empty list and not the terms of
  // the previous row.
  out.clear();
  const Value* value = first_column_value(index, row);
  if (value == nullptr) return Err{SqlError::unsupported("inverted index requires at least one column key")};
  if (value->is_null()) return {};
  encode_primary_key(primary_key, pk_bytes);
  return inverted_source().items(pk_bytes, *value, index.kind.inv, cancel, out);
}

// Both rows are indexed by the same column numbers, so they must share one layout. An empty list
// counts as unchanged.
bool any_column_changed(const std::vector<std::uint16_t>& columns, std::span<const Value> old_row,
                        std::span<const Value> new_row) {
  for (std::uint16_t c : columns)
    if (!values_identical(old_row[c], new_row[c])) return true;
  return false;
}

// std::unique drops only neighbouring repeats, hence the sort: {4, 1, 4} becomes {1, 4, 4} and
// then {1, 4}.
void sort_unique(std::vector<std::uint16_t>& columns) {
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
}

}  // namespace

Result<void, SqlError> build_index_entry(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                         std::span<const Value> row, std::span<const Value> primary_key,
                                         const CancelTokenRef& cancel, sql::ByteBuffer& key, sql::ByteBuffer& value) {
  return build_btree_entry(index, exprs, row, primary_key, cancel, key, value);
}

Result<bool, SqlError> index_holds_row(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                       std::span<const Value> row, const CancelTokenRef& cancel) {
  return predicate_holds(index, exprs, row, cancel);
}

// The caller can restore the earlier source by passing the returned pointer back in.
InvertedEntrySource* set_inverted_entry_source(InvertedEntrySource* source) noexcept {
  return std::exchange(t_inverted_source, source);
}

bool indexes_need_scope(const sql::TableSchema& table) noexcept {
  for (const sql::IndexSchema& ix : table.indexes)
    if (ix.predicate || has_expression_part(ix)) return true;
  return false;
}

Result<void, SqlError> inverted_index_entries(storage::WriteTxn& txn, const sql::IndexSchema& index,
                                              std::span<const Value> row, std::span<const Value> primary_key,
                                              std::string_view tree, const CancelTokenRef& cancel) {
  // `tree` may be a view of `t_scratch.tree`, as it is when insert_index_entry calls this, so that
  // buffer must not be written here.
  sql::ByteBuffer& pk_bytes = t_scratch.row_key;
  sql::InvertedEntryList& entries = t_scratch.inverted;
  VIDU_TRY(inverted_items(index, row, primary_key, pk_bytes, cancel, entries));
  return catalog::defer_inverted_entries(txn, tree, pk_bytes, entries);
}

Result<void, SqlError> insert_index_entry(storage::WriteTxn& txn, const sql::TableSchema& table,
                                          const sql::IndexSchema& index, const IndexExpressions* exprs,
                                          std::span<const Value> row, std::span<const Value> primary_key,
                                          const CancelTokenRef& cancel) {
  EntryScratch& s = t_scratch;
  catalog::index_tree_name_into(s.tree, table.name, index.name);
  if (index.kind.inverted) {
    if (index.kind.inv.kind == sql::InvertedKind::Kind::Ann) return {};
    return inverted_index_entries(txn, index, row, primary_key, s.tree, cancel);
  }
  VIDU_TRY(build_btree_entry(index, exprs, row, primary_key, cancel, s.key, s.value));
  // A non-unique key ends with the primary key, so rows 1 and 2 with the same key value 5 get
  // separate entries, (5, 1) and (5, 2). A unique key carries the primary key only when a key
  // value is NULL, so such rows do not collide either.
  if (!index.unique) {
    VIDU_TRY(txn.insert(s.tree, s.key, s.value));
    return {};
  }
  // A unique entry is written only when its key is new, so a refused row
  // never overwrites the entry of the row it collides with.
  if (!VIDU_TRY(txn.insert_row(s.tree, s.key, s.value))) {
    if (catalog::index_backs_columns(table, index)) return Err{SqlError::duplicate_key()};
    return Err{SqlError::unique_violation(index.name)};
  }
  return {};
}

Result<void, SqlError> insert_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                            const IndexExpressions* exprs, std::span<const Value> row,
                                            std::span<const Value> primary_key, const CancelTokenRef& cancel) {
  for (const sql::IndexSchema& index : table.indexes) {
    // insert_index_entry does not test the predicate, so it has to be done here. A false answer
    // skips this index alone, while an error ends the loop before the later indexes are reached.
    if (!VIDU_TRY(predicate_holds(index, exprs, row, cancel))) continue;
    VIDU_TRY(insert_index_entry(txn, table, index, exprs, row, primary_key, cancel));
  }
  return {};
}

Result<void, SqlError> append_index_entry_keys(const sql::IndexSchema& index, const IndexExpressions* exprs,
                                              std::span<const Value> row, std::span<const Value> primary_key,
                                              const CancelTokenRef& cancel, GatheredKeys& out) {
  EntryScratch& s = t_scratch;
  if (!index.kind.inverted) {
    VIDU_TRY(build_btree_entry(index, exprs, row, primary_key, cancel, s.key, s.value));
    // A removal needs only the key, so the value built along with it is left unused.
    out.add(s.key);
    return {};
  }
  if (index.kind.inv.kind == sql::InvertedKind::Kind::Ann) return {};
  // Must be a different buffer from `s.key`, which the loop below overwrites for each term while
  // it still reads the row's key bytes.
  sql::ByteBuffer pk_bytes;
  sql::InvertedEntryList& entries = s.inverted;
  VIDU_TRY(inverted_items(index, row, primary_key, pk_bytes, cancel, entries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A value with three terms adds three keys, all carrying the same primary-key bytes.
    sql::inverted_entry_key(entries.term(i), pk_bytes, s.key);
    out.add(s.key);
  }
  return {};
}

Result<void, SqlError> delete_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                            const sql::IndexSchema& index, const IndexExpressions* exprs,
                                            std::span<const Value> row, std::span<const Value> primary_key,
                                            const CancelTokenRef& cancel) {
  // Leaving here also spares an ANN index the flush below.
  if (index.kind.inverted && index.kind.inv.kind == sql::InvertedKind::Kind::Ann) return {};
  // The entries to remove may still be queued.
  if (index.kind.inverted) VIDU_TRY(catalog::flush_inverted_entries(txn));
  // All keys are gathered before the first delete, so an error while evaluating an expression
  // removes nothing from this index. The list is cleared for each call because
  // append_index_entry_keys only adds to it.
  thread_local GatheredKeys keys;
  keys.clear();
  VIDU_TRY(append_index_entry_keys(index, exprs, row, primary_key, cancel, keys));
  EntryScratch& s = t_scratch;
  catalog::index_tree_name_into(s.tree, table.name, index.name);
  for (std::size_t i = 0; i < keys.size(); ++i) VIDU_TRY(txn.delete_key(s.tree, keys.at(i)));
  return {};
}

Result<void, SqlError> remove_index_entries(storage::WriteTxn& txn, const sql::TableSchema& table,
                                            const IndexExpressions* exprs, std::span<const Value> row,
                                            std::span<const Value> primary_key, const CancelTokenRef& cancel) {
  for (const sql::IndexSchema& index : table.indexes) {
    // The predicate is tested on the row being removed: if it does not hold, the row never got an
    // entry here and there is nothing to delete.
    if (!VIDU_TRY(predicate_holds(index, exprs, row, cancel))) continue;
    VIDU_TRY(delete_index_entries(txn, table, index, exprs, row, primary_key, cancel));
  }
  return {};
}

TableIndexColumns table_index_columns(const sql::TableSchema& table) {
  TableIndexColumns out(table.indexes.size());
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const sql::IndexSchema& index = table.indexes[i];
    IndexColumns& c = out[i];
    for (const sql::IndexKeyPart& part : index.key_parts) {
      if (part.column) {
        c.key.push_back(*part.column);
      } else if (part.expr) {
        // A change in one of these columns marks the index as changed without evaluating the
        // expression. This relies on the expression's result depending on nothing but the columns
        // it reads.
        const std::vector<std::uint16_t> read = plan::referenced_columns(*part.expr, table);
        c.key.insert(c.key.end(), read.begin(), read.end());
      }
    }
    // Key parts (column 3, expression over columns 1 and 3) collect {3, 1, 3}, which ends up as
    // {1, 3}.
    sort_unique(c.key);
    if (index.predicate) {
      // Kept apart from `key` because a change here leaves the entry's contents alone and can only
      // move the row into or out of the index.
      c.predicate = plan::referenced_columns(*index.predicate, table);
      sort_unique(c.predicate);
    }
  }
  return out;
}

Result<void, SqlError> index_update_decisions(const sql::TableSchema& table, const TableIndexColumns& columns,
                                              const IndexExpressions* exprs, std::span<const Value> old_row,
                                              std::span<const Value> new_row, bool primary_key_changed,
                                              const CancelTokenRef& cancel, std::vector<IndexUpdateDecision>& out) {
  // `columns[i]` is paired with `table.indexes[i]` by position, so both must come from the same
  // table definition.
  VIDU_ASSERT(columns.size() == table.indexes.size(), "one column list per index");
  // After an error `out` holds decisions for the earlier indexes only and must not be used.
  out.clear();
  out.reserve(table.indexes.size());
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const sql::IndexSchema& index = table.indexes[i];
    // Entries hold the primary key in their key or value, so a new primary key makes every index
    // count as changed, whatever its own columns do.
    const bool changed = primary_key_changed || any_column_changed(columns[i].key, old_row, new_row);
    if (!index.predicate) {
      // Without a predicate both rows belong in the index, so a change means one removal and one
      // insertion.
      out.push_back(IndexUpdateDecision{changed, changed});
      continue;
    }
    // A predicate over unchanged columns answers the same for both rows:
    // with an unchanged key the entry stays as it is.
    if (!changed && !any_column_changed(columns[i].predicate, old_row, new_row)) {
      out.push_back(IndexUpdateDecision{});
      continue;
    }
    const bool old_in = VIDU_TRY(predicate_holds(index, exprs, old_row, cancel));
    const bool new_in = VIDU_TRY(predicate_holds(index, exprs, new_row, cancel));
    // With both rows inside the predicate and the key changed, this gives remove and insert. With
    // the key unchanged and only the old row inside, it gives remove alone; with only the new row
    // inside, insert alone. With both rows outside, nothing is done even if the key changed.
    out.push_back(IndexUpdateDecision{old_in && (changed || !new_in), new_in && (changed || !old_in)});
  }
  return {};
}

bool values_identical(const Value& a, const Value& b) noexcept { return a.identical(b); }

void encode_stored_record(const sql::TableSchema& table, std::span<const Value> row, std::vector<Value>& scratch,
                          sql::ByteBuffer& out) {
  const std::size_t n = table.physical_columns.size();
  // Resets every slot to NULL, so the positions skipped below do not keep a value from the
  // previous row.
  scratch.assign(n, Value());
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t logical = table.physical_columns[p];
    // Tested before `logical` is used as an index, since a hole stands for no column. With
    // ordinary columns, a mapping of {2, hole, 0} gives the record (row[2], NULL, row[0]).
    if (logical == sql::TableSchema::kPhysicalHole) continue;
    if (table.columns[logical].generated_kind == sql::GeneratedColumnKind::Virtual) continue;
    scratch[p] = row[logical];
  }
  out.clear();
  sql::encode_row_record(scratch, out);
}

// Entries refer to their bytes by offset, so they stay valid when the buffer grows and moves. In
// an empty batch, a 3-byte key with a 2-byte value adds the entry {1, 3, 2, 0, 3}; a 4-byte key
// without a value then adds {0, 0, 0, 5, 4}.
void push_entry_pair(EntryBatch& batch, ByteView key, const ByteView* value) {
  const auto key_offset = static_cast<std::uint32_t>(batch.bytes.size());
  batch.bytes.insert(batch.bytes.end(), key.begin(), key.end());
  std::uint32_t value_offset = 0, value_length = 0;
  // A null pointer means no value at all, whereas an empty value still sets the flag to 1, with
  // length 0.
  if (value != nullptr) {
    value_offset = static_cast<std::uint32_t>(batch.bytes.size());
    value_length = static_cast<std::uint32_t>(value->size());
    batch.bytes.insert(batch.bytes.end(), value->begin(), value->end());
  }
  batch.entries.insert(batch.entries.end(), {value != nullptr ? 1u : 0u, value_offset, value_length, key_offset,
                                             static_cast<std::uint32_t>(key.size())});
}

}  // namespace viduvurar::exec
