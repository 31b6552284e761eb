/*
 * Creates, refreshes and drops materialized views, each kept as a stored table plus a definition
 * record holding the query's text. Create and refresh run the query before they write; its rows
 * pass through `new_row_bytes`, which hands on checked key and record bytes in key order. They
 * then go either into an empty table as a full load (`insert_matview_rows`) or through a merge
 * with the stored rows that writes the differences (`apply_matview_diff`). Drop works through the
 * dependents first, then the storage table, then the record. Stored records and the in-memory
 * catalog change side by side and must stay in step.
 */
#include "sql/exec/ddl/matviews.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "sql/catalog/catalog_records.hpp"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/create_table.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/exec/index/index_build_expressions.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/ddl/fk_recheck.hpp"
#include "sql/exec/ddl/drop.hpp"
#include "sql/exec/ddl/matview_query.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/catalog/table_record_writer.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/types/value_set.hpp"
#include "storage/txn/bulk_load.hpp"
#include "storage/txn/write_scan.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/types/text_util.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using sql::TableSchema;

// The index builds of a table, prepared once per statement.
struct TableIndexes {
  // `inputs[i]` and `trees[i]` belong to the same index, the i-th of the table's schema; the
  // `skip` and kept-entry vectors used below are indexed by the same position.
  std::vector<catalog::IndexBuildInput> inputs;
  std::vector<std::string> trees;
};

Result<TableIndexes, SqlError> prepare_indexes(const TableSchema& t, const CancelTokenRef& cancel) {
  TableIndexes out;
  for (const sql::IndexSchema& ix : t.indexes) {
    out.inputs.push_back(VIDU_TRY(prepare_index_build(t, ix, cancel)));
    out.trees.push_back(catalog::index_tree_name(t.name, ix.name));
  }
  return out;
}

// The entries of one stored row in each index of the table, handed to
// `apply(i, entries)` for index i in order; `skip`, when given, names the
// indexes (by position) left alone.
template <class Apply>
Result<void, SqlError> for_each_index_entries(const TableIndexes& ix, ByteView key, ByteView record,
                                              const std::vector<bool>* skip, Apply&& apply) {
  // `row` and `pk` are working buffers shared by the indexes of this one row, while `entries`
  // starts fresh for each index because `apply` takes it over.
  std::vector<sql::Value> row, pk;
  for (std::size_t i = 0; i < ix.inputs.size(); ++i) {
    if (skip && (*skip)[i]) continue;
    catalog::IndexEntries entries;
    VIDU_TRY(catalog::index_row_entries(ix.inputs[i], key, record, row, pk, entries));
    VIDU_TRY(apply(i, std::move(entries)));
  }
  return {};
}

// The row's entries are worked out from its key and record bytes, so the caller passes exactly the
// bytes it stored in the table.
Result<void, SqlError> add_index_entries(storage::WriteTxn& txn, const TableIndexes& ix, ByteView key,
                                         ByteView record, const std::vector<bool>* skip = nullptr) {
  return for_each_index_entries(ix, key, record, skip, [&](std::size_t i, catalog::IndexEntries entries) {
    return catalog::write_index_batch(std::move(entries), ix.inputs[i].index, txn.cancel(), txn, ix.trees[i]);
  });
}

// Derives the entries again from the old record and deletes them by key. It therefore needs the
// record as it was when the entries were written; the new record of a replaced row would name
// other entries and leave the old ones in the index.
Result<void, SqlError> remove_index_entries(storage::WriteTxn& txn, const TableIndexes& ix, ByteView key,
                                            ByteView record, const std::vector<bool>* skip = nullptr) {
  return for_each_index_entries(
      ix, key, record, skip, [&](std::size_t i, catalog::IndexEntries entries) -> Result<void, SqlError> {
        for (const catalog::BTreeEntries::Entry e : entries.btree) VIDU_TRY(txn.delete_key(ix.trees[i], e.key));
        return entries.inverted.for_each_in_key_order(txn.cancel().get(),
                                                       [&](ByteView key, ByteView) -> Result<void, SqlError> {
                                                         VIDU_TRY(txn.delete_key(ix.trees[i], key));
                                                         return {};
                                                       });
      });
}

bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Per index, whether a row replaced under the same key keeps exactly the
// index entries it had (B-tree entries only): removing and adding them
// again would leave the index as it is, so both are left out.
Result<std::vector<bool>, SqlError> unchanged_index_entries(const TableIndexes& ix, ByteView key, ByteView old_record,
                                                            ByteView new_record) {
  // Starts as false for each index, so an index that is passed over below has its entries removed
  // and added again, which is the slower but complete way.
  std::vector<bool> same(ix.inputs.size(), false);
  std::vector<sql::Value> row, pk;
  for (std::size_t i = 0; i < ix.inputs.size(); ++i) {
    catalog::IndexEntries before, after;
    VIDU_TRY(catalog::index_row_entries(ix.inputs[i], key, old_record, row, pk, before));
    VIDU_TRY(catalog::index_row_entries(ix.inputs[i], key, new_record, row, pk, after));
    // Different numbers of entries can arise when, for example, a partial index covers just one of
    // the two records: 0 entries before and 1 after means the index has to be written.
    if (!before.inverted.empty() || !after.inverted.empty() || before.btree.size() != after.btree.size()) continue;
    bool equal = true;
    // Value bytes count as well as key bytes: an entry with the same key but another value still
    // has to be rewritten.
    for (std::size_t e = 0; e < before.btree.size() && equal; ++e)
      equal = same_bytes(before.btree[e].key, after.btree[e].key) &&
              same_bytes(before.btree[e].value, after.btree[e].value);
    same[i] = equal;
  }
  return same;
}

// A B-tree index over plain columns with no predicate: its entries follow
// from a row's values alone.
bool plain_column_index(const sql::IndexSchema& ix) {
  // A predicate would decide whether a row has an entry at all, and a key part without a column
  // would have to be evaluated; `insert_matview_rows` does neither on its quick paths and gives
  // each row exactly one entry.
  if (ix.kind.inverted || ix.predicate) return false;
  return std::all_of(ix.key_parts.begin(), ix.key_parts.end(),
                     [](const sql::IndexKeyPart& p) { return p.column.has_value(); });
}

bool has_ann_index(const TableSchema& t) {
  for (const sql::IndexSchema& ix : t.indexes)
    if (ix.kind.inverted && ix.kind.inv.kind == sql::InvertedKind::Kind::Ann) return true;
  return false;
}

// Rows of tables whose foreign keys point at the view must still find their
// referenced rows after rows vanished or changed.
Result<void, SqlError> recheck_referencing_foreign_keys(storage::WriteTxn& txn, const catalog::Catalog& c,
                                                        const TableSchema& t) {
  return recheck_referencing_tables(txn, c, t.name);
}

// Comes before the first change to the view's rows, in the diff as in the full refresh. With an
// Ann index the persisted segment is dropped too, so one made from the earlier rows does not stay
// behind.
Result<void, SqlError> mark_matview_written(storage::WriteTxn& txn, catalog::Catalog& c, const TableSchema& t) {
  VIDU_TRY(poll_cancel(txn));
  catalog::note_table_written(c, t.name);
  if (has_ann_index(t)) VIDU_TRY(drop_persisted_ann_segment(txn, t.name));
  return {};
}

// The new rows as key and record bytes, ordered and checked against the
// view's columns: the query's own bytes, or the values encoded into `scratch`.
// The errors are those of a pass in result order (matview_rows.hpp).
Result<const MatviewRowBytes*, SqlError> new_row_bytes(storage::WriteTxn& txn, const TableSchema& t,
                                                       const MatviewRows& rows, MatviewRowBytes& scratch) {
  // The result points either into `rows` or at `scratch`, so both must outlive its use. Bytes that
  // came from the query are not sorted here: whoever made them must already have filled `order`.
  const MatviewRowBytes* out = rows.bytes ? &*rows.bytes : &scratch;
  if (!rows.bytes) {
    scratch.width = t.columns.size();
    scratch.rows.reserve(rows.values.size());
    for (const auto& row : rows.values) {
      VIDU_TRY(poll_cancel(txn));
      // A row that cannot be stored ends the loop but is not reported yet. The rows before it are
      // still sorted and checked, so with first values 5, 5, NULL the duplicate key is the error
      // given, not the NULL.
      if (!scratch.add_values(row, t.columns.size())) break;
    }
    scratch.order_by_key();
  }
  VIDU_TRY(poll_cancel(txn));
  VIDU_TRY(check_row_bytes(*out, t.columns.size()));
  return out;
}

// Whether a stored row and a new row of the same key hold equal values
// (values_equal, column by column); records of equal bytes always do.
Result<bool, SqlError> same_row_values(ByteView stored, ByteView fresh) {
  // The key is not compared here, as the caller has already matched it byte for byte. Unequal
  // record bytes do not settle the answer, since two encodings may still hold equal values; the
  // cells are then decoded and compared.
  if (std::equal(stored.begin(), stored.end(), fresh.begin(), fresh.end())) return true;
  const sql::RecordHeader a = VIDU_TRY(sql::read_record_header(stored));
  const sql::RecordHeader b = VIDU_TRY(sql::read_record_header(fresh));
  // The longer record sets the number of cells, and a cell the shorter one lacks counts as NULL.
  // With 2 cells against 3, the rows are equal if the first two agree and the third is NULL.
  const std::size_t n = std::max<std::size_t>(a.count, b.count);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<sql::ValueRef> x = VIDU_TRY(sql::decode_column_at(stored, i));
    const std::optional<sql::ValueRef> y = VIDU_TRY(sql::decode_column_at(fresh, i));
    const sql::Value vx = x ? VIDU_TRY(sql::to_owned_value(*x)) : sql::Value();
    const sql::Value vy = y ? VIDU_TRY(sql::to_owned_value(*y)) : sql::Value();
    if (!sql::values_equal(vx, vy)) return false;
  }
  return true;
}

// Brings the stored rows to the query's result in two stages: one walk of the table collects the
// differences, then the writes follow. Nothing is written during the walk, so the scan does not
// run over a tree that is changing under it. When no row differs it returns before touching the
// table, its indexes or the catalog.
Result<void, SqlError> apply_matview_diff(storage::WriteTxn& txn, catalog::Catalog& c, const TableSchema& t,
                                          const MatviewRows& rows) {
  MatviewRowBytes scratch;
  const MatviewRowBytes& fresh = *VIDU_TRY(new_row_bytes(txn, t, rows, scratch));
  struct Change {
    sql::ByteBuffer key;
    sql::ByteBuffer old_record;
    // Index into `fresh.rows` of the row that takes this key, or none when the key vanished from
    // the result.
    std::optional<std::uint32_t> replacement;
    std::vector<bool> kept_entries;  // per index, for a replacement: entries that stay as they are
  };
  std::vector<Change> changes;
  // Indexed by result position, not by key order. A row still false after the walk has a key the
  // table did not hold and is inserted at the end.
  std::vector<bool> matched(fresh.rows.size(), false);
  std::size_t next = 0;  // position in fresh.order
  // A merge of two sequences in key-byte order. With stored keys 1, 2, 4 and new keys 2, 3, 4: 1
  // has no partner and becomes a deletion; 2 matches; at 4 the loop steps over 3, leaving it
  // unmatched, and then matches 4. So 3 is the row added later. New keys beyond the last stored
  // one stay unmatched in the same way.
  VIDU_TRY(storage::write_txn_for_each_from<SqlError>(
      txn, t.name, ByteView(), [&](ByteView k, ByteView v) -> Result<storage::ScanStep, SqlError> {
        while (next < fresh.order.size() && compare_key_bytes(fresh.key(fresh.order[next]), k) < 0) ++next;
        if (next < fresh.order.size() && compare_key_bytes(fresh.key(fresh.order[next]), k) == 0) {
          const std::uint32_t i = fresh.order[next++];
          matched[i] = true;
          if (VIDU_TRY(same_row_values(v, fresh.record(i)))) return storage::ScanStep::Continue;
          // Key and record are copied, because they are needed after the scan has moved on, to
          // delete the old index entries.
          changes.push_back(Change{sql::ByteBuffer(k.begin(), k.end()), sql::ByteBuffer(v.begin(), v.end()), i, {}});
        } else {
          changes.push_back(
              Change{sql::ByteBuffer(k.begin(), k.end()), sql::ByteBuffer(v.begin(), v.end()), std::nullopt, {}});
        }
        return storage::ScanStep::Continue;
      }));
  const bool added = std::find(matched.begin(), matched.end(), false) != matched.end();
  if (changes.empty() && !added) return {};
  VIDU_TRY(mark_matview_written(txn, c, t));
  const TableIndexes ix = VIDU_TRY(prepare_indexes(t, txn.cancel()));
  // Settled before any write, and for replacements alone: a vanished row loses its entries in each
  // index, so it is given no list of indexes to skip.
  for (Change& ch : changes)
    if (ch.replacement)
      ch.kept_entries = VIDU_TRY(unchanged_index_entries(ix, ch.key, ch.old_record, fresh.record(*ch.replacement)));
  // Old index entries of the changed rows all go before any new one is added. If two rows swap
  // their values in a unique column, neither new entry then meets the other row's old one, which
  // could happen if each row were finished in turn.
  for (const Change& ch : changes) {
    VIDU_TRY(poll_cancel(txn));
    VIDU_TRY(remove_index_entries(txn, ix, ch.key, ch.old_record, ch.replacement ? &ch.kept_entries : nullptr));
    if (!ch.replacement) VIDU_TRY(txn.delete_key(t.name, ch.key));
  }
  for (const Change& ch : changes) {
    if (!ch.replacement) continue;
    VIDU_TRY(poll_cancel(txn));
    // The key is known to be stored, so the result of `insert` is not looked at; for the added
    // rows below, false means the key was already there and is an error.
    VIDU_TRY(txn.insert(t.name, ch.key, fresh.record(*ch.replacement)));
    VIDU_TRY(add_index_entries(txn, ix, ch.key, fresh.record(*ch.replacement), &ch.kept_entries));
  }
  for (std::size_t i = 0; i < fresh.rows.size(); ++i) {
    if (matched[i]) continue;
    VIDU_TRY(poll_cancel(txn));
    if (!VIDU_TRY(txn.insert(t.name, fresh.key(i), fresh.record(i)))) return Err{SqlError::duplicate_key()};
    VIDU_TRY(add_index_entries(txn, ix, fresh.key(i), fresh.record(i)));
  }
  // Rows that were merely added cannot take a referenced row away, so the recheck is left out when
  // nothing was replaced or deleted.
  if (!changes.empty()) VIDU_TRY(recheck_referencing_foreign_keys(txn, c, t));
  return {};
}

// Bytes from 0x80 up count as part of a name, so a multi-byte UTF-8 letter does not cut it short.
bool is_ident_byte(unsigned char ch) {
  return ch == '_' || ch >= 0x80 || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

Result<void, SqlError> drop_matview(storage::WriteTxn& txn, catalog::Catalog& c, const sql::DropMatviewStmt& s,
                                    catalog::NameSet& dropping);

}  // namespace

// Both concurrent refresh paths ask this before they write and refuse a view whose storage table
// has no unique index.
bool has_unique_index(const TableSchema& t) {
  for (const sql::IndexSchema& ix : t.indexes)
    if (ix.unique) return true;
  return false;
}

// Tests the expression itself before its children and stops at the first volatile call, so the
// outermost one is named in the error. Such a call could give other values each time the stored
// query is run again by a refresh.
Result<void, SqlError> find_nondeterministic_call(const sql::Expr& e) {
  namespace ex = sql::ex;
  if (const auto* f = e.as<ex::Function>(); f && sql::is_volatile_call(f->name, f->args))
    return Err{SqlError::unsupported(
        fmt::format("non-deterministic function '{}' in matview definition", sql::ascii_lower(f->name)))};
  return sql::try_each_expr_child(e, sql::kEveryExprChild,
                                  [](const sql::Expr& x) { return find_nondeterministic_call(x); });
}

// A compound body is taken apart recursively, left side first, and the clauses of a SELECT are
// visited in a fixed order, so the first offending call in that order decides the error. Items
// without an expression, such as `*`, have nothing to check.
Result<void, SqlError> validate_matview_query(const sql::SelectBody& body) {
  if (const auto* cs = body.as<sql::CompoundSelect>()) {
    VIDU_TRY(validate_matview_query(*cs->left));
    return validate_matview_query(*cs->right);
  }
  const auto* s = body.as<sql::SelectStmt>();
  if (s == nullptr) return Err{SqlError::unsupported("matview body must be a SELECT statement")};
  for (const sql::SelectItem& item : s->columns)
    if (item.expr) VIDU_TRY(find_nondeterministic_call(**item.expr));
  if (s->where_clause) VIDU_TRY(find_nondeterministic_call(**s->where_clause));
  for (const sql::Expr& g : s->group_by) VIDU_TRY(find_nondeterministic_call(g));
  if (s->having) VIDU_TRY(find_nondeterministic_call(**s->having));
  for (const sql::OrderByItem& o : s->order_by) VIDU_TRY(find_nondeterministic_call(*o.expr));
  return {};
}

Result<void, SqlError> check_matview_width(std::size_t n) {
  VIDU_TRY(catalog::check_logical_column_limit(n));
  // The first column is stored as the key and not in the record, so 32768 columns put 32767 values
  // in the record and still pass; 32769 are refused.
  if (n > 32768) return Err{SqlError::invalid_value(fmt::format("encoded row exceeds {} physical columns", 32767))};
  return {};
}

// Builds the view's columns from the result itself: the type is that of the first non-NULL value
// found going down the column. The values NULL, 7, 8 give the type of 7; a column with no rows or
// nothing but NULLs falls back to TEXT.
Result<std::vector<sql::ColumnDef>, SqlError> derive_matview_columns(const std::vector<std::string>& names,
                                                                     const MatviewValueRows& rows,
                                                                     const std::vector<std::uint8_t>& collations) {
  std::vector<sql::ColumnDef> out;
  catalog::NameSet seen;
  for (std::size_t p = 0; p < names.size(); ++p) {
    sql::ColumnDef col;
    col.name = sql::ascii_lower(names[p]);
    // Names are compared after lower-casing, so `Id` and `id` in one select list are a duplicate;
    // the error shows the spelling of the second.
    if (!seen.insert(col.name).second) return Err{SqlError::duplicate_column(names[p])};
    col.data_type = sql::DataType::of(sql::ValueTag::Text);
    for (const auto& row : rows) {
      if (p < row.size() && row[p].tag() != sql::ValueTag::Null) {
        col.data_type = sql::type_of(row[p]);
        break;
      }
    }
    // An interval column takes its own collation whatever the query says. Otherwise the byte at
    // the same position is used, and Binary where the list is shorter than the names.
    col.collation = col.data_type.tag == sql::ValueTag::Interval ? sql::Collation::IntervalLength
                    : p < collations.size() ? static_cast<sql::Collation>(collations[p])
                                            : sql::Collation::Binary;
    // The narrowing cast relies on the width having been checked first, as
    // `execute_create_matview` does. The first column is the primary key and hence the one that is
    // not nullable.
    col.position = static_cast<std::uint16_t>(p);
    col.nullable = p != 0;
    out.push_back(std::move(col));
  }
  return out;
}

// Gives an index for the key's collation when the key is collated, and none otherwise: the table's
// tree tells keys apart by their bytes alone.
std::optional<sql::IndexSchema> matview_pk_index(const TableSchema& t, const catalog::Catalog& c) {
  if (!catalog::primary_key_is_collated(t)) return std::nullopt;
  auto taken = [&](const std::string& n) {
    // Index names are looked up across the other tables too, not just in this one, as the new
    // schema is not in the catalog yet.
    if (catalog::find_index(t, n) != nullptr) return true;
    for (const auto& [key, other] : c.tables)
      for (const sql::IndexSchema& ix : other.indexes)
        if (ix.name == n) return true;
    return false;
  };
  const std::string base = "__pk_" + catalog::fold_name(t.name);
  std::string name = base;
  // For a view `sales` the names tried are `__pk_sales`, then `__pk_sales_1`, `__pk_sales_2` and
  // so on until one is free.
  for (std::uint64_t k = 1; taken(name); ++k) name = fmt::format("{}_{}", base, k);
  return catalog::index_on_columns(name, t.primary_key, {t.columns[0].collation}, true);
}

// The width and emptiness tests must precede the look at `row[0]`. The pointer returned leads into
// the caller's row and is good for as long as that row is.
Result<const sql::Value*, SqlError> check_matview_row(std::size_t width, std::span<const sql::Value> row) {
  if (row.size() != width) return Err{SqlError::invalid_value("materialized view row width changed")};
  if (row.empty()) return Err{SqlError::unsupported("matview row has no columns")};
  if (row[0].tag() == sql::ValueTag::Null)
    return Err{SqlError::not_null_violation(
        "matview primary-key column produced NULL \u2014 first column of SELECT must be NOT NULL")};
  return &row[0];
}

// Expects an empty storage table with its index trees in place. The rows are encoded and checked
// in full before the first one is written.
Result<void, SqlError> insert_matview_rows(storage::WriteTxn& txn, const TableSchema& t, const MatviewRows& rows) {
  const TableIndexes ix = VIDU_TRY(prepare_indexes(t, txn.cancel()));
  MatviewRowBytes scratch;
  const MatviewRowBytes& fresh = *VIDU_TRY(new_row_bytes(txn, t, rows, scratch));
  // Into the emptied (or new) storage table: rows in key order, loaded page
  // by page, then each index built from them in one sorted load.
  if (std::optional<storage::BulkLoader> loader = VIDU_TRY(storage::BulkLoader::begin(txn, t.name))) {
    // `order` supplies the ascending keys that the page-by-page load is fed with.
    for (const std::uint32_t i : fresh.order)
      if (!VIDU_TRY(loader->append(fresh.key(i), fresh.record(i)))) return Err{SqlError::duplicate_key()};
    VIDU_TRY(loader->finish());
    std::vector<sql::Value> row, pk;
    for (std::size_t k = 0; k < ix.inputs.size(); ++k) {
      const sql::IndexSchema& index = ix.inputs[k].index;
      catalog::IndexEntries entries;
      if (!rows.bytes && plain_column_index(index)) {
        // The stored rows are the query's values as they are: the entries
        // come from them without decoding the records again.
        entries.btree.reserve(fresh.order.size(), 24);
        for (const std::uint32_t i : fresh.order) {
          // `i` counts rows in result order, and `scratch` got one row for each row of values, so
          // the same number finds the values. A row that failed to encode cannot shift this, as
          // `new_row_bytes` has then already returned its error.
          const std::vector<sql::Value>& r = rows.values[i];
          catalog::encode_index_entry_with(
              index, [&](std::size_t p) -> const sql::Value& { return r[*index.key_parts[p].column]; },
              std::span<const sql::Value>(r.data(), 1), entries.key_scratch, entries.value_scratch);
          entries.btree.add(entries.key_scratch, entries.value_scratch);
        }
      } else if (plain_column_index(index)) {
        // Only the indexed columns of each stored row are decoded.
        entries.btree.reserve(fresh.order.size(), 24);
        std::vector<sql::Value> parts(index.key_parts.size());
        std::vector<sql::Value> key_value(1);
        for (const std::uint32_t i : fresh.order) {
          // The key column lives in the key bytes and has no place in the record, so it is decoded
          // once per row here and reused for any index part that names it.
          key_value[0] = VIDU_TRY(sql::decode_key_value(fresh.key(i))).value;
          for (std::size_t p = 0; p < parts.size(); ++p) {
            const std::uint16_t col = *index.key_parts[p].column;
            if (col == t.primary_key[0]) {
              parts[p] = key_value[0];
            } else {
              const std::optional<sql::ValueRef> cell =
                  VIDU_TRY(sql::decode_column_at(fresh.record(i), record_position(t, col)));
              // A cell missing from the record reads as NULL, the same rule as in
              // `same_row_values`.
              parts[p] = cell ? VIDU_TRY(sql::to_owned_value(*cell)) : sql::Value();
            }
          }
          catalog::encode_index_entry_with(
              index, [&](std::size_t p) -> const sql::Value& { return parts[p]; }, key_value,
              entries.key_scratch, entries.value_scratch);
          entries.btree.add(entries.key_scratch, entries.value_scratch);
        }
      } else {
        // Inverted, partial and expression indexes need the general routine, which may give a row
        // no entry or several. The entries of the whole table gather in one batch before they are
        // written.
        for (const std::uint32_t i : fresh.order)
          VIDU_TRY(catalog::index_row_entries(ix.inputs[k], fresh.key(i), fresh.record(i), row, pk, entries));
      }
      VIDU_TRY(catalog::write_index_batch(std::move(entries), index, txn.cancel(), txn, ix.trees[k]));
    }
    return {};
  }
  // Without a bulk loader the rows go in one at a time in result order, each followed by its index
  // entries, and a repeated key shows as a false result of `insert`.
  for (std::size_t i = 0; i < fresh.rows.size(); ++i) {
    VIDU_TRY(poll_cancel(txn));
    if (!VIDU_TRY(txn.insert(t.name, fresh.key(i), fresh.record(i)))) return Err{SqlError::duplicate_key()};
    VIDU_TRY(add_index_entries(txn, ix, fresh.key(i), fresh.record(i)));
  }
  return {};
}

void catalog_put_matview(catalog::Catalog& c, catalog::MatviewDefinition record) {
  // The map key is made before the record is moved into the map, since the name it is folded from
  // moves along with it.
  std::string key = catalog::fold_name(record.name);
  c.matviews.insert_or_assign(std::move(key), std::move(record));
  ++c.generation;
}

// The body is validated again after parsing, so a stored definition meets the same rules at
// refresh as at creation.
Result<sql::SelectQuery, SqlError> parse_matview_definition(std::string_view definition) {
  sql::Statement s = VIDU_TRY(sql::parse_single_statement(definition, false));
  auto* q = s.as<sql::SelectQuery>();
  if (q == nullptr) return Err{SqlError::unsupported("stored matview body is not SELECT")};
  VIDU_TRY(validate_matview_query(q->body));
  return std::move(*q);
}

// The name checks, the query and the column layout come before the first write. The query runs
// even without WITH DATA, because names and types are taken from its result; the rows are then
// simply not stored.
Result<void, SqlError> execute_create_matview(storage::WriteTxn& txn, catalog::Catalog& c,
                                              const sql::CreateMatviewStmt& s, std::span<const sql::Value> params) {
  const std::string name = catalog::fold_name(s.name);
  if (catalog::find_matview(c, name) != nullptr) {
    if (s.if_not_exists) return {};
    return Err{SqlError::unsupported(fmt::format("materialized view '{}' already exists", s.name))};
  }
  if (catalog::relation_name_in_use(c, name) || catalog::find_view(c, name) != nullptr)
    return Err{SqlError::unsupported(fmt::format("name '{}' already in use", s.name))};
  VIDU_TRY(catalog::check_reserved_table_name(s.name));
  VIDU_TRY(validate_matview_query(s.select_parsed.body));
  MatviewQueryResult result = VIDU_TRY(run_matview_query_write(txn, c, s.select_parsed, params, MatviewRowForm::Values));
  const std::vector<std::uint8_t> collations = matview_output_collations(c, s.select_parsed, result.names.size());
  VIDU_TRY(check_matview_width(result.names.size()));
  std::vector<sql::ColumnDef> columns = VIDU_TRY(derive_matview_columns(result.names, result.rows.values, collations));
  if (columns.empty()) return Err{SqlError::unsupported("materialized view must project at least one column")};
  // `{0}` makes the first output column the primary key, which is why a NULL there is refused when
  // rows are stored.
  TableSchema t = catalog::build_matview_table_schema(name, std::move(columns), {0}, {}, {});
  if (std::optional<sql::IndexSchema> pk = matview_pk_index(t, c)) t.indexes.push_back(std::move(*pk));
  return all_or_nothing(txn, c, [&]() -> Result<void, SqlError> {
    // The table and its index trees must exist before rows are loaded, and the table's schema is
    // stored before the definition record that names it. The storage table carries the view's own
    // folded name.
    VIDU_TRY(txn.create_table(name));
    VIDU_TRY(catalog::create_index_trees(txn, t));
    if (s.with_data) VIDU_TRY(insert_matview_rows(txn, t, result.rows));
    VIDU_TRY(catalog::ensure_schema_tree(txn));
    VIDU_TRY(catalog::store_table_schema(txn, t));
    catalog::catalog_put_table(c, t);
    catalog::MatviewDefinition record{name, s.select_sql, name, catalog::catalog_creation_time(), s.with_data};
    VIDU_TRY(catalog::store_matview_record(txn, record));
    catalog_put_matview(c, std::move(record));
    return {};
  });
}

Result<void, SqlError> repopulate_matview(storage::WriteTxn& txn, catalog::Catalog& c, const TableSchema& t,
                                          const MatviewRows& rows) {
  return all_or_nothing(txn, c, [&] { return apply_matview_diff(txn, c, t, rows); });
}

Result<void, SqlError> execute_refresh_matview(storage::WriteTxn& txn, catalog::Catalog& c,
                                               const sql::RefreshMatviewStmt& s, std::span<const sql::Value> params) {
  const catalog::MatviewDefinition* found = catalog::find_matview(c, s.name);
  if (found == nullptr) return Err{SqlError::table_not_found(s.name)};
  // A copy, because `catalog_put_matview` may later replace the very entry that `found` points to.
  const catalog::MatviewDefinition record = *found;
  // These refusals come ahead of the query, so a view that cannot be refreshed concurrently costs
  // no run of it.
  if (s.concurrently) {
    if (!record.populated)
      return Err{SqlError::unsupported(fmt::format(
          "REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view '{}' is not populated",
          s.name))};
    const TableSchema* t = catalog::find_stored_table(c, record.storage_table);
    if (t == nullptr) return Err{SqlError::table_not_found(record.storage_table)};
    if (!has_unique_index(*t))
      return Err{SqlError::unsupported(fmt::format(
          "cannot refresh materialized view '{}' concurrently \u2014 it requires a UNIQUE index", s.name))};
  }
  // WITH NO DATA runs nothing: the view is emptied and marked unpopulated.
  MatviewQueryResult result;
  if (s.with_data) {
    const sql::SelectQuery query = VIDU_TRY(parse_matview_definition(record.select_sql));
    result = VIDU_TRY(run_matview_query_write(txn, c, query, params, MatviewRowForm::Bytes));
    if (!result.rows.empty() || !result.names.empty()) VIDU_TRY(check_matview_width(result.names.size()));
  }
  auto tit = c.tables.find(catalog::fold_name(record.storage_table));
  if (tit == c.tables.end()) return Err{SqlError::table_not_found(record.storage_table)};
  // Also a copy, so the schema used throughout the writes does not depend on the catalog entry
  // staying put.
  const TableSchema t = tit->second;
  return all_or_nothing(txn, c, [&]() -> Result<void, SqlError> {
    if (s.concurrently) {
      VIDU_TRY(apply_matview_diff(txn, c, t, result.rows));
    } else {
      // Must be read before the clearing below, after which it would be zero. A table that was
      // empty had no rows for a foreign key to refer to, so there is nothing to recheck.
      const std::uint64_t before = VIDU_TRY(txn.table_entry_count(t.name));
      VIDU_TRY(mark_matview_written(txn, c, t));
      VIDU_TRY(txn.clear_table(t.name));
      // The index trees are emptied along with the table; entries left over would point at rows
      // that are gone and mix with those of the new load.
      for (const sql::IndexSchema& ix : t.indexes) VIDU_TRY(txn.clear_table(catalog::index_tree_name(t.name, ix.name)));
      VIDU_TRY(insert_matview_rows(txn, t, result.rows));
      if (before != 0) VIDU_TRY(recheck_referencing_foreign_keys(txn, c, t));
    }
    // The record is rewritten just when the flag flips, for instance when a view created without
    // data gets its first rows.
    if (record.populated != s.with_data) {
      catalog::MatviewDefinition updated = record;
      updated.populated = s.with_data;
      VIDU_TRY(catalog::store_matview_record(txn, updated));
      catalog_put_matview(c, std::move(updated));
    }
    return {};
  });
}

// Applies rows that were computed earlier, then commits. `record_bytes` and `table_bytes` are the
// encoded definition and schema the rows were computed for; if either differs now, the rows may no
// longer fit the table and are refused before any write.
Result<void, SqlError> refresh_matview_in_txn(storage::WriteTxn& txn, catalog::Catalog& c, std::string_view written,
                                              std::string_view record_bytes, std::string_view table_bytes,
                                              const MatviewRows& rows, bool& committed) {
  committed = false;
  const catalog::MatviewDefinition* found = catalog::find_matview(c, written);
  if (found == nullptr) return Err{SqlError::table_not_found(std::string(written))};
  auto tit = c.tables.find(catalog::fold_name(found->storage_table));
  if (tit == c.tables.end()) return Err{SqlError::table_not_found(found->storage_table)};
  const TableSchema t = tit->second;
  const std::string record_now = VIDU_TRY(catalog::encode_definition_record(*found));
  const std::string table_now = VIDU_TRY(sql::encode_table_schema(t));
  if (record_now != record_bytes || table_now != table_bytes)
    return Err{SqlError::invalid_value("materialized view definition changed during concurrent refresh")};
  if (!has_unique_index(t))
    return Err{SqlError::unsupported(fmt::format(
        "cannot refresh materialized view '{}' concurrently \u2014 it requires a UNIQUE index", written))};
  VIDU_TRY(repopulate_matview(txn, c, t, rows));
  // The transaction is moved away here, so the caller cannot go on using it. `committed` turns
  // true after the commit has succeeded and stays false on each error return.
  VIDU_TRY(catalog::commit_sql_txn(std::move(txn), c));
  committed = true;
  return {};
}

bool definition_references_name(std::string_view definition, std::string_view name) {
  const std::string text = sql::ascii_lower(definition);
  const std::string wanted = sql::ascii_lower(name);
  for (std::string_view kw : {"from ", "join ", "into ", "update ", "table "}) {
    const std::size_t at = text.find(kw);
    if (at == std::string::npos) continue;
    std::size_t end = at + kw.size();
    while (end < text.size() && is_ident_byte(static_cast<unsigned char>(text[end]))) ++end;
    if (std::string_view(text).substr(at + kw.size(), end - at - kw.size()) == wanted) return true;
  }
  return false;
}

namespace {

Result<void, SqlError> drop_matview(storage::WriteTxn& txn, catalog::Catalog& c, const sql::DropMatviewStmt& s,
                                    catalog::NameSet& dropping) {
  const std::string name = catalog::fold_name(s.name);
  const catalog::MatviewDefinition* found = catalog::find_matview(c, name);
  if (found == nullptr) {
    if (s.if_exists) return {};
    return Err{SqlError::table_not_found(s.name)};
  }
  // Copied because the name is still needed after dependents have been dropped and the catalog's
  // maps have changed.
  const std::string storage_table = found->storage_table;
  // Entered before the dependents are visited, so views that refer to each other in a circle do
  // not recurse for ever.
  dropping.insert(name);
  std::vector<std::string> views, matviews;
  for (const auto& [key, v] : c.views)
    if (definition_references_name(v.sql, name)) views.push_back(key);
  for (const auto& [key, m] : c.matviews)
    if (key != name && definition_references_name(m.select_sql, name)) matviews.push_back(key);
  // Sorting fixes the order of the names in the error text and of the cascaded drops, whatever
  // order the maps give.
  std::sort(views.begin(), views.end());
  std::sort(matviews.begin(), matviews.end());
  // The refusal happens before this view or a dependent is touched, and it lists plain views ahead
  // of materialized ones.
  if ((!views.empty() || !matviews.empty()) && !s.cascade) {
    std::string list;
    for (const std::string& v : views) list += (list.empty() ? "" : ", ") + fmt::format("view '{}'", v);
    for (const std::string& m : matviews)
      list += (list.empty() ? "" : ", ") + fmt::format("materialized view '{}'", m);
    return Err{SqlError::unsupported(fmt::format("cannot drop materialized view '{}': depended on by {}", s.name, list))};
  }
  for (const std::string& v : views)
    if (catalog::find_view(c, v) != nullptr) {
      VIDU_TRY(catalog::delete_view_record(txn, v));
      catalog::catalog_remove_view(c, v);
    }
  for (const std::string& m : matviews) {
    // An earlier turn may have dropped this one already. If B and C both read A, and C also reads
    // B, dropping A visits B, which takes C with it; the loop then skips C.
    if (dropping.contains(m)) continue;
    VIDU_TRY(drop_matview(txn, c, sql::DropMatviewStmt{m, true, true}, dropping));
  }
  // The storage table goes through DROP TABLE, which refuses while another
  // table's foreign key references it.
  VIDU_TRY(drop_table_storage(txn, c, sql::DropTableStmt{storage_table, false}));
  // The tree of definition records has to exist for the delete below, so it is created if need be,
  // and finding it already there is not an error.
  auto created = txn.create_table(catalog::kMatviewsTree);
  if (!created.ok() && !created.error().is(storage::StorageError::Kind::TableAlreadyExists))
    return Err{SqlError(std::move(created).error())};
  VIDU_TRY(txn.delete_key(catalog::kMatviewsTree, as_bytes_of(name)));
  if (c.matviews.erase(name) > 0) ++c.generation;
  return {};
}

}  // namespace

Result<void, SqlError> execute_drop_matview(storage::WriteTxn& txn, catalog::Catalog& c,
                                            const sql::DropMatviewStmt& s) {
  // One set serves the whole statement and is shared by the nested drops.
  catalog::NameSet dropping;
  return drop_matview(txn, c, s, dropping);
}

}  // namespace viduvurar::exec
