/*
 * Checks how table schemas are encoded and limited, how a query's output columns are derived, how
 * volatile calls are found, and that statement trees copy deeply. The schema tests start from
 * one_key_table and change it until the encoder or the layout check refuses it. The output column
 * tests parse SQL with statement_of and resolve its tables through FakeCatalog, which stands in
 * for a real catalog. Refusals are mostly compared by their full message, so a change of wording
 * in the code under test fails here.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "sql/catalog/table_record_writer.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/translate/translate_test_util.hpp"
#include "sql/tree/volatility.hpp"

namespace viduvurar::sql {
namespace {

using testing::statement_of;

// The loop reads unsigned chars, so a byte above 7F still gives a shift result from 0 to 15 as an
// index into the digits. Bytes are parted by single spaces, with none at the end.
std::string schema_and_trees_hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// primary_key holds indexes into columns, so 0 means id. A test that changes this table too far
// calls the function again for a fresh one.
TableSchema one_key_table() {
  TableSchema t;
  t.name = "t";
  ColumnDef id;
  id.name = "id";
  id.data_type = DataType::of(ValueTag::Integer);
  id.nullable = false;
  id.primary_key = true;
  t.columns.push_back(id);
  t.primary_key = {0};
  return t;
}

TEST(SchemaRecord, MinimalTableBytes) {
  auto r = encode_table_schema(one_key_table());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Names carry a 16-bit length with the low byte first: 01 00 74 is "t" and 02 00 69 64 is "id".
  // A change to any byte here is a change of the stored format.
  EXPECT_EQ(schema_and_trees_hex(*r),
            "0E 01 00 74 01 00 02 00 69 64 04 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(SchemaRecord, SectionsForIndexesChecksAndForeignKeys) {
  TableSchema t = one_key_table();
  ColumnDef v;
  v.name = "v";
  v.data_type = DataType::vector(3);
  v.position = 0;
  v.check_sql = "v IS NOT NULL";
  t.columns.push_back(v);
  IndexSchema ix;
  ix.name = "i";
  ix.key_parts.push_back({std::uint16_t{1}, Collation::NoCase, std::nullopt, ""});
  // The tree is the bare column v while the text says lower(v). The bytes searched for below
  // contain the text, so the two can be told apart.
  ix.key_parts.push_back({std::nullopt, Collation::Binary, make_column("v"), "lower(v)"});
  ix.kind.inverted = true;
  ix.kind.inv.kind = InvertedKind::Kind::Ann;
  ix.kind.inv.metric = AnnMetric::Cosine;
  ix.ann_filter_columns = {0};
  t.indexes.push_back(ix);
  t.checks.push_back({make_column("v"), "v > 0", std::nullopt});
  ForeignKeySchema fk;
  fk.columns = {1};
  fk.foreign_table = "p";
  fk.referred_columns = {"id"};
  fk.on_delete = 2;
  fk.deferrable = true;
  t.foreign_keys.push_back(fk);
  auto r = encode_table_schema(t);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The search strings are built with explicit lengths because they contain zero bytes; without a
  // length, std::string would stop at the first one.
  const std::string& b = *r;
  // VECTOR(3) writes tag 15 then 03 00.
  EXPECT_NE(b.find(std::string("\x01\x00v\x0F\x03\x00", 6)), std::string::npos);
  // The unnamed CHECK writes an empty name before its text.
  EXPECT_NE(b.find(std::string("\x00\x00\x05\x00v > 0", 9)), std::string::npos);
  // The expression key part: ordinal 1, then its text as str32.
  EXPECT_NE(b.find(std::string("\x01\x00\x01\x00\x08\x00\x00\x00lower(v)", 16)), std::string::npos);
  // Index kind ANN cosine, strict flag 0.
  EXPECT_NE(b.find(std::string("\x03\x02\x00", 3)), std::string::npos);
}

TEST(SchemaRecord, Refusals) {
  TableSchema t = one_key_table();
  t.columns[0].default_expr = Expr{ex::BoundColumn{Value::integer(1), Collation::Binary}};
  EXPECT_EQ(encode_table_schema(t).error().message(),
            "invalid value: runtime-bound columns cannot be stored in schema definitions");
  t = one_key_table();
  // A bound column hidden inside a subquery counts too.
  Statement s = statement_of("SELECT (SELECT a FROM u)");
  // The parsed default is an ordinary subquery. Only the column inside it is swapped for an
  // InputRef, so the encoder has to walk into subqueries to refuse it.
  Expr sub = **s.as<SelectQuery>()->body.as<SelectStmt>()->columns[0].expr;
  sub.as<ex::ScalarSubquery>()->subquery->columns[0].expr = Expr{ex::InputRef{0, std::nullopt}};
  t.columns[0].default_expr = sub;
  EXPECT_FALSE(encode_table_schema(t).ok());

  t = one_key_table();
  t.dropped_positions = {3, 3};
  EXPECT_EQ(check_physical_layout(t).error().message(),
            "invalid value: invalid dropped physical column positions");
  t.dropped_positions.clear();
  // With id this makes 32768 columns, and the check still passes, so the encoded row's count is
  // not the plain number of columns. One dropped position is then enough to exceed 32767, which
  // shows that dropped columns count too.
  for (int i = 0; i < 32767; ++i) {
    ColumnDef c;
    c.name = std::string("c").append(std::to_string(i));
    c.data_type = DataType::of(ValueTag::Integer);
    t.columns.push_back(c);
  }
  EXPECT_TRUE(check_physical_layout(t).ok());
  t.dropped_positions = {0};
  EXPECT_EQ(check_physical_layout(t).error().message(),
            "invalid value: encoded row exceeds 32767 physical columns");

  // The 16-bit limits: stored positions, logical columns, and a str16 text.
  t.dropped_positions.resize(65537 - 32767);
  // The 32770 dropped positions and 32768 columns together need positions up to 65537, past the
  // 16-bit maximum of 65535. Filling them with 0, 1, 2 and so on keeps them distinct, so the
  // refusal of repeated positions does not come first.
  for (size_t i = 0; i < t.dropped_positions.size(); ++i)
    t.dropped_positions[i] = static_cast<std::uint16_t>(i);
  EXPECT_EQ(check_physical_layout(t).error().message(),
            "invalid value: schema physical column position exceeds u16");
  t.dropped_positions.clear();
  // 65536 columns also exceed the 32767 limit of a row, so this message shows that the logical
  // count is refused before that.
  t.columns.resize(65536, t.columns.back());
  EXPECT_EQ(check_physical_layout(t).error().message(),
            "invalid value: schema exceeds 65535 logical columns");
  t = one_key_table();
  // A 16-bit length can state at most 65535, so this name is one byte too long and the 65535-byte
  // name below just fits.
  t.name.assign(65536, 'n');
  EXPECT_EQ(encode_table_schema(t).error().message(),
            "invalid value: schema metadata field exceeds 65535 bytes or entries");
  t.name.assign(65535, 'n');
  EXPECT_TRUE(encode_table_schema(t).ok());
}

// Keys in both maps are lower case. find_table lowers the name it is given, while index_table
// relies on the caller having done so. The pointer from find_table refers into the map, so it is
// valid only while that entry exists.
class FakeCatalog : public SchemaLookup {
 public:
  std::unordered_map<std::string, TableSchema> tables;
  std::unordered_map<std::string, std::string> indexes;
  const TableSchema* find_table(std::string_view name) const override {
    auto it = tables.find(ascii_lower(name));
    return it == tables.end() ? nullptr : &it->second;
  }
  std::optional<std::string> index_table(std::string_view lowered) const override {
    auto it = indexes.find(std::string(lowered));
    if (it == indexes.end()) return std::nullopt;
    return it->second;
  }
};

FakeCatalog catalog() {
  FakeCatalog c;
  TableSchema t;
  t.name = "t";
  // The two TEXT columns differ only in collation. The position is taken from the size before the
  // push, which gives 0 and 1.
  for (auto [name, coll] : {std::pair{"a", Collation::Binary}, std::pair{"b", Collation::NoCase}}) {
    ColumnDef col;
    col.name = name;
    col.data_type = DataType::of(ValueTag::Text);
    col.collation = coll;
    col.position = static_cast<std::uint16_t>(t.columns.size());
    t.columns.push_back(col);
  }
  c.tables["t"] = t;
  TableSchema other = t;
  other.name = "u";
  c.tables["u"] = other;
  c.indexes["u"] = "t";  // an index named like table u must not hide the table
  return c;
}

// An absent result becomes an empty list, so a test that must tell the two apart checks the
// optional itself.
std::vector<std::string> names(const std::optional<OutputColumns>& cols) {
  std::vector<std::string> out;
  if (cols)
    for (const ColumnDef& c : *cols) out.push_back(c.name);
  return out;
}

TEST(OutputColumns, DerivesNamesAndCollations) {
  FakeCatalog cat = catalog();
  WithScope scope;
  Statement s = statement_of("SELECT a || 'x' AS x, b FROM t");
  auto cols = derive_output_columns(cat, scope, *s.as<SelectQuery>());
  EXPECT_EQ(names(cols), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ((*cols)[0].collation, Collation::Binary);
  EXPECT_EQ((*cols)[1].collation, Collation::NoCase);
  // Picking b by name carries over its NOCASE collation but leaves the type as Null. The star
  // query below keeps the declared Text.
  EXPECT_EQ((*cols)[1].data_type, DataType::of(ValueTag::Null));

  s = statement_of("SELECT * FROM t AS T1");
  cols = derive_output_columns(cat, scope, *s.as<SelectQuery>());
  // A star qualifies each name with the alias in lower case, so T1 yields t1.a.
  EXPECT_EQ(names(cols), (std::vector<std::string>{"t1.a", "t1.b"}));
  EXPECT_EQ((*cols)[1].data_type, DataType::of(ValueTag::Text));

  s = statement_of("WITH c(x, y) AS (SELECT 1, 2) SELECT * FROM c");
  EXPECT_EQ(names(derive_output_columns(cat, scope, *s.as<SelectQuery>())),
            (std::vector<std::string>{"c.x", "c.y"}));
  s = statement_of("SELECT a FROM t UNION SELECT b FROM u");
  // A UNION takes its names from the first arm: a, not b.
  EXPECT_EQ(names(derive_output_columns(cat, scope, *s.as<SelectQuery>())), std::vector<std::string>{"a"});
  s = statement_of("SELECT * FROM u");
  EXPECT_EQ(names(derive_output_columns(cat, scope, *s.as<SelectQuery>())),
            (std::vector<std::string>{"u.a", "u.b"}));
  // U names both a table and an index on t. The table wins, and the name comes back as given
  // rather than as "t".
  EXPECT_EQ(index_owner_table(cat, "U"), "U");
  EXPECT_EQ(index_owner_table(cat, "nothing"), "nothing");

  // This UPDATE has no RETURNING, so it offers no columns to take collations from. The answer
  // still has two entries, matching the 2 passed in, both 0.
  s = statement_of("WITH d AS (UPDATE t SET a = 'x') SELECT 1");
  EXPECT_EQ(query_output_collations(cat, scope, SelectQuery{{}, false, s.as<SelectQuery>()->ctes[0].body}, 2),
            (std::vector<std::uint8_t>{0, 0}));
  s = statement_of("SELECT * FROM missing");
  // An unknown table gives no result at all, not an empty column list.
  EXPECT_FALSE(derive_output_columns(cat, scope, *s.as<SelectQuery>()));
  EXPECT_EQ(schema_from_columns("c", CteColumns{std::vector<std::string>(65536, "x"), {}}).error().message(),
            "invalid value: schema exceeds 65535 logical columns");
}

TEST(Volatility, NamesAndStatementWalk) {
  // The argument count matters: AGE is volatile with one argument and stable with two. Lower-case
  // now is not matched here, although the walk below reports now() as NOW.
  EXPECT_TRUE(is_volatile_function_name("AGE", 1));
  EXPECT_FALSE(is_volatile_function_name("AGE", 2));
  EXPECT_FALSE(is_volatile_function_name("now", 0));
  // The first argument must be exactly the three bytes "now", in any case.
  EXPECT_TRUE(is_volatile_call("DATE", {make_literal(Value::text("NoW"))}));
  EXPECT_FALSE(is_volatile_call("DATE", {make_literal(Value::text(" NoW "))}));
  EXPECT_FALSE(is_volatile_call("DATE", {make_literal(Value::text("now "))}));
  EXPECT_TRUE(is_volatile_call("DATETIME", {}));
  EXPECT_TRUE(is_volatile_call("TIME", {make_literal(Value::text("now")), make_literal(Value::text("+1 hour"))}));
  // Only the first argument decides, so a second one of "now" changes nothing. A column as first
  // argument, as in the next check, does not count as volatile either.
  EXPECT_FALSE(is_volatile_call("DATE", {make_literal(Value::text("2024-01-01")), make_literal(Value::text("now"))}));
  EXPECT_FALSE(is_volatile_call("DATE", {make_column("c")}));
  EXPECT_FALSE(is_volatile_call("DATE", {make_literal(Value::text("2024-01-01"))}));
  // found is the function's name in upper case, or nothing. With now() in SET and random() in
  // RETURNING the walk reports RANDOM, so the order in which it visits clauses is visible here.
  struct Case {
    std::string_view sql;
    std::optional<std::string> found;
  } cases[] = {
      {"EXPLAIN UPDATE t SET a = now()", "NOW"},
      {"UPDATE t SET a = now() RETURNING random()", "RANDOM"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", std::nullopt},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = age(x)", "AGE"},
      {"WITH d AS (DELETE FROM t WHERE a < date('now')) SELECT 1", "DATE"},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE c < clock_timestamp())", "CLOCK_TIMESTAMP"},
  };
  for (const auto& c : cases) {
    // The walk reports through this variable, so each case starts with an empty one.
    std::optional<std::string> found;
    find_volatile_call_in_statement(statement_of(c.sql), found);
    EXPECT_EQ(found, c.found) << c.sql;
  }
}

TEST(TableMap, InsertReplacesAndReturnsTheOldDefinition) {
  TableMap map;
  EXPECT_FALSE(table_map_insert(map, "t", one_key_table()));
  // The strict flag is the only difference between the two definitions; it shows that the old one
  // is handed back and the new one stays in the map.
  TableSchema second = one_key_table();
  second.strict = true;
  auto old = table_map_insert(map, "t", second);
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->strict);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.at("t").strict);
}

TEST(TreeCopy, CopiesAreIndependent) {
  Statement original = statement_of("SELECT a, (SELECT max(b) FROM u) FROM t WHERE a IN (1, 2) ORDER BY a");
  // An array literal puts a nested value into the tree, so the copy has to duplicate values as
  // well as expression nodes.
  original.as<SelectQuery>()->body.as<SelectStmt>()->columns[0].expr =
      make_literal(Value::array({Value::integer(7)}));
  Statement copy = original;
  // The text is kept as a plain string because the original is moved away and destroyed before the
  // last comparison. A node shared between the trees would be gone by then.
  std::string before = debug_string(original);
  EXPECT_EQ(debug_string(copy), before);
  { Statement dropped = std::move(original); }
  EXPECT_EQ(debug_string(copy), before);
}

}  // namespace
}  // namespace viduvurar::sql
