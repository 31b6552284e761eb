// The validation notes a catalog carries, the foreign-key backing checks and
// the data-modification test of query bodies.
#include <gtest/gtest.h>

#include "sql/catalog/catalog.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::catalog {
namespace {

// Builds small catalogs in memory, runs validate_table_schema over them and reads the notes it
// leaves in the catalog. The notes are optional values: a problem sets one and a sound catalog
// leaves it empty, so the tests also replace a table and validate again to see a note disappear.
// The foreign-key lookup and the query-body test are called directly, without going through a
// validation.
sql::ColumnDef column(std::string name, sql::ValueTag tag, std::uint16_t pos,
                      sql::Collation coll = sql::Collation::Binary) {
  sql::ColumnDef c;
  c.name = std::move(name);
  c.data_type = sql::DataType::of(tag);
  c.position = pos;
  c.collation = coll;
  return c;
}

// The key is always the first column. The result is taken without a check, so callers must pass a
// definition that new_table_schema accepts.
sql::TableSchema table(std::string name, std::vector<sql::ColumnDef> cols, std::vector<sql::IndexSchema> indexes = {},
                       std::vector<sql::ForeignKeySchema> fks = {}) {
  return *new_table_schema(std::move(name), std::move(cols), {0}, std::move(indexes), {}, std::move(fks), {});
}

// Validates a catalog holding just this table, so a note can come only from it.
std::optional<std::string> volatile_note(sql::TableSchema t) {
  Catalog c;
  c.tables.emplace(t.name, std::move(t));
  validate_table_schema(c);
  return c.volatile_expression_note;
}

// A stored expression has to give the same value whenever it is computed, which calls to the clock
// or to a random source do not. The note names the place and the function in capitals.
TEST(Validation, VolatileStoredExpressions) {
  auto generated = [](std::string_view text) {
    std::vector<sql::ColumnDef> cols{column("id", sql::ValueTag::Integer, 0), column("c", sql::ValueTag::Timestamp, 1)};
    cols[1].generated_kind = sql::GeneratedColumnKind::Stored;
    cols[1].generated_sql = std::string(text);
    cols[1].generated_expr = *parse_stored_expr(text);
    return table("t", cols);
  };
  EXPECT_EQ(volatile_note(generated("now()")), "generated column \"t.c\" calls volatile function NOW()");
  // A date function counts as volatile through its argument. The word now matches in any case, but
  // not with a trailing space, and not as the second argument, where a modifier stands.
  EXPECT_EQ(volatile_note(generated("date('NOW')")), "generated column \"t.c\" calls volatile function DATE()");
  EXPECT_EQ(volatile_note(generated("date('now ')")), std::nullopt);
  EXPECT_EQ(volatile_note(generated("date('2024-01-01', 'now')")), std::nullopt);

  // The call sits inside a subquery, so the search has to go below the top level of the predicate
  // to find it.
  const std::string pred = "id > (SELECT random())";
  sql::IndexSchema partial = index_on_columns("p", {0}, {}, false, pred, *parse_stored_expr(pred));
  EXPECT_EQ(volatile_note(table("t", {column("id", sql::ValueTag::Integer, 0)}, {partial})),
            "predicate of partial index \"p\" on table \"t\" calls volatile function RANDOM()");
}

// Notes on missing indexes hold the name of the table. Each step changes one thing and validates
// the same catalog again, so a note left over from the step before would fail the test.
TEST(Validation, IndexNotes) {
  Catalog c;
  const std::vector<sql::ColumnDef> text_key{column("k", sql::ValueTag::Text, 0, sql::Collation::NoCase)};
  // The index is unique and on the right column, but it compares as BINARY while the key column is
  // NOCASE, so it does not back the key. The index n below differs in collation and clears the
  // note.
  c.tables.emplace("t", table("t", text_key, {index_on_columns("b", {0}, {sql::Collation::Binary}, true)}));
  validate_table_schema(c);
  EXPECT_EQ(c.primary_key_index_note, "t");
  c.tables.insert_or_assign("t", table("t", text_key, {index_on_columns("n", {0}, {sql::Collation::NoCase}, true)}));
  validate_table_schema(c);
  EXPECT_FALSE(c.primary_key_index_note.has_value());

  // A foreign key onto the table's own primary key still needs a child index.
  sql::ForeignKeySchema self;
  // Column up refers to id in the same table, so s is both parent and child.
  self.columns = {1};
  self.foreign_table = "s";
  self.referred_columns = {"id"};
  const std::vector<sql::ColumnDef> two{column("id", sql::ValueTag::Integer, 0), column("up", sql::ValueTag::Integer, 1)};
  c.tables.emplace("s", table("s", two, {}, {self}));
  validate_table_schema(c);
  EXPECT_EQ(c.constraint_index_note, "s");
  // The child side needs an index only for finding rows, so a non-unique one is enough.
  c.tables.insert_or_assign("s", table("s", two, {index_on_columns("f", {1}, {}, false)}, {self}));
  validate_table_schema(c);
  EXPECT_FALSE(c.constraint_index_note.has_value());

  // Referenced columns covered only by a non-unique index.
  sql::ForeignKeySchema onto_up = self;
  onto_up.referred_columns = {"up"};
  // Refers to the entry stored last, the table with index f. The catalog is not changed after
  // this, so the reference stays valid.
  const sql::TableSchema& s = c.tables.at("s");
  EXPECT_EQ(find_fk_target_index(s, onto_up).error().message(),
            "FOREIGN KEY constraint violated: no compatible unique index backs the referenced columns in 's'");
  // One local column against two referred ones. The counts are compared before an index is looked
  // for, so the message differs from the one above.
  onto_up.referred_columns = {"up", "id"};
  EXPECT_EQ(find_fk_target_index(s, onto_up).error().message(),
            "FOREIGN KEY constraint violated: foreign key column count mismatch");
}

// The flag concerns the body of the WITH clause, not the outer SELECT, which reads only in every
// case. Chained UNIONs and a nested subquery make the search walk through compound and inner
// queries without a false positive.
TEST(Validation, BodyModifiesData) {
  struct Case {
    std::string_view sql;
    bool modifies;
  } cases[] = {{"WITH d AS (UPDATE t SET a = 1) SELECT 1", true},
               {"WITH d AS (SELECT 1 UNION SELECT 2 UNION SELECT 3) SELECT 1", false},
               {"WITH d AS (SELECT (SELECT 1)) SELECT 1", false}};
  for (const Case& c : cases) {
    auto s = sql::parse_single_statement(c.sql, false);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The body belongs to the parsed statement s, which stays alive for the whole check.
    EXPECT_EQ(body_modifies_data(s->as<sql::SelectQuery>()->ctes[0].body), c.modifies) << c.sql;
  }
}

}  // namespace
}  // namespace viduvurar::catalog
