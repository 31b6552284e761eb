// Names a statement declares: every keyword is either a column name in both
// CREATE TABLE and the places a query reads a column, or refused by both;
// a quoted name always works; over-long and empty names are refused before
// anything runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/limits.hpp"
#include "sql/parser/keywords.hpp"
#include "sql/translate/translate_test_util.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

using testing::error_of;

std::vector<std::string> all_keywords() {
  std::vector<std::string> out;
  std::size_t n = 0;
#define VIDU_KW_COUNT(k) ++n;
  VIDU_SQL_KEYWORDS(VIDU_KW_COUNT)
#undef VIDU_KW_COUNT
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back(ascii_lower(parser::keyword_text(static_cast<parser::Kw>(i))));
  return out;
}

// A column named `w` read where queries read columns.
std::vector<std::string> reads_of(const std::string& w) {
  return {
      "SELECT " + w + " FROM t",
      "SELECT t." + w + ", " + w + " FROM t",
      "SELECT id FROM t WHERE " + w + " = 1",
      "SELECT " + w + ", count(*) FROM t GROUP BY " + w + " ORDER BY " + w,
      "SELECT id FROM t ORDER BY " + w + " DESC",
      "UPDATE t SET id = " + w + " + 1 WHERE " + w + " > 0",
      "INSERT INTO t (id, " + w + ") VALUES (1, 2) ON CONFLICT (id) DO UPDATE SET " + w + " = excluded." + w,
  };
}

TEST(DeclaredNames, EveryKeywordIsAColumnNameEverywhereOrNowhere) {
  const std::vector<std::string> keywords = all_keywords();
  ASSERT_GT(keywords.size(), 150u);
  std::size_t accepted = 0;
  for (const std::string& w : keywords) {
    const std::string create = "CREATE TABLE t (id INTEGER PRIMARY KEY, " + w + " INTEGER)";
    const std::string created = error_of(create);
    const bool declared = created.empty();
    // Some reserved words start a table constraint instead; they are refused
    // all the same, with that clause's message.
    if (declared) {
      ++accepted;
      for (const std::string& read : reads_of(w)) EXPECT_EQ(error_of(read), "") << create << "; " << read;
      // And reads it as the column, as the quoted name is read.
      EXPECT_EQ(testing::select_expr_of("SELECT " + w + " FROM t"),
                testing::select_expr_of("SELECT \"" + w + "\" FROM t"))
          << w;
    } else {
      // Refused: a query does not read the bare word as the column (it
      // fails, or reads a literal, a call or a clause word there).
      EXPECT_NE(testing::select_expr_of("SELECT " + w + " FROM t"),
                testing::select_expr_of("SELECT \"" + w + "\" FROM t"))
          << w << " is refused by CREATE TABLE: " << created;
    }
    // Quoted, every word is a name in both places.
    const std::string q = "\"" + w + "\"";
    EXPECT_EQ(error_of("CREATE TABLE t (id INTEGER PRIMARY KEY, " + q + " INTEGER)"), "") << q;
    for (const std::string& read : reads_of(q)) EXPECT_EQ(error_of(read), "") << read;
  }
  EXPECT_GT(accepted, 100u);
}

TEST(DeclaredNames, ReservedColumnNameNamesTheQuotedForm) {
  EXPECT_EQ(error_of("CREATE TABLE t (id INTEGER PRIMARY KEY, select INTEGER)"),
            "parse error: sql parser error: expected a column name (a reserved word is a name only in double "
            "quotes: \"select\"), found 'select' at line 1, column 41");
  // Words read as calls without parentheses would read the call, not the column.
  for (std::string_view w : {"user", "current_date", "current_timestamp", "localtime"})
    EXPECT_NE(error_of("CREATE TABLE t (id INTEGER PRIMARY KEY, " + std::string(w) + " TEXT)"), "") << w;
  EXPECT_EQ(error_of("CREATE TABLE t (id INTEGER PRIMARY KEY, \"user\" TEXT)"), "");
  // A table name a FROM clause could not read is refused the same way.
  EXPECT_NE(error_of("CREATE TABLE order (id INTEGER PRIMARY KEY)"), "");
  EXPECT_EQ(error_of("CREATE TABLE \"order\" (id INTEGER PRIMARY KEY)"), "");
  EXPECT_EQ(error_of("CREATE TABLE at (id INTEGER PRIMARY KEY)"), "");
  EXPECT_EQ(error_of("SELECT * FROM at"), "");
  // The other places a column is declared.
  EXPECT_NE(error_of("ALTER TABLE t ADD COLUMN from INTEGER"), "");
  EXPECT_NE(error_of("ALTER TABLE t RENAME COLUMN a TO where"), "");
  EXPECT_NE(error_of("CREATE VIEW v (select) AS SELECT 1"), "");
  EXPECT_NE(error_of("WITH c (from) AS (SELECT 1) SELECT * FROM c"), "");
  EXPECT_EQ(error_of("ALTER TABLE t RENAME COLUMN a TO at"), "");
}

TEST(DeclaredNames, LengthAndEmptiness) {
  const std::string longest(kMaxIdentifierBytes, 'n');
  const std::string over(kMaxIdentifierBytes + 1, 'n');
  const std::string too_long = "invalid value: {} name of 256 bytes is longer than the limit of 255 bytes";
  const auto message = [&](std::string_view kind) {
    std::string m = too_long;
    m.replace(m.find("{}"), 2, kind);
    return m;
  };
  EXPECT_EQ(error_of("CREATE TABLE " + longest + " (id INTEGER PRIMARY KEY)"), "");
  EXPECT_EQ(error_of("CREATE TABLE " + over + " (id INTEGER PRIMARY KEY)"), message("table"));
  EXPECT_EQ(error_of("CREATE TABLE t (id INTEGER PRIMARY KEY, " + over + " INTEGER)"), message("column"));
  EXPECT_EQ(error_of("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER CONSTRAINT " + over + " CHECK (v > 0))"),
            message("constraint"));
  EXPECT_EQ(error_of("CREATE INDEX " + over + " ON t (v)"), message("index"));
  EXPECT_EQ(error_of("CREATE INDEX \"" + std::string(300, ' ') + "\" ON t (v)"),
            "invalid value: index name of 300 bytes is longer than the limit of 255 bytes");
  EXPECT_EQ(error_of("CREATE VIEW " + over + " AS SELECT 1"), message("view"));
  EXPECT_EQ(error_of("CREATE MATERIALIZED VIEW " + over + " AS SELECT 1"), message("materialized view"));
  EXPECT_EQ(error_of("CREATE TRIGGER " + over + " AFTER INSERT ON t BEGIN SELECT 1; END"), message("trigger"));
  EXPECT_EQ(error_of("ALTER TABLE t ADD COLUMN " + over + " INTEGER"), message("column"));
  EXPECT_EQ(error_of("ALTER TABLE t RENAME COLUMN v TO " + over), message("column"));
  EXPECT_EQ(error_of("ALTER TABLE t RENAME TO " + over), message("table"));
  EXPECT_EQ(error_of("EXPLAIN CREATE INDEX " + over + " ON t (v)"), message("index"));

  EXPECT_EQ(error_of("CREATE TABLE \"\" (id INTEGER PRIMARY KEY)"), "parse error: table name cannot be empty");
  EXPECT_EQ(error_of("CREATE TABLE t (id INTEGER PRIMARY KEY, \"\" INTEGER)"),
            "parse error: column name cannot be empty");
  EXPECT_EQ(error_of("CREATE INDEX \"\" ON t (v)"), "parse error: index name cannot be empty");
  EXPECT_EQ(error_of("CREATE VIEW \"\" AS SELECT 1"), "parse error: view name cannot be empty");
}

}  // namespace
}  // namespace viduvurar::sql
