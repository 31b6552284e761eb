/*
 * Turns a table definition into the byte string the catalog stores, after refusing definitions
 * that cannot be stored. encode_table_schema first scans the parsed expressions for row-position
 * references, then runs check_physical_layout, and only then appends its sections to one string in
 * a fixed order. Later sections about columns, indexes and foreign keys follow the order of the
 * lists written earlier instead of naming their owner again, so reordering a loop or a section
 * changes the format.
 */
#include "sql/catalog/table_record_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/record_writer.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::sql {

namespace {

using record::put_count;
using record::put_text16;
using record::put_text16_list;
using record::put_text32;
using record::put_u16;
using record::put_u8;

// An expression key part writes 0 whatever its collation field holds; only a plain column part
// carries its own.
std::uint8_t index_key_collation(const IndexKeyPart& p) {
  return p.column ? static_cast<std::uint8_t>(p.collation) : 0;
}

}  // namespace

bool contains_column_index(const std::vector<std::uint16_t>& list, std::uint16_t index) noexcept {
  return std::find(list.begin(), list.end(), index) != list.end();
}

// `found` is never reset here, so one flag can gather the answer over many expressions; once it is
// true, later calls return without walking.
void contains_runtime_bound_column(const Expr& e, bool& found) {
  if (found) return;
  walk_expr(e, [&](const Expr& x) {
    if (x.is<ex::BoundColumn>() || x.is<ex::InputRef>()) found = true;
  });
}

Result<void, SqlError> check_physical_layout(const TableSchema& s) {
  // This limit also keeps the casts of the loop index to 16 bits below exact: the highest index is
  // 65534.
  if (s.columns.size() > 65535) return Err{SqlError::invalid_value("schema exceeds 65535 logical columns")};
  size_t non_key = 0;
  for (size_t i = 0; i < s.columns.size(); ++i)
    if (!contains_column_index(s.primary_key, static_cast<std::uint16_t>(i))) ++non_key;
  // Key columns take no stored position, while dropped ones still hold theirs. Five columns with
  // one in the primary key and two dropped positions give 4 + 2 = 6, so valid positions run from 0
  // to 5.
  size_t stored = non_key + s.dropped_positions.size();
  if (stored >= 65537) return Err{SqlError::invalid_value("schema physical column position exceeds u16")};
  for (size_t i = 0; i < s.dropped_positions.size(); ++i) {
    // The comparison is strict, so a repeated position such as 3, 3 is refused as well as a
    // descending one.
    bool ascending = i == 0 || s.dropped_positions[i - 1] < s.dropped_positions[i];
    if (!ascending) return Err{SqlError::invalid_value("invalid dropped physical column positions")};
  }
  // The list is known to ascend by now, so checking its last entry bounds them all.
  if (!s.dropped_positions.empty() && s.dropped_positions.back() >= stored)
    return Err{SqlError::invalid_value("invalid dropped physical column positions")};
  // 32767 stored columns pass and 32768 fail. The test comes last, so a bad dropped list is
  // reported ahead of it.
  if (stored >= 32768)
    return Err{SqlError::invalid_value(fmt::format("encoded row exceeds {} physical columns", 32767))};
  return {};
}

Result<std::string, SqlError> encode_table_schema(const TableSchema& s) {
  // The scan reads the parsed trees, while the sections below write the SQL texts kept beside
  // them. Nothing here compares the two, so the caller has to keep each tree and its text in step.
  bool bound = false;
  for (const ColumnDef& c : s.columns) {
    if (c.default_expr) contains_runtime_bound_column(*c.default_expr, bound);
    if (c.check_expr) contains_runtime_bound_column(*c.check_expr, bound);
    if (c.generated_expr) contains_runtime_bound_column(*c.generated_expr, bound);
  }
  for (const CheckConstraint& c : s.checks) contains_runtime_bound_column(c.expr, bound);
  for (const IndexSchema& ix : s.indexes) {
    if (ix.predicate) contains_runtime_bound_column(*ix.predicate, bound);
    for (const IndexKeyPart& p : ix.key_parts)
      if (p.expr) contains_runtime_bound_column(*p.expr, bound);
  }
  if (bound)
    return Err{SqlError::invalid_value("runtime-bound columns cannot be stored in schema definitions")};
  VIDU_TRY(check_physical_layout(s));

  std::string out;
  put_u8(out, kSchemaRecordVersion);           // 1
  VIDU_TRY(put_text16(out, s.name));           // 2
  VIDU_TRY(put_count(out, s.columns.size()));  // 3
  for (const ColumnDef& c : s.columns) {       // 4
    VIDU_TRY(put_text16(out, c.name));
    put_u8(out, static_cast<std::uint8_t>(key_tag_of(c.data_type.tag)));
    // The dimension is present for vectors alone, so a reader must look at the tag before it knows
    // where the nullable byte is.
    if (c.data_type.tag == ValueTag::Vector) put_u16(out, c.data_type.dim);
    put_u8(out, c.nullable ? 1 : 0);
    put_u16(out, c.position);
  }
  VIDU_TRY(put_count(out, s.primary_key.size()));  // 5
  for (std::uint16_t k : s.primary_key) put_u16(out, k);
  VIDU_TRY(put_count(out, s.indexes.size()));  // 6
  for (const IndexSchema& ix : s.indexes) {
    VIDU_TRY(put_text16(out, ix.name));
    VIDU_TRY(put_count(out, ix.key_parts.size()));
    // 0xFFFF marks an expression part. It cannot be mistaken for a real column, because the layout
    // check keeps column indexes at 65534 or below; the expression text itself follows in section
    // 19.
    for (const IndexKeyPart& p : ix.key_parts) put_u16(out, p.column ? *p.column : 0xFFFF);
    put_u8(out, ix.unique ? 1 : 0);
  }
  for (const ColumnDef& c : s.columns) {  // 7
    // Bit 0 announces a default and bit 1 a check, so a column with both writes 3 and is followed
    // by the default text, the check text and the check name.
    std::uint8_t flags = (c.default_sql ? 1 : 0) | (c.check_sql ? 2 : 0);
    put_u8(out, flags);
    if (c.default_sql) VIDU_TRY(put_text16(out, *c.default_sql));
    if (c.check_sql) {
      VIDU_TRY(put_text16(out, *c.check_sql));
      // An unnamed check and one with an empty name give the same bytes.
      VIDU_TRY(put_text16(out, c.check_name.value_or("")));
    }
  }
  VIDU_TRY(put_count(out, s.checks.size()));  // 8
  for (const CheckConstraint& c : s.checks) {
    VIDU_TRY(put_text16(out, c.name.value_or("")));
    VIDU_TRY(put_text16(out, c.sql));
  }
  VIDU_TRY(put_count(out, s.foreign_keys.size()));  // 9
  for (const ForeignKeySchema& fk : s.foreign_keys) {
    VIDU_TRY(put_text16(out, fk.name.value_or("")));
    VIDU_TRY(put_count(out, fk.columns.size()));
    for (std::uint16_t c : fk.columns) put_u16(out, c);
    VIDU_TRY(put_text16(out, fk.foreign_table));
    VIDU_TRY(put_text16_list(out, fk.referred_columns));
  }
  VIDU_TRY(put_count(out, s.dropped_positions.size()));  // 10
  for (std::uint16_t d : s.dropped_positions) put_u16(out, d);
  for (const ColumnDef& c : s.columns) {  // 11
    put_u8(out, static_cast<std::uint8_t>(c.generated_kind));
    if (c.generated_kind != GeneratedColumnKind::None) VIDU_TRY(put_text32(out, c.generated_sql.value_or("")));
  }
  for (const IndexSchema& ix : s.indexes) {  // 12
    if (!ix.predicate_sql) {
      put_u8(out, 0);
    } else {
      put_u8(out, 1);
      VIDU_TRY(put_text32(out, *ix.predicate_sql));
    }
  }
  for (const ForeignKeySchema& fk : s.foreign_keys) {  // 13
    put_u8(out, fk.on_delete);
    put_u8(out, fk.on_update);
  }
  // Bit 0 is deferrable and bit 1 initially deferred, so a foreign key with both writes 3.
  for (const ForeignKeySchema& fk : s.foreign_keys)  // 14
    put_u8(out, static_cast<std::uint8_t>((fk.deferrable ? 1 : 0) | (fk.initially_deferred ? 2 : 0)));
  for (const ColumnDef& c : s.columns) put_u8(out, static_cast<std::uint8_t>(c.collation));  // 15
  for (const IndexSchema& ix : s.indexes) {                                                  // 16
    VIDU_TRY(put_count(out, ix.key_parts.size()));
    for (const IndexKeyPart& p : ix.key_parts) put_u8(out, index_key_collation(p));
  }
  for (const IndexSchema& ix : s.indexes) {  // 17
    // An index that is not inverted takes a single 0 byte; each inverted kind takes its number and
    // then one byte of its own setting.
    if (!ix.kind.inverted) {
      put_u8(out, 0);
      continue;
    }
    switch (ix.kind.inv.kind) {
      case InvertedKind::Kind::Gin:
        put_u8(out, 1);
        put_u8(out, static_cast<std::uint8_t>(ix.kind.inv.gin));
        break;
      case InvertedKind::Kind::Fts:
        put_u8(out, 2);
        put_u8(out, ix.kind.inv.config_id);
        break;
      case InvertedKind::Kind::Ann:
        put_u8(out, 3);
        put_u8(out, static_cast<std::uint8_t>(ix.kind.inv.metric));
        break;
    }
  }
  put_u8(out, s.strict ? 1 : 0);             // 18
  for (const IndexSchema& ix : s.indexes) {  // 19
    // The count goes before the entries, so expression parts are counted in a pass of their own.
    // Parts (column, expression, column, expression) write 2, then positions 1 and 3, each with
    // its text. An index with plain columns only writes just 0.
    size_t n = 0;
    for (const IndexKeyPart& p : ix.key_parts) n += p.column ? 0 : 1;
    VIDU_TRY(put_count(out, n));
    for (size_t k = 0; k < ix.key_parts.size(); ++k) {
      if (ix.key_parts[k].column) continue;
      put_u16(out, static_cast<std::uint16_t>(k));
      VIDU_TRY(put_text32(out, ix.key_parts[k].sql));
    }
  }
  for (const IndexSchema& ix : s.indexes) {  // 20
    VIDU_TRY(put_count(out, ix.ann_filter_columns.size()));
    for (std::uint16_t c : ix.ann_filter_columns) put_u16(out, c);
  }
  return out;
}

}  // namespace viduvurar::sql
