/*
 * Decodes the stored binary record of a table definition and parses the SQL expressions kept in it
 * as text. `decode_table_schema` reads section after section with a single `RecordReader` cursor;
 * the version byte decides which sections are expected, and later ones amend the columns, indexes
 * and foreign keys built by earlier ones. Each loop must therefore consume exactly the bytes of
 * its entry, even for values it discards. The collected parts then go through `new_table_schema`,
 * which checks positions and derives the layout.
 */
#include "sql/catalog/table_record.hpp"

#include <fmt/format.h>

#include "sql/catalog/record_reader.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/catalog/table_record_writer.hpp"
#include "sql/translate/translate_expr.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;
namespace ps = sql::parser;

// Wraps `parse_stored_expr` for the decoder: a failure in parsing or translation is replaced by
// one InvalidValue that names the kind of expression and quotes its text.
Result<sql::Expr, SqlError> parse_named(std::string_view text, const char* what) {
  auto parsed = parse_stored_expr(text);
  if (!parsed.ok()) return Err{SqlError::invalid_value(fmt::format("cannot parse {}: {}", what, text))};
  return std::move(parsed).value();
}

Result<sql::Collation, SqlError> collation_of(std::uint8_t b) {
  // Checked before the cast, so that no unknown value enters a definition as a collation.
  if (b > 3) return Err{SqlError::invalid_value("unknown collation tag")};
  return static_cast<sql::Collation>(b);
}

}  // namespace

// Tries the Reduvez dialect first and the generic one only when that fails to parse. If both fail,
// the error reported is that of the first attempt. A translation error is returned as it is and
// does not lead to a second try.
Result<sql::Expr, SqlError> parse_stored_expr(std::string_view text) {
  auto first = sql::parse_expr_text(text, ps::Dialect::Reduvez);
  if (!first.ok()) {
    auto second = sql::parse_expr_text(text, ps::Dialect::Generic);
    if (!second.ok()) {
      if (first.error().kind == ps::ParserError::Kind::RecursionLimit)
        return Err{SqlError::parse("recursion limit exceeded")};
      return Err{SqlError::parse("sql parser error: " + first.error().message)};
    }
    return sql::translate_expr(*second);
  }
  return sql::translate_expr(*first);
}

Result<sql::TableSchema, SqlError> decode_table_schema(std::string_view record) {
  if (record.empty() || static_cast<std::uint8_t>(record[0]) < 1 || static_cast<std::uint8_t>(record[0]) > 14)
    return Err{SqlError::invalid_value("invalid schema version")};
  if (record.size() < 3) return Err{RecordReader::truncated()};
  RecordReader r(record);
  const std::uint8_t version = VIDU_TRY(r.u8());

  std::string name = VIDU_TRY(r.text16());
  const std::uint16_t ncols = VIDU_TRY(r.u16());
  std::vector<sql::ColumnDef> columns;
  // The count is whatever the record declares, so the reservation is also given the number of
  // bytes left.
  columns.reserve(reserve_bound(ncols, r.remaining(), 6));
  for (std::uint16_t i = 0; i < ncols; ++i) {
    sql::ColumnDef c;
    c.name = VIDU_TRY(r.text16());
    const std::uint8_t tag = VIDU_TRY(r.u8());
    if (tag > 15) return Err{SqlError::invalid_value("unknown data type tag")};
    c.data_type = sql::DataType::of(sql::value_tag_of(static_cast<sql::KeyTag>(tag)));
    // Only tag 15 is followed by a dimension; reading one for another type would shift every later
    // field.
    if (tag == 15) c.data_type.dim = VIDU_TRY(r.u16());
    c.nullable = VIDU_TRY(r.u8()) != 0;
    c.position = VIDU_TRY(r.u16());
    columns.push_back(std::move(c));
  }
  const std::uint16_t npk = VIDU_TRY(r.u16());
  std::vector<std::uint16_t> pk;
  pk.reserve(reserve_bound(npk, r.remaining(), 2));
  for (std::uint16_t i = 0; i < npk; ++i) pk.push_back(VIDU_TRY(r.u16()));

  std::vector<sql::IndexSchema> indexes;
  // A version 1 record ends after the primary key and so decodes with no indexes, checks, foreign
  // keys or dropped positions.
  if (version >= 2) {
    const std::uint16_t n = VIDU_TRY(r.u16());
    indexes.reserve(reserve_bound(n, r.remaining(), 5));
    for (std::uint16_t i = 0; i < n; ++i) {
      sql::IndexSchema ix;
      ix.name = VIDU_TRY(r.text16());
      const std::uint16_t k = VIDU_TRY(r.u16());
      ix.key_parts.reserve(reserve_bound(k, r.remaining(), 2));
      for (std::uint16_t j = 0; j < k; ++j) {
        sql::IndexKeyPart part;
        // Every part starts out as a column part; the section for version 12 and up turns some
        // into expressions.
        part.column = VIDU_TRY(r.u16());
        ix.key_parts.push_back(std::move(part));
      }
      ix.unique = VIDU_TRY(r.u8()) != 0;
      indexes.push_back(std::move(ix));
    }
  }

  std::vector<sql::CheckConstraint> checks;
  std::vector<sql::ForeignKeySchema> fks;
  if (version >= 3) {
    // One flag byte per column: bit 0 announces a DEFAULT, bit 1 a CHECK with its optional name.
    // With flags 3 the DEFAULT text comes first, then the CHECK text and its name.
    for (sql::ColumnDef& c : columns) {
      const std::uint8_t flags = VIDU_TRY(r.u8());
      if (flags & 1) {
        c.default_sql = VIDU_TRY(r.text16());
        c.default_expr = VIDU_TRY(parse_named(*c.default_sql, "DEFAULT expression"));
      }
      if (flags & 2) {
        c.check_sql = VIDU_TRY(r.text16());
        c.check_expr = VIDU_TRY(parse_named(*c.check_sql, "CHECK expression"));
        c.check_name = VIDU_TRY(r.opt_text16());
      }
    }
    const std::uint16_t nchecks = VIDU_TRY(r.u16());
    checks.reserve(reserve_bound(nchecks, r.remaining(), 4));
    for (std::uint16_t i = 0; i < nchecks; ++i) {
      std::optional<std::string> cname = VIDU_TRY(r.opt_text16());
      std::string sql_text = VIDU_TRY(r.text16());
      sql::Expr e = VIDU_TRY(parse_named(sql_text, "CHECK expression"));
      checks.push_back(sql::CheckConstraint{std::move(e), std::move(sql_text), std::move(cname)});
    }
    const std::uint16_t nfk = VIDU_TRY(r.u16());
    fks.reserve(reserve_bound(nfk, r.remaining(), 6));
    for (std::uint16_t i = 0; i < nfk; ++i) {
      sql::ForeignKeySchema fk;
      fk.name = VIDU_TRY(r.opt_text16());
      const std::uint16_t nc = VIDU_TRY(r.u16());
      fk.columns.reserve(reserve_bound(nc, r.remaining(), 2));
      for (std::uint16_t j = 0; j < nc; ++j) fk.columns.push_back(VIDU_TRY(r.u16()));
      fk.foreign_table = VIDU_TRY(r.text16());
      fk.referred_columns = VIDU_TRY(r.text16_list());
      fks.push_back(std::move(fk));
    }
  }

  std::vector<std::uint16_t> dropped;
  if (version >= 4) {
    const std::uint16_t n = VIDU_TRY(r.u16());
    dropped.reserve(reserve_bound(n, r.remaining(), 2));
    for (std::uint16_t i = 0; i < n; ++i) dropped.push_back(VIDU_TRY(r.u16()));
  }
  if (version >= 5) {
    for (sql::ColumnDef& c : columns) {
      const std::uint8_t kind = VIDU_TRY(r.u8());
      // Kind 0 is a column that is not generated, and no text follows it.
      if (kind == 0) continue;
      std::string text = VIDU_TRY(r.text32());
      sql::Expr e = VIDU_TRY(parse_named(text, "GENERATED expression"));
      // The kind is judged only after the text, so a bad expression is reported ahead of a bad
      // kind.
      if (kind > 2) return Err{SqlError::invalid_value("unknown GENERATED kind tag")};
      c.generated_kind = static_cast<sql::GeneratedColumnKind>(kind);
      c.generated_sql = std::move(text);
      c.generated_expr = std::move(e);
    }
  }
  if (version >= 6) {
    for (sql::IndexSchema& ix : indexes) {
      // Any byte other than 1 means no predicate, and no text follows.
      if (VIDU_TRY(r.u8()) != 1) continue;
      std::string text = VIDU_TRY(r.text32());
      ix.predicate = VIDU_TRY(parse_named(text, "partial-index predicate"));
      ix.predicate_sql = std::move(text);
    }
    for (sql::ForeignKeySchema& fk : fks) {
      fk.on_delete = VIDU_TRY(r.u8());
      if (fk.on_delete > 4) return Err{SqlError::invalid_value("unknown FK on_delete tag")};
      fk.on_update = VIDU_TRY(r.u8());
      if (fk.on_update > 4) return Err{SqlError::invalid_value("unknown FK on_update tag")};
    }
  }
  // Sections do not follow version order: these bits lie between the sections of versions 6 and 7.
  // A version 11 record is read in the order 6, 11, 7, 9, so the blocks must not be sorted by
  // number.
  if (version >= 11) {
    for (sql::ForeignKeySchema& fk : fks) {
      const std::uint8_t bits = VIDU_TRY(r.u8());
      // The two bits are independent: 3 sets both flags, 2 only `initially_deferred`.
      fk.deferrable = (bits & 1) != 0;
      fk.initially_deferred = (bits & 2) != 0;
    }
  }
  if (version >= 7) {
    for (sql::ColumnDef& c : columns) c.collation = VIDU_TRY(collation_of(VIDU_TRY(r.u8())));
    for (sql::IndexSchema& ix : indexes) {
      const std::uint16_t n = VIDU_TRY(r.u16());
      // Entries beyond the key parts are still read and validated, then ignored, which keeps the
      // cursor in step.
      for (std::uint16_t i = 0; i < n; ++i) {
        const sql::Collation coll = VIDU_TRY(collation_of(VIDU_TRY(r.u8())));
        if (i < ix.key_parts.size() && ix.key_parts[i].column) ix.key_parts[i].collation = coll;
      }
    }
  }
  if (version >= 9) {
    for (sql::IndexSchema& ix : indexes) {
      const std::uint8_t kind = VIDU_TRY(r.u8());
      if (kind == 0) continue;
      if (kind > 3) return Err{SqlError::invalid_value("unknown IndexKind tag")};
      // Indexed by kind; slot 0 is never used, because kind 0 has already moved on to the next
      // index.
      static constexpr const char* kMissing[] = {"", "GIN index missing opclass tag", "FTS index missing config_id",
                                                 "ANN index missing metric tag"};
      // Tested here so that a record ending right after the kind byte gets the message for its
      // kind, not the reader's own error.
      if (r.remaining() == 0) return Err{SqlError::invalid_value(kMissing[kind])};
      const std::uint8_t payload = VIDU_TRY(r.u8());
      ix.kind.inverted = true;
      if (kind == 1) {
        if (payload > 1) return Err{SqlError::invalid_value("unknown GIN opclass tag")};
        ix.kind.inv.kind = sql::InvertedKind::Kind::Gin;
        ix.kind.inv.gin = static_cast<sql::GinOpClass>(payload);
      } else if (kind == 2) {
        ix.kind.inv.kind = sql::InvertedKind::Kind::Fts;
        ix.kind.inv.config_id = payload;
      } else {
        if (payload > 2) return Err{SqlError::invalid_value("unknown ANN metric tag")};
        ix.kind.inv.kind = sql::InvertedKind::Kind::Ann;
        ix.kind.inv.metric = static_cast<sql::AnnMetric>(payload);
      }
    }
  }
  bool strict = false;
  // Version 14 must have the flag byte. Versions 7 to 13 read it only if bytes are left, so a
  // version 7 record that ends after its collations decodes with `strict` false.
  if (version == 14) {
    strict = VIDU_TRY(r.u8()) != 0;
  } else if (version >= 7 && r.remaining() > 0) {
    strict = VIDU_TRY(r.u8()) != 0;
  }
  if (version >= 12) {
    for (sql::IndexSchema& ix : indexes) {
      const std::uint16_t n = VIDU_TRY(r.u16());
      for (std::uint16_t i = 0; i < n; ++i) {
        // Six bytes cover the part number (2) and the text length (4).
        if (r.remaining() < 6) return Err{SqlError::invalid_value("truncated index expression key")};
        const std::uint16_t part = VIDU_TRY(r.u16());
        const std::uint32_t len = VIDU_TRY(r.u32());
        if (len > r.remaining()) return Err{SqlError::invalid_value("truncated expression-key SQL")};
        std::string text = VIDU_TRY(r.text(len));
        sql::Expr e = VIDU_TRY(parse_named(text, "index expression"));
        // A part number past the end is ignored, but only after its text has been consumed, so the
        // cursor stands at the next entry.
        if (part >= ix.key_parts.size()) continue;
        sql::IndexKeyPart& kp = ix.key_parts[part];
        // An empty `column` marks the part as an expression, which the position checks then skip.
        // Any collation read for it earlier gives way to Binary.
        kp.column.reset();
        kp.collation = sql::Collation::Binary;
        kp.expr = std::move(e);
        kp.sql = std::move(text);
      }
    }
  }
  if (version == 14 && !indexes.empty()) {
    for (sql::IndexSchema& ix : indexes) {
      const std::uint16_t n = VIDU_TRY(r.u16());
      if (r.remaining() < std::size_t{n} * 2) return Err{SqlError::invalid_value("truncated ANN filter columns")};
      std::vector<std::uint16_t> filter;
      // The size check above has shown that `n` entries are present, so the full count can be
      // reserved.
      filter.reserve(n);
      for (std::uint16_t i = 0; i < n; ++i) filter.push_back(VIDU_TRY(r.u16()));
      ix.ann_filter_columns = std::move(filter);
    }
  }

  // Positions are checked against the column count only here; until now they were stored as read.
  sql::TableSchema t = VIDU_TRY(new_table_schema(std::move(name), std::move(columns), std::move(pk),
                                                 std::move(indexes), std::move(checks), std::move(fks),
                                                 std::move(dropped)));
  VIDU_TRY(sql::check_physical_layout(t));
  // Set after construction, because `new_table_schema` takes no such flag.
  t.strict = strict;
  return t;
}

}  // namespace viduvurar::catalog
