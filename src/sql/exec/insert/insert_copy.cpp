/*
 * Copies one whole table into another for a plain INSERT ... SELECT without running the query.
 * try_copy_insert first tests the statement and the catalog, and returns an empty optional with
 * nothing written when a test fails. It then alternates between a scan that fills the batch in
 * CopyRun and a loop that writes the batch once the scan has stopped. Rows that already fit the
 * target are batched as raw bytes; the others are decoded, converted and encoded again.
 */
#include "sql/exec/insert/insert_copy.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/insert/insert_prepare.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec::insert {

using sql::SqlError;
using sql::Value;

namespace {

// The clauses ruled out here would filter, reorder, merge or limit rows, or read something other
// than one named table, so the stored rows could not stand for the result.
bool is_plain_table_select(const sql::SelectStmt& s) {
  return !s.from.empty() && !s.from_subquery && !s.from_args && !s.from_json_table && s.joins.empty() &&
         !s.distinct && !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.group_by.empty() &&
         !s.having;
}

bool is_relation_other_than_table(const catalog::Catalog& c, std::string_view folded) {
  return catalog::find_view(c, folded) != nullptr || catalog::find_matview(c, folded) != nullptr ||
         catalog::find_system_table(c, folded) != nullptr;
}

// Accepts a star or the source's columns in table order. For a source (a, b), "a, b" passes while
// "b, a" and "a, b + 1" do not. A qualifier has to be the alias when there is one, and the table
// name otherwise.
bool select_list_matches_source(const sql::SelectStmt& s, const sql::TableSchema& source) {
  if (s.columns.size() == 1 && s.columns[0].kind == sql::SelectItem::Kind::AllColumns) return true;
  if (s.columns.size() != source.columns.size()) return false;
  const std::string_view qualifier = s.from_alias ? std::string_view(*s.from_alias) : std::string_view(s.from);
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const sql::SelectItem& item = s.columns[i];
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return false;
    const sql::Expr& e = **item.expr;
    if (const auto* c = e.as<sql::ex::Column>()) {
      if (!catalog::names_equal(c->name, source.columns[i].name)) return false;
    } else if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
      if (!catalog::names_equal(q->table, qualifier) || !catalog::names_equal(q->column, source.columns[i].name))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

// No list means all columns in order. A complete list in another order, such as (b, a) for a table
// (a, b), counts as different because bytes are copied without rearranging.
bool column_list_differs(const sql::InsertStmt& stmt, const sql::TableSchema& target) {
  if (stmt.columns.empty()) return false;
  if (stmt.columns.size() != target.columns.size()) return true;
  for (std::size_t i = 0; i < stmt.columns.size(); ++i)
    if (!catalog::names_equal(stmt.columns[i], target.columns[i].name)) return true;
  return false;
}

// The stored cell tag a column type requires, or 0 when cells of that type
// are never copied without decoding (ARRAY, VECTOR).
std::uint8_t required_tag(sql::ValueTag t) {
  // These numbers are compared with the tags read from stored cells, so they have to follow the
  // record format. A non-null cell of a type that gets 0 sends its row to convert_row.
  switch (t) {
    case sql::ValueTag::Integer: return 4;
    case sql::ValueTag::Real: return 5;
    case sql::ValueTag::Text: return 2;
    case sql::ValueTag::Blob: return 1;
    case sql::ValueTag::Boolean: return 3;
    case sql::ValueTag::Time: return 6;
    case sql::ValueTag::Date: return 7;
    case sql::ValueTag::Timestamp: return 8;
    case sql::ValueTag::Interval: return 9;
    case sql::ValueTag::Json: return 10;
    case sql::ValueTag::Jsonb: return 11;
    case sql::ValueTag::TsVector: return 12;
    case sql::ValueTag::TsQuery: return 13;
    default: return 0;
  }
}

// Carries the batch and the conversion buffers from row to row, so that they are not allocated
// anew each time.
struct CopyRun {
  const sql::TableSchema& source;
  const sql::TableSchema& target;
  eval::ColumnScope source_scope;
  CopyBatch batch;
  // Source key of the row that filled the batch; the next scan resumes just after it.
  std::vector<std::uint8_t> last_key;
  plan::Row row;
  std::vector<Value> key_values, physical;
  sql::ByteBuffer key_bytes, record_bytes;
};

// Whether a stored row already satisfies the target as it is.
Result<bool, SqlError> fits_as_stored(CopyRun& run, ByteView key, ByteView record) {
  // False is not a failure: it sends the row to convert_row, which either converts it or reports
  // the precise error. Errors come from bytes that cannot be read.
  const sql::TableSchema& t = run.target;
  ByteView rest = key;
  for (std::uint16_t p : t.primary_key) {
    const auto decoded = VIDU_TRY(sql::decode_key_value(rest));
    const sql::ColumnDef& c = t.columns[p];
    if (decoded.value.is_null()) {
      if (!c.nullable) return false;
    } else if (!(sql::type_of(decoded.value) == c.data_type)) {
      return false;
    }
    rest = rest.subspan(decoded.used);
  }
  // Each key column consumed its own bytes, so anything left over means the key has more parts
  // than the target expects.
  if (!rest.empty()) return false;
  if (record.size() < 2) return Err{SqlError::invalid_value("row data too short")};
  const sql::RecordHeader header = VIDU_TRY(sql::read_record_header(record));
  if (header.count != t.physical_columns.size()) return false;
  std::size_t pos = header.cells_offset;
  for (std::size_t i = 0; i < header.count; ++i) {
    const sql::ColumnDef& c = t.columns[t.physical_columns[i]];
    // A NULL is marked in the header and has no cell, so pos stays where it is for the next
    // column.
    if (sql::record_position_is_null(record, i)) {
      if (!c.nullable) return false;
      continue;
    }
    const sql::Cell cell = VIDU_TRY(sql::read_column_cell(record, pos, header.compact));
    pos = cell.next;
    const std::uint8_t want = required_tag(c.data_type.tag);
    if (want == 0 || cell.tag != want) return false;
    // The decoded value is discarded; decoding serves to raise an error for a damaged payload
    // before its bytes are copied.
    VIDU_TRY(sql::cell_to_value(cell.tag, cell.payload));
  }
  return true;
}

Result<void, SqlError> convert_row(CopyRun& run, ByteView key, ByteView record) {
  const sql::TableSchema& t = run.target;
  // Decodes with the source's definition, while everything below follows the target's.
  VIDU_TRY(plan::decode_row_into(run.source, run.source_scope, key, record, run.row, nullptr));
  for (const sql::ColumnDef& c : t.columns) {
    Value& v = run.row[c.position];
    if (v.is_null()) {
      // This is where a NULL that made fits_as_stored return false becomes an error.
      if (!c.nullable) return Err{SqlError::not_null_violation(c.name)};
      continue;
    }
    v = VIDU_TRY(sql::coerce_checked(std::move(v), c.data_type, t.strict));
    VIDU_TRY(check_storable(v));
  }
  run.key_bytes.clear();
  for (std::uint16_t p : t.primary_key) sql::encode_key_value(run.row[p], run.key_bytes);
  if (run.key_bytes.size() > storage::kMaxKeySize)
    return Err{SqlError::key_too_large(run.key_bytes.size(), storage::kMaxKeySize)};
  // Starts from NULLs so that no value of an earlier converted row remains in a slot.
  run.physical.assign(t.physical_columns.size(), Value());
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k)
    run.physical[t.physical_position_of[k]] = run.row[t.non_key_columns[k]];
  sql::encode_row_record(run.physical, run.record_bytes);
  // Equals kMaxInsertRowSize in execute_insert.hpp; the two have to change together, or the copy
  // and the row pipeline would accept different sizes.
  constexpr std::size_t kMaxRow = 1073741824;
  if (run.record_bytes.size() > kMaxRow) return Err{SqlError::row_too_large(run.record_bytes.size(), kMaxRow)};
  push_batch_entry(run.batch, run.key_bytes, run.record_bytes);
  return {};
}

// Returns whether the scan should go on. The row that fills the batch is already in it, and its
// key is saved as the source stores it, not as converted, because the scan resumes in the source.
Result<bool, SqlError> encode_insert_rows(CopyRun& run, ByteView key, ByteView record) {
  if (VIDU_TRY(fits_as_stored(run, key, record))) {
    push_batch_entry(run.batch, key, record);
  } else {
    VIDU_TRY(convert_row(run, key, record));
  }
  if (!run.batch.full()) return true;
  run.last_key.assign(key.begin(), key.end());
  return false;
}

}  // namespace

// Entries lie back to back and are found by offsets, which stay valid when the vector reallocates.
// A 3-byte key with a 10-byte record gives (3, 13); a 3-byte key and 5-byte record after it give
// (16, 21).
void push_batch_entry(CopyBatch& batch, ByteView key, ByteView record) {
  batch.bytes.insert(batch.bytes.end(), key.begin(), key.end());
  const std::uint64_t key_end = batch.bytes.size();
  batch.bytes.insert(batch.bytes.end(), record.begin(), record.end());
  batch.ends.emplace_back(key_end, batch.bytes.size());
}

bool copy_layouts_match(const sql::TableSchema& s, const sql::TableSchema& t) {
  if (s.columns.size() != t.columns.size() || s.strict != t.strict || s.primary_key != t.primary_key) return false;
  if (!s.dropped_positions.empty() || !t.dropped_positions.empty()) return false;
  if (s.non_key_columns.size() != t.non_key_columns.size() || s.physical_position_of != t.physical_position_of)
    return false;
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const sql::ColumnDef& a = s.columns[i];
    const sql::ColumnDef& b = t.columns[i];
    if (a.position != b.position || !(a.data_type == b.data_type) || a.collation != b.collation) return false;
    // One-sided on purpose: a NOT NULL source may feed a nullable target, but the reverse could
    // bring in NULLs.
    if (a.nullable && !b.nullable) return false;
    if (a.generated_kind != sql::GeneratedColumnKind::None || b.generated_kind != sql::GeneratedColumnKind::None)
      return false;
    if (a.default_expr || b.default_expr || a.default_sql || b.default_sql) return false;
  }
  return true;
}

Result<std::optional<std::uint64_t>, SqlError> try_copy_insert(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                               const sql::InsertStmt& stmt) {
  using Out = std::optional<std::uint64_t>;
  const sql::SelectQuery* q = stmt.source.query();
  if (stmt.on_conflict || stmt.returning || q == nullptr) return Out();
  if (q->recursive || !q->ctes.empty()) return Out();
  const sql::SelectStmt* s = q->body.as<sql::SelectStmt>();
  if (s == nullptr || !is_plain_table_select(*s)) return Out();
  const std::string source_name = catalog::fold_name(s->from);
  const std::string target_name = catalog::fold_name(stmt.table);
  if (is_relation_other_than_table(catalog, source_name) || is_relation_other_than_table(catalog, target_name))
    return Out();
  const sql::TableSchema* source = catalog::find_table(catalog, source_name);
  const sql::TableSchema* target = catalog::find_table(catalog, target_name);
  if (source == nullptr || target == nullptr || source->name != source_name || target->name != target_name)
    return Out();
  // Writing to the table being scanned would let a later batch meet rows written by an earlier
  // one. The ordinary road reads the whole source first.
  if (source_name == target_name) return Out();
  // The copy writes no index entries and tests no foreign keys or CHECKs, so a target with any of
  // these is left to the row pipeline.
  if (!target->indexes.empty() || !target->foreign_keys.empty() || table_has_checks(*target)) return Out();
  if (!triggers_of_table(catalog, target->name).empty()) {
    // Disabled triggers do not prevent the copy.
    for (const catalog::TriggerDefinition& t : triggers_of_table(catalog, target->name))
      if (t.enabled) return Out();
  }
  if (!copy_layouts_match(*source, *target)) return Out();
  if (column_list_differs(stmt, *target)) return Out();
  if (!select_list_matches_source(*s, *source)) return Out();

  CopyRun run{*source, *target, eval::build_column_scope(source->columns), {}, {}, {}, {}, {}, {}, {}};
  std::vector<std::uint8_t> resume;
  std::uint64_t rows = 0;
  for (;;) {
    if (auto refused = txn.entry_check(); !refused.ok()) return Err{SqlError(std::move(refused).error())};
    // The scan callback can only say continue or stop, so a row's error is kept here and returned
    // after the scan.
    std::optional<SqlError> row_error;
    VIDU_TRY(txn.for_each_from<SqlError>(source->name, resume, [&](ByteView key, ByteView value) {
      auto more = encode_insert_rows(run, key, value);
      if (!more.ok()) {
        row_error = std::move(more).error();
        return storage::ScanStep::Stop;
      }
      return *more ? storage::ScanStep::Continue : storage::ScanStep::Stop;
    }));
    if (row_error) return Err{std::move(*row_error)};
    // Happens for an empty source, or when the previous batch filled up exactly on the last row.
    if (run.batch.ends.empty()) break;
    const bool full = run.batch.full();
    if (full) {
      resume = run.last_key;
      // Appending a zero byte gives the smallest key greater than the last one: after 05 01 the
      // scan resumes at 05 01 00, so that row is not copied twice.
      resume.push_back(0x00);
    }
    // Each entry starts where the one before it ended, so only the two ends are stored.
    std::uint64_t start = 0;
    for (const auto& [key_end, entry_end] : run.batch.ends) {
      const ByteView bytes(run.batch.bytes);
      const ByteView key = bytes.subspan(start, key_end - start);
      const ByteView record = bytes.subspan(key_end, entry_end - key_end);
      auto inserted = txn.insert_row(target->name, key, record);
      if (!inserted.ok()) return Err{SqlError(std::move(inserted).error())};
      // The target may already hold rows, so a clash is possible although the source's keys are
      // unique.
      if (!*inserted) return Err{SqlError::duplicate_key()};
      start = entry_end;
    }
    rows += run.batch.ends.size();
    run.batch.clear();
    run.last_key.clear();
    // A batch that did not fill up means the scan reached the end of the source.
    if (!full) break;
  }
  if (rows > 0) catalog::note_table_written(catalog, target->name);
  // An empty source returns 0, not an empty optional, so the caller knows the statement is done
  // and does not run it again.
  return Out(rows);
}

}  // namespace viduvurar::exec::insert
