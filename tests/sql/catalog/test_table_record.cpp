// Table definitions and their stored record: the layout constructor, the
// record versions the reader accepts, the refusals of damaged records (as
// errors, never an abort) and the exact bytes of a version-14 record.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/catalog/table_record_writer.hpp"
#include "sql/hex.hpp"

namespace viduvurar::catalog {
namespace {

using sql::ColumnDef;
using sql::DataType;
using sql::ValueTag;

// Builds table definitions with new_table_schema, turns them into bytes with encode_table_schema
// and reads them back with decode_table_schema, comparing fields, exact bytes and error messages.
// The same position rules are met from both sides: once through the constructor's arguments and
// once through hand-written records that break them. Records of lower versions are given as hex
// text, while the version-14 record is also produced by the encoder. The sweep over damaged input
// starts from one record that fills many optional parts, so that cuts and changed bytes land in as
// many of them as possible.
ColumnDef col(std::string name, ValueTag tag, std::uint16_t pos, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = DataType::of(tag);
  c.position = pos;
  c.nullable = nullable;
  return c;
}

// Each position is the size of the list before the push, so {"a", "b"} gives a position 0 and b
// position 1. The columns are nullable integers, since the tests that use this look only at
// positions.
std::vector<ColumnDef> cols(std::initializer_list<const char*> names) {
  std::vector<ColumnDef> out;
  for (const char* n : names) out.push_back(col(n, ValueTag::Integer, static_cast<std::uint16_t>(out.size())));
  return out;
}

using sql::testing::bytes_of_hex;

// Checks the two maps between table columns and stored slots. A dropped position keeps its slot as
// a hole, and the non-key columns fill the remaining slots in table order; key columns take no
// slot here.
TEST(TableDefinition, LayoutPutsNonKeyColumnsAroundTheHoles) {
  struct Case {
    std::vector<std::uint16_t> pk, dropped;
    std::vector<std::uint32_t> physical;  // kPhysicalHole for a hole
    // One entry per non-key column, in table order, giving its slot. It is not indexed by table
    // position: with key b, entry 1 belongs to c.
    std::vector<std::uint16_t> position_of;
  };
  constexpr std::uint32_t H = sql::TableSchema::kPhysicalHole;
  // In the third case the key is c and d, leaving a and b. Two columns plus two drops make four
  // slots; 0 and 2 are holes, so a goes to slot 1 and b to slot 3, which gives {1, 3}. In the
  // first case the map holds 0, 2, 3, showing that a slot stores the table position and not a
  // running count of non-key columns.
  const Case cases[] = {
      {{1}, {1}, {0, H, 2, 3}, {0, 2, 3}},        // a, hole, c, d with key b
      {{0, 1, 2, 3}, {}, {}, {}},                 // every column in the key
      {{2, 3}, {0, 2}, {H, 0, H, 1}, {1, 3}},     // two holes around a and b
  };
  for (const Case& c : cases) {
    auto t = new_table_schema("t", cols({"a", "b", "c", "d"}), c.pk, {}, {}, {}, c.dropped);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->physical_columns, c.physical);
    EXPECT_EQ(t->physical_position_of, c.position_of);
  }
}

// The table has two columns, so only positions 0 and 1 are valid. Each case breaks the rules in
// one argument and leaves the others valid or empty, so the message shows which check refused it.
TEST(TableDefinition, RefusesPositionsOutsideTheTable) {
  auto idx = [](std::uint16_t column) {
    sql::IndexSchema ix = index_on_columns("i", {column}, {}, false);
    return std::vector<sql::IndexSchema>{ix};
  };
  sql::ForeignKeySchema fk;
  fk.columns = {7};
  fk.foreign_table = "p";
  fk.referred_columns = {"x"};
  // The key column 0 is valid here, so the refusal can come only from the filter column 9.
  sql::IndexSchema ann = index_on_columns("v", {0}, {}, false);
  ann.ann_filter_columns = {9};
  // Dropped positions must rise strictly and lie inside the layout, whose size is the non-key
  // columns plus the drops. With key {0} one non-key column remains: {2, 2} gives 1 + 2 = 3 slots,
  // so 2 is in range and the repeat is what fails. {2} alone gives 1 + 1 = 2 slots, so the last
  // valid position is 1.
  struct Case {
    std::vector<std::uint16_t> pk;
    std::vector<sql::IndexSchema> indexes;
    std::vector<sql::ForeignKeySchema> fks;
    std::vector<std::uint16_t> dropped;
    std::string message;
  } cases[] = {
      {{2}, {}, {}, {}, "invalid value: primary key column position 2 out of range"},
      {{0, 0}, {}, {}, {}, "invalid value: primary key column position 0 repeated"},
      {{0}, idx(65535), {}, {}, "invalid value: index 'i' key column position 65535 out of range"},
      {{0}, {}, {fk}, {}, "invalid value: foreign key column position 7 out of range"},
      {{0}, {ann}, {}, {}, "invalid value: index 'v' ANN filter column position 9 out of range"},
      {{0}, {}, {}, {2, 2}, "invalid value: invalid dropped physical column positions"},
      {{0}, {}, {}, {3, 1}, "invalid value: invalid dropped physical column positions"},
      {{0}, {}, {}, {2}, "invalid value: invalid dropped physical column positions"},  // count is 2
  };
  for (const Case& c : cases) {
    auto t = new_table_schema("t", cols({"a", "b"}), c.pk, c.indexes, {}, c.fks, c.dropped);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.message);
  }
}

// Holes count towards the limit as much as columns do. The constructor accepts a layout beyond it,
// and the refusal comes when the table is encoded.
TEST(TableDefinition, PhysicalLimitIsCheckedOnlyWhenStored) {
  std::vector<ColumnDef> many;
  for (std::uint16_t i = 0; i < 32768; ++i) many.push_back(col(fmt::format("c{}", i), ValueTag::Integer, i));
  auto t = new_table_schema("w", many, {0}, {}, {}, {}, {});
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(sql::check_physical_layout(*t).ok());  // 32,767 non-key columns
  // The hole at 32767 is the last slot of 32,767 + 1 = 32,768, so it is a valid dropped position,
  // yet the layout is now one slot over the limit.
  auto wider = new_table_schema("w", many, {0}, {}, {}, {}, {32767});
  ASSERT_TRUE(wider.ok());
  EXPECT_EQ(sql::encode_table_schema(*wider).error().message(), "invalid value: encoded row exceeds 32767 physical columns");
}

// t(id INTEGER NOT NULL, v TEXT COLLATE NOCASE), key (id), UNIQUE index u on v NOCASE.
constexpr std::string_view kGolden =
    "0E 0100 74 0200 0200 6964 04 00 0000 0100 76 02 01 0100 0100 0000"
    " 0100 0100 75 0100 0100 01"  // index u: one part on column 1, unique
    " 00 00 0000 0000 0000 00 00 00"  // no defaults, checks, foreign keys, drops, generated; no predicate
    " 00 01 0100 01 00 00 0000 0000";  // collations, key collations, kind, strict, expr keys, ANN filters

// The byte comparison pins the stored format: a change in the order or width of a part fails here
// even if encoder and decoder still agree with each other.
TEST(TableRecord, Version14BytesAndRoundTrip) {
  std::vector<ColumnDef> c{col("id", ValueTag::Integer, 0, false), col("v", ValueTag::Text, 1)};
  c[1].collation = sql::Collation::NoCase;
  auto t = new_table_schema("t", c, {0}, {index_on_columns("u", {1}, {sql::Collation::NoCase}, true)}, {}, {}, {});
  ASSERT_TRUE(t.ok());
  auto encoded = sql::encode_table_schema(*t);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, bytes_of_hex(kGolden));
  auto decoded = decode_table_schema(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->indexes[0].key_parts[0].collation, sql::Collation::NoCase);
  // Column v is the only non-key column and nothing was dropped, so it takes slot 0. The decoded
  // table must have this map as well, not just the fields the record lists.
  EXPECT_EQ(decoded->physical_position_of, std::vector<std::uint16_t>{0});
  EXPECT_EQ(*sql::encode_table_schema(*decoded), *encoded);
}

// Fills columns, indexes, constraints, drops and flags with values other than the defaults, so a
// part lost on the way through the record shows up as a difference.
TEST(TableRecord, RoundTripKeepsStoredExpressionsAndFlags) {
  std::vector<ColumnDef> c{col("id", ValueTag::Integer, 0, false), col("a", ValueTag::Text, 1),
                           col("g", ValueTag::Integer, 2), col("iv", ValueTag::Interval, 3)};
  // Text and parsed form are set together, here and for the other expressions. The reader parses
  // stored text again, so the two must describe the same expression.
  c[1].default_sql = "'x'";
  c[1].default_expr = *parse_stored_expr("'x'");
  c[1].check_sql = "length(a) < 5";
  c[1].check_expr = *parse_stored_expr("length(a) < 5");
  c[1].check_name = "short";
  c[2].generated_kind = sql::GeneratedColumnKind::Virtual;
  c[2].generated_sql = "id * 2";
  c[2].generated_expr = *parse_stored_expr("id * 2");
  c[3].collation = sql::Collation::IntervalLength;
  sql::IndexSchema partial = index_on_columns("p", {1}, {}, false, std::string("a <> ''"), *parse_stored_expr("a <> ''"));
  sql::IndexSchema expr_ix;
  expr_ix.name = "e";
  // A key part over an expression has no column; the parsed expression and its text take that
  // place.
  expr_ix.key_parts.push_back(sql::IndexKeyPart{std::nullopt, sql::Collation::Binary, *parse_stored_expr("lower(a)"), "lower(a)"});
  sql::ForeignKeySchema fk;
  fk.name = "to_p";
  fk.columns = {2};
  fk.foreign_table = "p";
  fk.referred_columns = {"id"};
  fk.on_delete = 2;
  fk.deferrable = true;
  fk.initially_deferred = true;
  sql::CheckConstraint ck{*parse_stored_expr("id > 0"), "id > 0", std::nullopt};
  auto t = new_table_schema("t", c, {0}, {partial, expr_ix}, {ck}, {fk}, {1});
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The constructor takes no strict argument, so the flag is set afterwards, before the first
  // encoding.
  t->strict = true;
  const std::string first = *sql::encode_table_schema(*t);
  auto d = decode_table_schema(first);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(d->strict);
  EXPECT_EQ(d->columns[1].check_name, "short");
  EXPECT_EQ(d->columns[2].generated_kind, sql::GeneratedColumnKind::Virtual);
  EXPECT_EQ(d->columns[3].collation, sql::Collation::IntervalLength);
  EXPECT_EQ(d->indexes[0].predicate_sql, "a <> ''");
  EXPECT_FALSE(d->indexes[1].key_parts[0].column.has_value());
  EXPECT_EQ(d->indexes[1].key_parts[0].sql, "lower(a)");
  EXPECT_EQ(d->foreign_keys[0].on_delete, 2);
  EXPECT_TRUE(d->foreign_keys[0].initially_deferred);
  EXPECT_EQ(d->dropped_positions, std::vector<std::uint16_t>{1});
  // Equal bytes also cover stored parts that have no check of their own above, such as the check
  // constraint and the foreign key's name.
  EXPECT_EQ(*sql::encode_table_schema(*d), first);

  // Every prefix and every single-byte change of the record decodes to a
  // whole definition or fails with InvalidValue; none aborts, and whatever
  // decodes satisfies the position invariants (it re-encodes).
  for (std::size_t n = 0; n < first.size(); ++n) {
    // Both outcomes are allowed, because a record may end before an optional part; only the kind
    // of error is fixed. The loop stops short of the full length, which was decoded above.
    auto r = decode_table_schema(std::string_view(first).substr(0, n));
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), sql::SqlError::Kind::InvalidValue) << n;
    }
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all eight bits: a byte 01 becomes 00,
    // 81 and FE. Counts and positions thus move both by one and by large amounts.
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      // A fresh copy for each mask keeps the damage to a single byte.
      std::string damaged = first;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      auto r = decode_table_schema(damaged);
      if (r.ok()) {
        EXPECT_TRUE(sql::encode_table_schema(*r).ok()) << i;
      } else {
        EXPECT_EQ(r.error().kind(), sql::SqlError::Kind::InvalidValue) << i;
      }
    }
  }
}

// Version 1: name, columns (two), primary key.
constexpr std::string_view kVersion1 = "01 0100 74 0200 0100 61 02 01 0000 0100 62 04 00 0100 0100 0100";

// Parts that a version does not carry must come out as their defaults: no indexes, binary
// collation and not strict.
TEST(TableRecord, OlderVersionsTakeTheDefaults) {
  auto v1 = decode_table_schema(bytes_of_hex(kVersion1));
  ASSERT_TRUE(v1.ok()) << v1.error().message();
  EXPECT_TRUE(v1->indexes.empty());
  EXPECT_EQ(v1->columns[0].collation, sql::Collation::Binary);
  EXPECT_FALSE(v1->strict);
  EXPECT_EQ(v1->primary_key, std::vector<std::uint16_t>{1});

  // Version 9 without indexes: the strict byte is read only when present.
  const std::string v9 =
      bytes_of_hex("09 0100 74 0100 0100 61 04 00 0000 0100 0000 0000 00 0000 0000 0000 00 00");
  auto no_strict = decode_table_schema(v9);
  ASSERT_TRUE(no_strict.ok()) << no_strict.error().message();
  EXPECT_FALSE(no_strict->strict);
  auto with_strict = decode_table_schema(v9 + bytes_of_hex("01"));
  ASSERT_TRUE(with_strict.ok());
  EXPECT_TRUE(with_strict->strict);
}

// An empty record is reported as a bad version, since there is no version byte to read, while one
// that ends after a readable version is reported as truncated. Versions 0 and 15 lie just outside
// the accepted range. Position errors carry the same text as the constructor's refusals.
TEST(TableRecord, DamagedRecordsFailWithInvalidValue) {
  struct Case {
    std::string record;
    std::string message;
  } cases[] = {
      {"", "invalid value: invalid schema version"},
      {bytes_of_hex("0F 0100 74"), "invalid value: invalid schema version"},
      {bytes_of_hex("00 0100 74"), "invalid value: invalid schema version"},
      {bytes_of_hex("01 01"), "invalid value: truncated schema metadata"},
      {bytes_of_hex("01 0100 74 0100 0100 61 10 00 0000 0000"), "invalid value: unknown data type tag"},
      // Version 2, key (a), index i whose key part names column 65535.
      {bytes_of_hex("02 0100 74 0100 0100 61 04 00 0000 0100 0000 0100 0100 69 0100 FFFF 00"),
       "invalid value: index 'i' key column position 65535 out of range"},
      // Version 2, primary key naming a column that does not exist.
      {bytes_of_hex("02 0100 74 0100 0100 61 04 00 0000 0100 0500 0000"),
       "invalid value: primary key column position 5 out of range"},
      // Version 3 with the DEFAULT text "1 +".
      {bytes_of_hex("03 0100 74 0100 0100 61 04 00 0000 0100 0000 0000 01 0300 31202B 0000 0000"),
       "invalid value: cannot parse DEFAULT expression: 1 +"},
      // Version 4 with dropped positions (2, 2).
      {bytes_of_hex("04 0100 74 0100 0100 61 04 00 0000 0100 0000 0000 00 0000 0000 0200 0200 0200"),
       "invalid value: invalid dropped physical column positions"},
  };
  for (const Case& c : cases) {
    auto r = decode_table_schema(c.record);
    // Stops the test before error() is asked of a result that holds a table.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), sql::SqlError::Kind::InvalidValue);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The parser reports its own kind of error, Parse. When the same text "1 +" sits in a record, the
// reader reports InvalidValue and names the clause instead, as the damaged records above show.
TEST(TableRecord, StoredExpressionParseErrors) {
  auto bad = parse_stored_expr("1 +");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), sql::SqlError::Kind::Parse);
  // Only the start of the message is fixed; the rest is the parser's own wording and is printed if
  // the check fails.
  EXPECT_TRUE(bad.error().message().starts_with("parse error: sql parser error: ")) << bad.error().message();
  EXPECT_TRUE(parse_stored_expr("a + 1").ok());
}

}  // namespace
}  // namespace viduvurar::catalog
