/*
 * Turns a CREATE INDEX statement into an index definition, fills a tree with the entries of the
 * table's rows and records the definition with its table. The statement path decodes the table
 * definition from its "_schema" record, validates the key parts against those columns, prepares
 * the build input and only then creates and populates the tree. The two collecting functions take
 * the same kind of build input but return the entries in memory; they differ in where rows are
 * read from and share one per-row step. Key columns and ANN filter columns are held by position,
 * while expressions are kept as tree and text.
 */
#include "sql/exec/ddl/create_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/create_table.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/stored_expr_calls.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/exec/index/index_build_expressions.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

bool is_interval(const sql::ColumnDef& c) { return c.data_type.tag == sql::ValueTag::Interval; }

// The per-row step of a collecting scan: the row's entries into the batch,
// or the error kept and the scan stopped.
struct RowCollector {
  // Held by reference, so the build input must outlive the collector.
  const catalog::IndexBuildInput& input;
  catalog::IndexEntries entries;
  // Scratch buffers lent to index_row_entries for each row; finish() never reads them.
  std::vector<sql::Value> row, pk;
  // The scan callback can only answer Continue or Stop, so a row's error waits here until finish()
  // returns it.
  std::optional<SqlError> error;

  storage::ScanStep operator()(ByteView key, ByteView record) {
    auto r = catalog::index_row_entries(input, key, record, row, pk, entries);
    if (r.ok()) return storage::ScanStep::Continue;
    error = std::move(r).error();
    return storage::ScanStep::Stop;
  }

  // Call once, after the scan: it moves the error or the entries out. A row error takes precedence
  // over cancellation, and a cancelled build returns interrupted even when every row was
  // collected.
  Result<catalog::IndexEntries, SqlError> finish() {
    if (error) return Err{std::move(*error)};
    if (input.cancel && input.cancel->is_cancelled()) return Err{SqlError::interrupted()};
    return std::move(entries);
  }
};

}  // namespace

std::string resolve_index_table(const catalog::Catalog& c, std::string_view written) {
  const std::string folded = catalog::fold_name(written);
  if (const sql::TableSchema* t = catalog::find_table(c, folded)) return catalog::fold_name(t->name);
  if (std::optional<std::string> owner = index_owner(c, folded)) return catalog::fold_name(*owner);
  // An unknown name is not an error here; execute_create_index then finds no record under it and
  // reports the table name as written.
  return folded;
}

// Builds the definition from its arguments alone and writes nothing, so a rejected statement
// leaves no trace. The first failing key part, filter or predicate check decides the error.
Result<sql::IndexSchema, SqlError> validate_create_index(const sql::CreateIndexStmt& s, const sql::TableSchema& t,
                                                         std::string_view name) {
  sql::IndexSchema ix;
  ix.name = std::string(name);
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    // The collation list may be shorter than the column list. With two columns and one collation,
    // i = 1 fails the size test, the pointer is null and the second column keeps its own
    // collation.
    const sql::Collation* explicit_collation =
        i < s.collations.size() && s.collations[i] ? &*s.collations[i] : nullptr;
    sql::IndexKeyPart part;
    if (i < s.key_exprs.size() && s.key_exprs[i]) {
      // An explicit BINARY passes but is not copied; the part keeps its default collation.
      if (explicit_collation && *explicit_collation != sql::Collation::Binary)
        return Err{SqlError::unsupported("expression index keys require BINARY collation")};
      VIDU_TRY(catalog::check_stored_expr_columns(t.columns, s.key_exprs[i]->first));
      VIDU_TRY(catalog::check_stored_expr_calls(s.key_exprs[i]->first));
      part.expr = s.key_exprs[i]->first;
      part.sql = s.key_exprs[i]->second;
    } else {
      const sql::ColumnDef* col = catalog::find_column(t.columns, s.columns[i]);
      if (col == nullptr) return Err{SqlError::column_not_found(s.columns[i])};
      if (col->generated_kind == sql::GeneratedColumnKind::Virtual)
        return Err{SqlError::unsupported(fmt::format("cannot CREATE INDEX on VIRTUAL generated column '{}'", col->name))};
      // The position survives a column rename, which changes only names inside definitions.
      part.column = col->position;
      part.collation = col->collation;
      if (explicit_collation) {
        // Any explicit collation is refused for an INTERVAL column, even BINARY; without one the
        // column is accepted.
        if (is_interval(*col))
          return Err{SqlError::unsupported(
              fmt::format("collations are not supported by type {}", sql::fmt_data_type(col->data_type)))};
        part.collation = *explicit_collation;
      }
    }
    ix.key_parts.push_back(std::move(part));
  }
  const bool ann = s.kind.inverted && s.kind.inv.kind == sql::InvertedKind::Kind::Ann;
  if (!s.ann_filter_cols.empty()) {
    if (!ann) return Err{SqlError::unsupported("WITH (filters = ...) is only valid for USING ann indexes")};
    for (const std::string& f : s.ann_filter_cols) {
      const sql::ColumnDef* col = catalog::find_column(t.columns, f);
      if (col == nullptr) return Err{SqlError::column_not_found(f)};
      // Compared by position; expression parts have no column and are skipped.
      for (const sql::IndexKeyPart& part : ix.key_parts)
        if (part.column && *part.column == col->position)
          return Err{SqlError::unsupported(
              fmt::format("ANN filter column '{}' cannot also be the indexed vector column", f))};
      if (col->generated_kind == sql::GeneratedColumnKind::Virtual)
        return Err{SqlError::unsupported(fmt::format("ANN filter column '{}' cannot be a VIRTUAL generated column", f))};
      // Repeated filters collapse to their first mention: columns at positions 2, 5, 2 are stored
      // as 2, 5.
      if (std::find(ix.ann_filter_columns.begin(), ix.ann_filter_columns.end(), col->position) ==
          ix.ann_filter_columns.end())
        ix.ann_filter_columns.push_back(col->position);
    }
  }
  if (s.predicate_expr) {
    VIDU_TRY(catalog::check_stored_expr_columns(t.columns, *s.predicate_expr));
    VIDU_TRY(catalog::check_stored_expr_calls(*s.predicate_expr));
  }
  ix.unique = s.unique;
  ix.kind = s.kind;
  ix.predicate = s.predicate_expr;
  ix.predicate_sql = s.predicate_sql;
  return ix;
}

Result<void, SqlError> check_index_expr_types(const catalog::Catalog& c, const sql::TableSchema& t,
                                              const sql::IndexSchema& ix, const CancelTokenRef& cancel) {
  if (catalog::is_matview_storage(c, t.name)) return {};
  for (const sql::IndexKeyPart& part : ix.key_parts)
    if (part.expr) VIDU_TRY(catalog::check_stored_expr(t.columns, *part.expr, cancel));
  if (ix.predicate) VIDU_TRY(catalog::check_stored_expr(t.columns, *ix.predicate, cancel));
  return {};
}

Result<catalog::IndexEntries, SqlError> collect_index_entries_read(const catalog::IndexBuildInput& input,
                                                                   storage::ReadTxn& snapshot,
                                                                   std::string_view table_tree) {
  RowCollector collect{input, {}, {}, {}, {}};
  // An index kind without entries skips the scan and yields an empty batch, though finish() still
  // reports a cancellation.
  if (!catalog::index_has_entries(input.index)) return collect.finish();
  // The empty start key makes the scan begin at the first row.
  auto scanned = snapshot.for_each_from(table_tree, ByteView(), [&](ByteView key, ByteView value) {
    return collect(key, value);
  });
  // A storage failure returns before finish() is asked, so a partly collected batch is never
  // handed out as complete.
  if (!scanned.ok()) return Err{SqlError(std::move(scanned).error())};
  return collect.finish();
}

Result<catalog::IndexEntries, SqlError> collect_index_entries_write(const catalog::IndexBuildInput& input,
                                                                    storage::WriteTxn& txn,
                                                                    std::string_view table_tree) {
  RowCollector collect{input, {}, {}, {}, {}};
  if (!catalog::index_has_entries(input.index)) return collect.finish();
  // A failed scan returns from here, with the same effect as the check in the snapshot variant.
  VIDU_TRY(storage::write_txn_for_each_from<SqlError>(txn, table_tree, ByteView(),
                                                      [&](ByteView key, ByteView value) { return collect(key, value); }));
  return collect.finish();
}

Result<void, SqlError> execute_create_index(storage::WriteTxn& txn, catalog::Catalog& c,
                                            const sql::CreateIndexStmt& s) {
  const CancelTokenRef cancel = txn.cancel();
  const std::string index_name = catalog::fold_name(s.index_name);
  const std::string table_name = resolve_index_table(c, s.table_name);
  auto record = txn.get(catalog::kSchemaTree, as_bytes_of(table_name));
  // Storage reports a missing "_schema" tree as TableNotFound. No table definition can exist then,
  // so the user gets the same error as for a missing record.
  if (!record.ok()) {
    if (record.error().is(storage::StorageError::Kind::TableNotFound))
      return Err{SqlError::table_not_found(s.table_name)};
    return Err{SqlError(std::move(record).error())};
  }
  if (!*record) return Err{SqlError::table_not_found(s.table_name)};
  const std::string_view bytes(reinterpret_cast<const char*>((*record)->data()), (*record)->size());
  sql::TableSchema t = VIDU_TRY(catalog::decode_table_schema(bytes));
  // Tested before the key parts are validated: with IF NOT EXISTS, a statement naming unknown
  // columns still succeeds when the index name is taken. That path writes nothing to storage and
  // only refreshes the catalog from the decoded record.
  if (catalog::find_index(t, index_name) != nullptr) {
    if (s.if_not_exists) {
      catalog::catalog_put_table(c, std::move(t));
      return {};
    }
    return Err{SqlError::index_already_exists(s.index_name)};
  }
  sql::IndexSchema ix = VIDU_TRY(validate_create_index(s, t, index_name));
  VIDU_TRY(check_index_expr_types(c, t, ix, cancel));
  const catalog::IndexBuildInput input = VIDU_TRY(prepare_index_build(t, ix, cancel));
  // Index names are unique only within a table, so the tree name needs both names to keep equal
  // index names on two tables apart.
  const std::string tree = catalog::index_tree_name(t.name, index_name);
  VIDU_TRY(catalog::ensure_schema_tree(txn));
  VIDU_TRY(txn.create_table(tree));
  VIDU_TRY(catalog::populate_index(input, txn, tree));
  // The build input was prepared from t and ix, so both stay unchanged until populate_index has
  // finished with it.
  t.indexes.push_back(std::move(ix));
  VIDU_TRY(catalog::store_table_schema(txn, t));
  // This moves t away, so the record must already be stored; a failure in any earlier step leaves
  // the catalog with the old definition.
  catalog::catalog_put_table(c, std::move(t));
  return {};
}

}  // namespace viduvurar::exec
