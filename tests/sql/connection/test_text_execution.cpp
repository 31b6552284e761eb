// Texts run without parameters: the show commands and literal INSERTs run
// as shared templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sql/connection/connection_fixture.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/statement_cache.hpp"
#include "sql/connection/text_execution.hpp"

namespace viduvurar::connection {
namespace {

using testing::memory_database;
using testing::open;

// Values are compared through their debug text, so a mismatch is reported in readable form and two
// values count as equal when debug_string prints them alike.
std::string shown(const sql::Value& v) { return sql::debug_string(v); }

// Matches the whole text exactly: a literal INSERT and its $1 form are two different entries. The
// list is held in a local because both iterators must come from the same container.
bool text_execution_cached(Connection& c, const std::string& text) {
  const auto texts = c.statement_cache.texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(TextExecutionTest, ShowCommandsRecognised) {
  struct Case {
    const char* sql;
    const char* query_tail;  // null: not a show command
    const char* table;       // the bound name, if any
  };
  // Letter case, outer white space and a run of semicolons at the end don't matter, but "; ;" and
  // two spaces between MATERIALIZED and VIEWS are refused. ON needs a name after it, and that name
  // is bound in lower case: Orders gives "orders".
  const std::vector<Case> cases = {
      {"SHOW TRIGGERS;", "FROM information_schema.triggers ORDER BY trigger_name", nullptr},
      {"  show triggers  ", "FROM information_schema.triggers ORDER BY trigger_name", nullptr},
      {"SHOW TRIGGERS ON Orders", "LOWER(event_object_table) = LOWER($1) ORDER BY trigger_name", "orders"},
      {"show triggers on o'brien ;", "LOWER($1) ORDER BY trigger_name", "o'brien"},
      {"SHOW TRIGGERS ON", nullptr, nullptr},
      {"SHOW TRIGGERS ON   ", nullptr, nullptr},
      {"SHOW TRIGGERS FOR t", nullptr, nullptr},
      {"SHOW TRIGGERSX", nullptr, nullptr},
      {"SHOW MATERIALIZED VIEWS;;", "FROM pg_matviews ORDER BY matviewname", nullptr},
      {"SHOW MATERIALIZED VIEWS; ;", nullptr, nullptr},
      {"SHOW MATERIALIZED  VIEWS", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    const std::optional<ShowCommand> show = show_command_query(k.sql);
    // A refused text has no query to look at, so the case ends here, before the optional is
    // dereferenced.
    if (k.query_tail == nullptr) {
      EXPECT_FALSE(show.has_value());
      continue;
    }
    ASSERT_TRUE(show.has_value());
    // Only the end of the query is compared, which leaves the select list free to change.
    EXPECT_TRUE(show->query.ends_with(k.query_tail)) << show->query;
    if (k.table == nullptr) {
      EXPECT_FALSE(show->table.has_value());
    } else {
      ASSERT_TRUE(show->table.has_value());
      EXPECT_EQ(show->table->as_text(), k.table);
      EXPECT_EQ(show->query.find(k.table), std::string::npos);  // never spliced into the SQL
    }
  }
}

TEST(TextExecutionTest, LiteralInsertsLifted) {
  // Each literal becomes the next placeholder and its value goes to the same position in values.
  // The minus belongs to the number, so -5 is one value; the doubled quote is folded to one; the
  // final semicolon is dropped.
  const std::optional<InsertTemplate> t = lift_insert_literals("INSERT INTO m VALUES (1, -5, 1.5, 'it''s', TRUE, NULL);");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->text, "INSERT INTO m VALUES ($1, $2, $3, $4, $5, $6)");
  ASSERT_EQ(t->values.size(), 6u);
  EXPECT_EQ(shown(t->values[0]), shown(sql::Value::integer(1)));
  EXPECT_EQ(shown(t->values[1]), shown(sql::Value::integer(-5)));
  EXPECT_EQ(shown(t->values[2]), shown(sql::Value::real(1.5)));
  EXPECT_EQ(shown(t->values[3]), shown(sql::Value::text("it's")));
  EXPECT_EQ(shown(t->values[4]), shown(sql::Value::boolean(true)));
  EXPECT_TRUE(t->values[5].is_null());

  // Everything up to the keyword stays as written, newline and case included, while the list is
  // written anew: "Values(-.5 ,5.,'')" becomes "Values ($1, $2, $3)". The column values_x must not
  // be taken for the keyword, and '' is an empty text, not NULL.
  const std::optional<InsertTemplate> cols = lift_insert_literals("insert\ninto t (a, values_x) Values(-.5 ,5.,'')");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->text, "insert\ninto t (a, values_x) Values ($1, $2, $3)");
  EXPECT_EQ(shown(cols->values[0]), shown(sql::Value::real(-0.5)));
  EXPECT_EQ(shown(cols->values[1]), shown(sql::Value::real(5.0)));
  EXPECT_EQ(shown(cols->values[2]), shown(sql::Value::text("")));

  // One unsuitable part refuses the whole statement; there is no half-lifted template. A bare .5
  // is refused although -.5 is lifted above.
  for (const char* refused : {
           " INSERT INTO t VALUES (1)",                       // leading white space
           "INSERT INTO t VALUES (1), (2)",                   // two rows
           "INSERT INTO t VALUES (1) RETURNING id",           // RETURNING
           "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",  // ON CONFLICT
           "INSERT INTO t VALUES (abs(1))",                   // a function call
           "INSERT INTO t VALUES ($1)",                       // a placeholder
           "INSERT INTO t VALUES (DEFAULT)",
           "INSERT INTO t VALUES (9223372036854775808)",      // beyond 64 bits
           "INSERT INTO t VALUES (1e5)",                      // an exponent
           "INSERT INTO t VALUES (+1)",
           "INSERT INTO t VALUES (.5)",
           "INSERT INTO t VALUES (-)",
           "INSERT INTO t VALUES (-.)",
           "INSERT INTO t VALUES (E'x')",
           "INSERT INTO t VALUES ('open)",
           "INSERT INTO t VALUES (NULLx)",
           "INSERT INTO t VALUES (1) x",
           "INSERT INTO t SELECT 1",
           "INSERTINTO t VALUES (1)",
           "UPDATE t SET a = 1",
       }) {
    EXPECT_FALSE(lift_insert_literals(refused).has_value()) << refused;
  }
  // Without its sign this number is one past the largest 64-bit integer and is refused above. With
  // the minus it is exactly INT64_MIN, so the range has to be judged with the sign included.
  const std::optional<InsertTemplate> min = lift_insert_literals("INSERT INTO t VALUES (-9223372036854775808)");
  ASSERT_TRUE(min.has_value());
  EXPECT_EQ(shown(min->values[0]), shown(sql::Value::integer(INT64_MIN)));
}

// Two INSERTs that differ only in their literals must meet in one cache entry under the template's
// text, and neither literal text may take an entry of its own.
TEST(TextExecutionTest, LiteralInsertsShareOneTemplateEntry) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)", {}).ok());
  ASSERT_TRUE(c->execute_text("INSERT INTO t VALUES (1, 'a')").ok());
  ASSERT_TRUE(c->execute_text("INSERT INTO t VALUES (2, 'b''c')").ok());
  EXPECT_TRUE(text_execution_cached(*c, "INSERT INTO t VALUES ($1, $2)"));
  EXPECT_FALSE(text_execution_cached(*c, "INSERT INTO t VALUES (1, 'a')"));
  EXPECT_FALSE(text_execution_cached(*c, "INSERT INTO t VALUES (2, 'b''c')"));
  // The mark is 1 after the inserts ran through the template; the trigger test below finds 0.
  EXPECT_EQ(c->statement_cache.find("INSERT INTO t VALUES ($1, $2)")->template_mark, 1);
  auto rows = c->execute("SELECT s FROM t ORDER BY id", {});
  ASSERT_TRUE(rows.ok());
  // get_if gives null when the outcome holds another kind of result, so the assertion below can
  // report it.
  auto* q = std::get_if<QueryResult>(&rows->outcome);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->rows.size(), 2u);
  // Row 1 is id 2 by the ORDER BY. It shows that the unescaped value b'c was bound, not the quoted
  // source text.
  EXPECT_EQ(shown(q->rows[1][0]), shown(sql::Value::text("b'c")));
  // A duplicate key is the statement's own error.
  auto dup = c->execute_text("INSERT INTO t VALUES (1, 'z')");
  ASSERT_FALSE(dup.ok());
}

// With a trigger on the target table the template still gets its cache entry, but marked 0, and
// the literal text runs and is cached under its own key.
TEST(TextExecutionTest, BlockingCatalogRunsTheTextAsWritten) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", {}).ok());
  ASSERT_TRUE(c->execute("CREATE TABLE log (id INTEGER PRIMARY KEY)", {}).ok());
  ASSERT_TRUE(c->execute("CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES (NEW.id)", {}).ok());
  ASSERT_TRUE(c->execute_text("INSERT INTO t VALUES (1, 2)").ok());
  const CachedStatement* entry = c->statement_cache.find("INSERT INTO t VALUES ($1, $2)");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->template_mark, 0);
  EXPECT_TRUE(text_execution_cached(*c, "INSERT INTO t VALUES (1, 2)"));
  auto rows = c->execute("SELECT count(*) FROM log", {});
  ASSERT_TRUE(rows.ok());
  // One log row means the trigger fired exactly once, so trying the template first did not insert
  // the row an extra time.
  EXPECT_EQ(shown(std::get<QueryResult>(rows->outcome).rows[0][0]), shown(sql::Value::integer(1)));
}

}  // namespace
}  // namespace viduvurar::connection
