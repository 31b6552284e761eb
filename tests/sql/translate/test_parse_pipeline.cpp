/*
 * Follows SQL text on its way to parsed statements: splitting a script, the REFRESH and REINDEX
 * forms, the retry in a second dialect, and the depth limits. parse_script yields a list of
 * statements, while parse_single_statement insists on exactly one. Many results are compared
 * through debug_of and error_of as whole strings, so a change of wording in a message or debug
 * form breaks tests here. An empty string from error_of means the text was accepted.
 */
#include <gtest/gtest.h>

#include "sql/translate/parse_pipeline.hpp"
#include "sql/translate/translate_test_util.hpp"

namespace viduvurar::sql {
namespace {

using testing::debug_of;
using testing::error_of;

// A semicolon ends a statement only outside quotes, comments and a trigger body. "SELECT 1;;SELECT
// 2;" has three semicolons but two non-empty pieces, and the trigger with its inner statements
// counts as one, giving 2 with the SELECT after it.
TEST(ParsePipeline, SplitsScriptsAndSkipsEmptyPieces) {
  struct Case {
    std::string_view sql;
    size_t count;
  } cases[] = {
      {"SELECT 1;;SELECT 2;", 2},
      {"SELECT ';'; SELECT \"a;b\" FROM t; SELECT 'x;y'", 3},
      {"SELECT 1 /* ; */; SELECT $1; -- ;", 2},
      {"SELECT 1; -- trailing comment", 1},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; DELETE FROM v; END; SELECT 1", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_script(c.sql, false);
    // The fatal check stops the test before r-> would read a result that holds an error.
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message();
    EXPECT_EQ(r->size(), c.count) << c.sql;
  }
  // A dollar-quoted string stays one piece (and is then refused by name).
  EXPECT_EQ(error_of("SELECT $$x;y$$"), "unsupported: value type: $$x;y$$");
  for (std::string_view blank : {"", "   ", "-- only a comment", "/* c */ ; ; -- x"})
    EXPECT_EQ(error_of(blank), "parse error: empty SQL") << blank;
}

TEST(ParsePipeline, SingleStatementEntry) {
  // One trailing semicolon does not make a second statement.
  EXPECT_TRUE(parse_single_statement("SELECT 1;", false).ok());
  auto two = parse_single_statement("SELECT 1; SELECT 2", false);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "unsupported: multiple statements");
  auto none = parse_single_statement(" -- nothing", false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "parse error: empty SQL");
}

TEST(ParsePipeline, RefreshMaterializedView) {
  // The view name is folded to lower case; the next case shows that quoting it does not prevent
  // this.
  EXPECT_EQ(debug_of("REFRESH MATERIALIZED VIEW CONCURRENTLY MyView;"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"myview\", concurrently: true, with_data: true })");
  EXPECT_EQ(debug_of("refresh materialized view \"Sales\";;"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"sales\", concurrently: false, with_data: true })");
  // CONCURRENTLY is an option only when a name follows. As the last word it is itself the view's
  // name, and the flag stays false.
  EXPECT_EQ(debug_of("REFRESH MATERIALIZED VIEW CONCURRENTLY"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"concurrently\", concurrently: false, with_data: true })");
  for (std::string_view s :
       {"REFRESH MATERIALIZED VIEW", "REFRESH MATERIALIZED VIEW \"\"", "REFRESH MATERIALIZED VIEW ;"})
    EXPECT_EQ(error_of(s), "parse error: REFRESH MATERIALIZED VIEW requires a name") << s;
  // Text after the name is refused rather than dropped.
  auto r = parse_single_statement("REFRESH MATERIALIZED VIEW mv; DROP TABLE t", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported: multiple statements");
  // Each text goes wrong at a different point: a stray word, WITH cut short, NO without DATA, a
  // word after the full clause, and NO DATA without WITH.
  for (std::string_view s : {"REFRESH MATERIALIZED VIEW mv extra", "REFRESH MATERIALIZED VIEW mv WITH",
                             "REFRESH MATERIALIZED VIEW mv WITH NO", "REFRESH MATERIALIZED VIEW mv WITH DATA x",
                             "REFRESH MATERIALIZED VIEW mv NO DATA"}) {
    r = parse_single_statement(s, false);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_TRUE(r.error().message().starts_with("parse error: expected WITH DATA, WITH NO DATA")) << s;
  }
  // WITH DATA is the plain refresh; WITH NO DATA empties the view.
  EXPECT_EQ(debug_of("refresh materialized view mv with  data;"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"mv\", concurrently: false, with_data: true })");
  // The clause is matched word by word, so a line break between NO and DATA is as good as a space.
  EXPECT_EQ(debug_of("REFRESH MATERIALIZED VIEW mv WITH NO\nDATA"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"mv\", concurrently: false, with_data: false })");
  EXPECT_EQ(debug_of("REFRESH MATERIALIZED VIEW CONCURRENTLY mv WITH DATA"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"mv\", concurrently: true, with_data: true })");
  // Only the pairing with WITH NO DATA is refused; CONCURRENTLY together with WITH DATA passes
  // just above.
  EXPECT_EQ(error_of("REFRESH MATERIALIZED VIEW CONCURRENTLY mv WITH NO DATA"),
            "unsupported: REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used WITH NO DATA");
}

// Without a name the whole database is meant. A bare name stays TableOrIndex, because the text
// does not say which it is, and its case is kept, unlike the view name in REFRESH.
TEST(ParsePipeline, Reindex) {
  struct Case {
    std::string_view sql, debug;
  } cases[] = {
      {"REINDEX", "Reindex(All)"},
      {"reindex database;", "Reindex(All)"},
      {"REINDEX TABLE t", "Reindex(Table(\"t\"))"},
      {"REINDEX INDEX s.i", "Reindex(Index(\"s.i\"))"},
      {"REINDEX Items", "Reindex(TableOrIndex(\"Items\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_of(c.sql), c.debug) << c.sql;
  for (std::string_view s : {"REINDEX (VERBOSE) t", "REINDEX CONCURRENTLY t", "REINDEX DATABASE d",
                             "REINDEX SCHEMA s", "REINDEX SYSTEM", "REINDEX TABLE"})
    EXPECT_EQ(error_of(s), "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name") << s;
  // A word that merely begins with REINDEX is not the hand parser's.
  EXPECT_EQ(error_of("REINDEXX t").rfind("parse error: sql parser error: expected a statement", 0), 0u);
  // Columns count from 1: "REINDEX" fills 1 to 7, "t" is at 9 and the surplus "u" at 11.
  EXPECT_EQ(error_of("REINDEX t u"),
            "parse error: sql parser error: expected end of statement, found 'u' at line 1, column 11");
}

TEST(ParsePipeline, MaterializedViewDataFlag) {
  struct Case {
    std::string_view sql;
    bool with_data;
  } cases[] = {
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA", false},
      {"create materialized view mv as select 1 with   no   data  \n", false},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH DATA", true},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1", true},
      {"/* c */ CREATE TEMP MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA", false},
  };
  for (const auto& c : cases) {
    auto r = parse_script(c.sql, false);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message();
    // as<> gives a null pointer for another kind of statement, so it is checked before the fields
    // are read.
    const auto* m = (*r)[0].as<CreateMatviewStmt>();
    ASSERT_NE(m, nullptr) << c.sql;
    EXPECT_EQ(m->with_data, c.with_data) << c.sql;
    // The WITH clause is not part of the stored query. The lower-case row also yields "SELECT 1",
    // so the text is not simply copied from the source.
    EXPECT_EQ(m->select_sql, "SELECT 1");
  }
  // The single-statement entry must carry the flag as well, not just the script entry.
  auto single = parse_single_statement("CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA", false);
  ASSERT_TRUE(single.ok());
  EXPECT_FALSE(single->as<CreateMatviewStmt>()->with_data);
}

TEST(ParsePipeline, DialectFallback) {
  // Backquotes quote identifiers only in the generic dialect.
  EXPECT_EQ(testing::select_expr_of("SELECT `a` FROM t"), "Column(\"a\")");
  // When both fail, the system dialect's message is reported.
  EXPECT_EQ(error_of("SELECT FROM WHERE"),
            "parse error: sql parser error: expected a table name, found 'WHERE' at line 1, column 13");
}

TEST(ParsePipeline, NestingAndLongChains) {
  std::string deep = "SELECT ";
  // 200 open parentheses go past the parser's recursion limit, which must end in an error and not
  // in an exhausted stack.
  deep.append(200, '(');
  deep += "1";
  deep.append(200, ')');
  EXPECT_EQ(error_of(deep), "parse error: sql parser error: recursion limit exceeded");

  // A long OR chain parses, translates (as a balanced tree), copies and frees.
  std::string ors = "SELECT 1 FROM t WHERE a = 0";
  // The terms run from a = 0 to a = 99999. As a balanced tree, 100,000 terms need about 17 levels;
  // a one-sided tree would need one level per term and exceed the nesting limit tested below.
  for (int i = 1; i < 100000; ++i) ors += " OR a = " + std::to_string(i);
  auto r = parse_script(ors, false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The copy is taken before r is overwritten, so the original tree is freed while the copy lives
  // on. Reading the copy afterwards shows that it owns all its nodes.
  std::vector<Statement> copy = *r;
  r = Result<std::vector<Statement>, SqlError>(std::vector<Statement>{});
  // 99999 is the last term, so finding it shows that the end of the chain was kept.
  EXPECT_NE(debug_string(copy[0]).find("Literal(Integer(99999))"), std::string::npos);

  // A long arithmetic chain would build a tree too deep to walk safely.
  std::string sum = "SELECT 1";
  // Each "+1" adds a level, since arithmetic is not rebalanced as OR is: 100,000 additions are far
  // over the limit of 1000, while the 500 below stay under it.
  for (int i = 0; i < 100000; ++i) sum += "+1";
  EXPECT_EQ(error_of(sum), "parse error: expression nesting too deep (more than 1000 levels)");
  std::string ok_sum = "SELECT 1";
  for (int i = 0; i < 500; ++i) ok_sum += "+1";
  EXPECT_EQ(error_of(ok_sum), "");
}

}  // namespace
}  // namespace viduvurar::sql
