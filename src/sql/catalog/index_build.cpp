/*
 * Turns stored table rows into index entries and writes them into the index's tree. build_index
 * checks the index against its table and prepares a decode plan; populate_index passes each
 * scanned row to index_row_entries, which decodes it, applies the predicate and adds to an
 * IndexEntries; write_index_batch then sorts and stores what was collected. The later steps only
 * read the IndexBuildInput, while the row, key and scratch buffers are reused from row to row. In
 * populate_index the scan ends before the first entry is written, so a row that fails leaves the
 * tree untouched.
 */
#include "sql/catalog/index_build.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <optional>

#include "common/panic.hpp"
#include "sql/catalog/record_reader.hpp"
#include "sql/catalog/stored_eval.hpp"
#include "sql/encoding/inverted_entries.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/row_decode.hpp"
#include "storage/txn/bulk_load.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;
using sql::Value;

// Batches smaller than this are inserted entry by entry even into an empty tree.
constexpr std::size_t kBulkLoadMinEntries = 16;

Result<void, SqlError> poll(const CancelTokenRef& cancel) {
  if (is_cancelled(cancel)) return Err{SqlError::interrupted()};
  return {};
}

void mark_expr_columns(const sql::Expr& e, const sql::TableSchema& t, std::vector<bool>& needed) {
  sql::collect_column_refs(e, t.columns, needed);
}

// The decode plan of the columns marked in `needed` (the primary key is
// always decoded: it is needed for every entry). VIRTUAL columns are computed
// after the others; a record written before a column was added reads its
// DEFAULT.
eval::FullDecodePlan plan_for(const sql::TableSchema& t, const std::vector<bool>& needed) {
  eval::FullDecodePlan plan;
  for (std::uint16_t p : t.primary_key) plan.base.key_slots.push_back(p);
  // k counts non-key columns, and physical_position_of is indexed by k, while slots are logical
  // positions. With columns (id, a, b) and key id, column b has k = 1: its cell is found through
  // physical_position_of[1] and lands in slot 2.
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k) {
    const sql::ColumnDef& c = t.columns[t.non_key_columns[k]];
    if (!needed[c.position]) continue;
    // A VIRTUAL column must not get a record position, so the loop moves on even when there is no
    // expression to add.
    if (c.generated_kind == sql::GeneratedColumnKind::Virtual) {
      if (c.generated_expr)
        plan.generated.push_back(eval::VirtualColumn{c.position, *c.generated_expr, {}, c.data_type, c.nullable});
      continue;
    }
    plan.base.record_positions.push_back(t.physical_position_of[k]);
    plan.base.record_slots.push_back(c.position);
    if (c.default_expr)
      plan.defaults.push_back(eval::AbsentColumnDefault{t.physical_position_of[k], c.position, *c.default_expr,
                                                        c.name, c.data_type, c.nullable});
  }
  plan.base.strict = t.strict;
  // The width counts all columns, not just the decoded ones, because slots are logical positions
  // and must keep their places.
  plan.width = static_cast<std::uint32_t>(t.columns.size());
  return plan;
}

}  // namespace

Result<IndexBuildInput, SqlError> build_index(const sql::TableSchema& t, const sql::IndexSchema& ix,
                                              CancelTokenRef cancel) {
  VIDU_TRY(poll(cancel));
  IndexBuildInput in;
  // An inverted index is checked in full before any decoding is planned. Each kind accepts only
  // the column types its case names, and any other type ends the build with an unsupported error.
  if (ix.kind.inverted) {
    if (ix.key_parts.size() != 1 || !ix.key_parts[0].column)
      return Err{SqlError::unsupported("inverted index requires exactly one column key")};
    const std::uint16_t col = *ix.key_parts[0].column;
    const sql::DataType type = t.columns[col].data_type;
    switch (ix.kind.inv.kind) {
      case sql::InvertedKind::Kind::Gin:
        if (type.tag != sql::ValueTag::Json && type.tag != sql::ValueTag::Jsonb)
          return Err{SqlError::unsupported("GIN index requires a JSON or JSONB column")};
        break;
      case sql::InvertedKind::Kind::Fts:
        if (type.tag != sql::ValueTag::Text && type.tag != sql::ValueTag::TsVector)
          return Err{SqlError::unsupported(
              fmt::format("FTS index requires a TEXT or TSVECTOR column, got {}", sql::fmt_data_type(type)))};
        break;
      case sql::InvertedKind::Kind::Ann:
        if (type.tag != sql::ValueTag::Vector)
          return Err{SqlError::unsupported(
              fmt::format("ANN index requires a VECTOR column, got {}", sql::fmt_data_type(type)))};
        break;
    }
    if (ix.unique) return Err{SqlError::unsupported("UNIQUE not supported on inverted indexes")};
    // Setting this target is what later sends index_row_entries down the inverted path instead of
    // the B-tree one.
    in.inverted = InvertedTarget{col, ix.kind.inv};
  }
  std::vector<bool> needed(t.columns.size(), false);
  bool needs_virtual = false;
  for (std::uint16_t p : t.primary_key) needed[p] = true;
  for (const sql::IndexKeyPart& part : ix.key_parts) {
    if (part.column) needed[*part.column] = true;
    if (part.expr) mark_expr_columns(*part.expr, t, needed);
  }
  if (ix.predicate) mark_expr_columns(*ix.predicate, t, needed);
  // For an index on v, where v is VIRTUAL and computed from a and b, only the primary key and v
  // are marked so far. Without widening the set, a and b would be missing when v is computed.
  // Since everything is then marked, VIRTUAL columns that depend on other columns need no second
  // pass.
  for (std::size_t c = 0; c < t.columns.size(); ++c)
    if (needed[c] && t.columns[c].generated_kind == sql::GeneratedColumnKind::Virtual) needs_virtual = true;
  // A VIRTUAL column is computed from the others: decode them all.
  if (needs_virtual) std::fill(needed.begin(), needed.end(), true);
  bool evaluates = needs_virtual || ix.predicate.has_value();
  for (const sql::IndexKeyPart& part : ix.key_parts) evaluates = evaluates || part.expr.has_value();
  // The scope stays null for an index of plain stored columns without a predicate. Later code
  // dereferences it only after finding a predicate or a key part without a column, so those
  // conditions must stay in step with this one.
  if (evaluates) in.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(t.columns));
  VIDU_TRY(poll(cancel));
  in.plan = plan_for(t, needed);
  // The plan holds a raw pointer. The shared_ptr in the same input keeps the scope alive, and
  // copies of the input share that one scope, so the pointer stays valid in them too.
  if (in.scope) in.plan.scope = in.scope.get();
  in.table = t;
  in.index = ix;
  // Moved last, because the polls above still use the token.
  in.cancel = std::move(cancel);
  return in;
}

Result<bool, SqlError> index_predicate_holds(const sql::IndexSchema& ix, const eval::ColumnScope& scope,
                                             std::span<const Value> row, const CancelTokenRef& cancel) {
  if (!ix.predicate) return true;
  const Value v = VIDU_TRY(eval_stored_expr(*ix.predicate, scope, row, cancel));
  return condition_holds(v);
}

Result<void, SqlError> index_key_values(const sql::IndexSchema& ix, const eval::ColumnScope& scope,
                                        std::span<const Value> row, const CancelTokenRef& cancel,
                                        std::vector<Value>& out) {
  out = VIDU_TRY(eval::build_expression_index_key(ix, row, scope, cancel.get()));
  return {};
}

void encode_index_entry(const sql::IndexSchema& ix, std::span<const Value> key_values,
                        std::span<const Value> primary_key, sql::ByteBuffer& key, sql::ByteBuffer& value) {
  // key_values is indexed by key part, not by column, so it must hold one value for each key part.
  encode_index_entry_with(ix, [&](std::size_t i) -> const Value& { return key_values[i]; }, primary_key, key, value);
}

namespace {

// Decodes a stored row for an index into `row` (logical order) and its
// primary-key values into `pk`; false when the index's predicate leaves the
// row out.
Result<bool, SqlError> decode_index_row(const IndexBuildInput& in, ByteView key, ByteView record, std::vector<Value>& row,
                                        std::vector<Value>& pk) {
  // Polling here bounds the wait after a cancellation to about one row's work.
  VIDU_TRY(poll(in.cancel));
  const sql::TableSchema& t = in.table;
  // A buffer of the right width is taken to come from an earlier row of the same input, so only
  // the key and record slots are reset. Don't carry one buffer over to a different input: slots
  // outside its plan would keep old values.
  if (row.size() != t.columns.size()) {
    row.assign(t.columns.size(), Value());
  } else {
    for (std::uint32_t s : in.plan.base.key_slots) row[s] = Value();
    for (std::uint32_t s : in.plan.base.record_slots) row[s] = Value();
  }
  VIDU_TRY(eval::decode_row_columns(in.plan, key, record, row, in.cancel.get()));
  // The predicate runs before pk is rebuilt. When the answer is false, pk still holds the previous
  // row's values and the caller must not use it.
  if (in.index.predicate) {
    const bool holds = in.exprs ? VIDU_TRY(in.exprs->holds(row, in.cancel.get()))
                                : VIDU_TRY(index_predicate_holds(in.index, *in.scope, row, in.cancel));
    if (!holds) return false;
  }
  pk.clear();
  // The order is that of the primary key, not of the table: for columns a = 1, b = 2 and key (b,
  // a), pk becomes [2, 1].
  for (std::uint16_t p : t.primary_key) pk.push_back(row[p]);
  return true;
}

}  // namespace

Result<void, SqlError> index_row_entries(const IndexBuildInput& in, ByteView key, ByteView record,
                                         std::vector<Value>& row, std::vector<Value>& pk, IndexEntries& out) {
  // A row the predicate leaves out counts as success and adds nothing.
  if (!VIDU_TRY(decode_index_row(in, key, record, row, pk))) return {};
  if (in.inverted) {
    const Value& v = row[in.inverted->column];
    // A NULL has no terms, so the row adds no inverted entry; the next check does the same for a
    // value that yields none.
    if (v.tag() == sql::ValueTag::Null) return {};
    VIDU_TRY(sql::maintain_fts_index_into(v, in.inverted->kind.kind, sql::inverted_setting(in.inverted->kind),
                                          in.cancel.get(), out.inverted_scratch));
    if (out.inverted_scratch.empty()) return {};
    // encode_key_value appends, so the scratch must be emptied before the key columns are joined
    // into it.
    out.key_scratch.clear();
    for (const Value& p : pk) sql::encode_key_value(p, out.key_scratch);
    out.inverted.add_row(out.key_scratch, out.inverted_scratch);
    return {};
  }
  const bool columns_only = std::all_of(in.index.key_parts.begin(), in.index.key_parts.end(),
                                        [](const sql::IndexKeyPart& p) { return p.column.has_value(); });
  if (columns_only) {
    encode_index_entry_with(
        in.index, [&](std::size_t i) -> const Value& { return row[*in.index.key_parts[i].column]; }, pk,
        out.key_scratch, out.value_scratch);
  } else if (in.exprs) {
    std::vector<Value>& values = out.expr_scratch;
    // Only the slots of expression parts are filled. Slots of column parts may hold leftovers from
    // an earlier row, which is harmless because the lambda below reads those parts from row. For
    // parts (a, expression), part 0 comes from row and part 1 from values[1].
    values.resize(in.index.key_parts.size());
    for (std::size_t i = 0; i < in.index.key_parts.size(); ++i)
      if (!in.index.key_parts[i].column) values[i] = VIDU_TRY(in.exprs->key_part(i, row, in.cancel.get()));
    encode_index_entry_with(
        in.index,
        [&](std::size_t i) -> const Value& {
          const sql::IndexKeyPart& part = in.index.key_parts[i];
          return part.column ? row[*part.column] : values[i];
        },
        pk, out.key_scratch, out.value_scratch);
  } else {
    // Without compiled expressions, the stored ones are evaluated through the scope.
    std::vector<Value> key_values;
    VIDU_TRY(index_key_values(in.index, *in.scope, row, in.cancel, key_values));
    encode_index_entry(in.index, key_values, pk, out.key_scratch, out.value_scratch);
  }
  out.btree.add(out.key_scratch, out.value_scratch);
  return {};
}

Result<void, SqlError> write_index_batch(IndexEntries entries, const sql::IndexSchema& ix,
                                         const CancelTokenRef& cancel, storage::WriteTxn& txn,
                                         std::string_view tree) {
  if (!entries.btree.empty()) {
    // Sorting serves the bulk loader, which takes keys in order, and brings equal keys next to
    // each other.
    entries.btree.sort_by_key();
    // A batch of a few entries (one row's) goes entry by entry; a build
    // into an empty tree is loaded page by page.
    std::optional<storage::BulkLoader> loader;
    // 15 entries never ask for a loader; 16 do. begin may still return none, and then the insert
    // loop below takes over.
    if (entries.btree.size() >= kBulkLoadMinEntries) loader = VIDU_TRY(storage::BulkLoader::begin(txn, tree));
    if (loader) {
      // append comes first in the test, so it runs for every entry whether or not the index is
      // unique. In a unique index, rows with primary keys 1 and 2 and the same value 7 have equal
      // keys, so the second append returns false and the build fails. In a non-unique index the
      // primary key is part of the key and keeps them apart.
      VIDU_TRY(entries.btree.for_each([&](BTreeEntries::Entry e) -> Result<void, SqlError> {
        // Equal keys only come from a unique index over a repeated value.
        if (!VIDU_TRY(loader->append(e.key, e.value)) && ix.unique) return Err{SqlError::unique_violation(ix.name)};
        return {};
      }));
      // Reached only when no entry failed; an error above returns without finishing the load.
      VIDU_TRY(loader->finish());
    } else {
      for (const BTreeEntries::Entry e : entries.btree) {
        VIDU_TRY(poll(cancel));
        const bool fresh = VIDU_TRY(txn.insert(tree, e.key, e.value));
        if (ix.unique && !fresh) return Err{SqlError::unique_violation(ix.name)};
      }
    }
  }
  return entries.inverted.write(txn, tree, cancel.get());
}

bool index_has_entries(const sql::IndexSchema& index) noexcept {
  return !(index.kind.inverted && index.kind.inv.kind == sql::InvertedKind::Kind::Ann);
}

Result<void, SqlError> populate_index(const IndexBuildInput& in, storage::WriteTxn& txn, std::string_view tree) {
  if (!index_has_entries(in.index)) return poll(in.cancel);
  IndexEntries entries;
  // An inverted index gets no reservation, because its entry count depends on the terms in the
  // values, not on the number of rows.
  if (!in.inverted) {
    // One entry per row: room for all of them up front.
    const std::uint64_t rows = VIDU_TRY(txn.table_entry_count(in.table.name));
    entries.btree.reserve(rows, 24);
  }
  std::vector<Value> row, pk;
  // The scan callback can only say continue or stop, so a row's error is carried out through this
  // variable. It must be tested before writing; otherwise a scan cut short would be stored as if
  // it were complete.
  std::optional<SqlError> row_error;
  VIDU_TRY(storage::write_txn_for_each_from<SqlError>(
      txn, in.table.name, ByteView(), [&](ByteView key, ByteView record) {
        auto r = index_row_entries(in, key, record, row, pk, entries);
        if (r.ok()) return storage::ScanStep::Continue;
        row_error = std::move(r).error();
        return storage::ScanStep::Stop;
      }));
  if (row_error) return Err{std::move(*row_error)};
  VIDU_TRY(poll(in.cancel));
  return write_index_batch(std::move(entries), in.index, in.cancel, txn, tree);
}

Result<void, SqlError> inverted_index_items(ByteView, const Value& value, const sql::InvertedKind& kind,
                                           const CancelTokenRef& cancel, sql::InvertedEntryList& out) {
  // The same call as in index_row_entries, so row maintenance and a full build derive the same
  // terms from a value.
  return sql::maintain_fts_index_into(value, kind.kind, sql::inverted_setting(kind), cancel.get(), out);
}

}  // namespace viduvurar::catalog
