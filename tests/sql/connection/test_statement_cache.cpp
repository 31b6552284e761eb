// The statement cache (LRU order, kinds kept, generation rule) and scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sql/connection/connection_fixture.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/shared_parses.hpp"
#include "sql/connection/statement_cache.hpp"
#include "sql/exec/statement/compile_plan.hpp"
#include "sql/types/debug_text.hpp"

namespace viduvurar::connection {
namespace {

using testing::has_table;
using testing::memory_database;
using testing::open;

bool cached(Connection& c, const std::string& text) {
  const auto texts = c.statement_cache.texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(StatementCacheTest, KeepsSixtyFourTextsInRecencyOrder) {
  auto db = memory_database();
  auto c = open(db);
  for (int i = 0; i < 65; ++i) (void)c->execute("SELECT " + std::to_string(i), {});
  EXPECT_EQ(c->statement_cache.size(), StatementCache::kCapacity);
  EXPECT_FALSE(cached(*c, "SELECT 0"));  // the least recently used went first
  EXPECT_EQ(c->statement_cache.texts().front(), "SELECT 64");
  // A hit makes the entry the most recently used, so SELECT 2 is evicted next.
  (void)c->execute("SELECT 1", {});
  EXPECT_EQ(c->statement_cache.texts().front(), "SELECT 1");
  (void)c->execute("SELECT 0", {});
  EXPECT_TRUE(cached(*c, "SELECT 0"));
  EXPECT_TRUE(cached(*c, "SELECT 1"));
  EXPECT_FALSE(cached(*c, "SELECT 2"));
}

TEST(StatementCacheTest, KindsKeptAndTextsCompared) {
  auto db = memory_database();
  auto c = open(db);
  struct Case {
    const char* sql;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY)", false},
      {"DROP TABLE t", false},
      {"CREATE INDEX i ON t (id)", false},
      {"ALTER TABLE t ADD COLUMN x INTEGER", false},
      {"SELECT 1 FROM", false},  // a syntax error never enters
      {"SELECT 1", true},
      {"select 1", true},  // another text: another entry
      {"SELECT  1", true},
      {"INSERT INTO t VALUES ($1)", true},
      {"BEGIN", true},
      {"ROLLBACK", true},
      {"SET TIME ZONE 'UTC'", true},
  };
  for (const Case& k : cases) {
    std::vector<sql::Value> params;
    if (std::string_view(k.sql).find("$1") != std::string_view::npos) params.push_back(sql::Value::integer(1));
    (void)c->execute(k.sql, params);
    EXPECT_EQ(cached(*c, k.sql), k.kept) << k.sql;
  }
}

TEST(StatementCacheTest, OlderGenerationIsParsedAgain) {
  auto db = memory_database();
  auto c = open(db);
  auto first = statement_cache_get(c->statement_cache, c->catalog, "SELECT $3");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->param_count, 3u);
  auto again = statement_cache_get(c->statement_cache, c->catalog, "SELECT $3");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->statement, first->statement);  // a current entry is not parsed again

  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).ok());
  auto after = statement_cache_get(c->statement_cache, c->catalog, "SELECT $3");
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->statement, first->statement);
  EXPECT_EQ(c->statement_cache.find("SELECT $3")->generation, c->catalog.generation);
}

// Connections share a text's parse and nothing else: one text over two
// databases whose tables differ reads each its own columns and fails on
// each by its own names; a parse error, a catalog statement and a long text
// are never kept.
TEST(StatementCacheTest, ParsesSharedAcrossConnections) {
  auto a = memory_database();
  auto b = memory_database();
  auto ca = open(a);
  auto cb = open(b);
  ASSERT_TRUE(ca->execute_script("CREATE TABLE shared_t (id INTEGER PRIMARY KEY, x TEXT); "
                                 "INSERT INTO shared_t VALUES (1, 'a')")
                  .results.size() == 2);
  ASSERT_TRUE(cb->execute_script("CREATE TABLE shared_t (id INTEGER PRIMARY KEY, y INTEGER, x TEXT); "
                                 "INSERT INTO shared_t VALUES (1, 7, 'b')")
                  .results.size() == 2);
  const auto text_of = [](const Result<ExecutionResult, sql::SqlError>& r) {
    if (!r.ok()) return "error: " + r.error().message();
    if (r->rows() == nullptr) return std::string("no rows");
    std::string out;
    for (const auto& row : r->rows()->rows)
      for (const sql::Value& v : row) out += sql::debug_string(v) + ";";
    return out;
  };
  const sql::Value one[] = {sql::Value::integer(1)};
  const std::string star = "SELECT * FROM shared_t WHERE id = $1 -- shared parse";
  EXPECT_EQ(text_of(ca->execute(star, one)), "Integer(1);Text(\"a\");");
  EXPECT_TRUE(shared_parse_holds(star));
  EXPECT_EQ(text_of(cb->execute(star, one)), "Integer(1);Integer(7);Text(\"b\");");
  EXPECT_EQ(ca->statement_cache.find(star)->statement, cb->statement_cache.find(star)->statement);
  // The bounded road takes the shared parse as well.
  auto fresh = open(b);
  auto bounded = statement_cache_get(fresh->statement_cache, fresh->catalog, star);
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded->statement, cb->statement_cache.find(star)->statement);
  EXPECT_EQ(bounded->param_count, 1u);

  const std::string y = "SELECT y FROM shared_t -- shared parse";
  EXPECT_EQ(text_of(cb->execute(y, {})), "Integer(7);");
  EXPECT_TRUE(text_of(ca->execute(y, {})).starts_with("error: ")) << text_of(ca->execute(y, {}));
  EXPECT_EQ(text_of(cb->execute(y, {})), "Integer(7);");

  std::string long_text = "SELECT 0";
  while (long_text.size() <= kSharedParseText) long_text += " + 1";
  const std::string never_kept[] = {"SELEC 1 -- shared parse",
                                    "CREATE TABLE IF NOT EXISTS shared_t (id INTEGER PRIMARY KEY)", long_text};
  for (const std::string& text : never_kept) {
    const std::string first = text_of(ca->execute(text, {}));
    EXPECT_EQ(text_of(cb->execute(text, {})), first) << text.substr(0, 60);
    EXPECT_FALSE(shared_parse_holds(text)) << text.substr(0, 60);
  }
  EXPECT_EQ(text_of(ca->execute(long_text, {})), fmt::format("Integer({});", (long_text.size() - 8) / 4));
}

// Threads on their own connections share the parses of one database's
// texts while they are kept and given up: every answer stays the text's own.
TEST(StatementCacheTest, SharedParsesFromManyThreads) {
  auto db = memory_database();
  ASSERT_FALSE(open(db)->execute_script("CREATE TABLE many (id INTEGER PRIMARY KEY, v INTEGER); "
                                        "INSERT INTO many VALUES (1, 10), (2, 20), (3, 30)")
                   .error);
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto c = Connection::open(db);
      if (!c.ok()) {
        failures[t] = c.error().message();
        return;
      }
      for (int i = 0; i < 300 && failures[t].empty(); ++i) {
        // Texts shared by every thread, and texts of this thread alone (so
        // that the shared parses fill up and give entries up meanwhile).
        const int id = 1 + i % 3;
        const std::string shared = fmt::format("SELECT v + {} FROM many WHERE id = {}", i % 7, id);
        const std::string own = fmt::format("SELECT {} + {} -- thread {}", i, t, t);
        auto r = (*c)->execute(shared, {});
        if (!r.ok() || r->rows()->rows.size() != 1 || r->rows()->rows[0][0].as_int() != id * 10 + i % 7) {
          failures[t] = shared;
        }
        auto mine = (*c)->execute(own, {});
        if (!mine.ok() || mine->rows()->rows[0][0].as_int() != i + t) failures[t] = own;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// The names check runs once per catalog generation for a cached text (its
// entry keeps the generation it passed under), for the literal-INSERT
// template as for a parameterised text, and again after DDL.
TEST(StatementCacheTest, NamesCheckedOncePerGeneration) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, z TEXT)", {}).ok());
  const std::string select = "SELECT z FROM t WHERE id = $1";
  const std::vector<sql::Value> one = {sql::Value::integer(1)};
  auto checked_under = [&](const std::string& text) -> std::optional<std::uint64_t> {
    const CachedStatement* e = c->statement_cache.find(text);
    if (e == nullptr || !e->names_checked) return std::nullopt;
    return e->names_generation;
  };
  ASSERT_TRUE(c->execute(select, one).ok());
  EXPECT_EQ(checked_under(select), c->catalog.generation);  // the first run checks and keeps it
  ASSERT_TRUE(c->execute(select, one).ok());
  EXPECT_EQ(checked_under(select), c->catalog.generation);

  ASSERT_TRUE(c->execute_text("INSERT INTO t VALUES (1, 'a')").ok());
  EXPECT_EQ(checked_under("INSERT INTO t VALUES ($1, $2)"), c->catalog.generation);

  ASSERT_TRUE(c->execute("ALTER TABLE t DROP COLUMN z", {}).ok());
  EXPECT_NE(checked_under(select), c->catalog.generation);
  auto refused = c->execute(select, one);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "column 'z' not found");
  EXPECT_NE(checked_under(select), c->catalog.generation);  // a failed check is not kept

  ASSERT_TRUE(c->execute("ALTER TABLE t ADD COLUMN z TEXT", {}).ok());
  ASSERT_TRUE(c->execute(select, one).ok());
  EXPECT_EQ(checked_under(select), c->catalog.generation);
}

// A kept text is planned once per catalog generation, at its first
// execution: the first and every later execution (with new parameter values
// too) run the plan its cache entry holds, and give the same answers.
TEST(StatementPlanTest, EachTextIsPlannedOnce) {
  auto db = memory_database();
  auto c = open(db);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, z TEXT)", {}).ok());
  std::int64_t next = 0;  // a new parameter value at every run
  const auto builds_of = [&](const std::string& text, int runs, bool with_param) {
    const std::uint64_t before = exec::statement_plan_builds();
    const exec::CompiledPlan* first_plan = nullptr;
    for (int i = 0; i < runs; ++i) {
      std::vector<sql::Value> params;
      if (with_param) params.push_back(sql::Value::integer(next++));
      auto r = c->execute(text, params);
      EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
      const CachedStatement* e = c->statement_cache.find(text);
      EXPECT_NE(e, nullptr) << text;
      if (e == nullptr) continue;
      EXPECT_TRUE(e->plan_compiled) << text;  // planned by the first execution already
      if (i == 0) first_plan = e->plan.get();
      EXPECT_EQ(e->plan.get(), first_plan) << text << " run " << i;
    }
    return exec::statement_plan_builds() - before;
  };
  struct Case {
    const char* sql;
    bool param;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ($1, $1 * 10, 'row')", true},
      {"SELECT z FROM t WHERE id = $1", true},
      {"SELECT count(*) FROM t", false},
      {"SELECT id FROM t ORDER BY b DESC LIMIT 3", false},
      {"SELECT b, count(*) FROM t WHERE b > $1 GROUP BY b", true},
      {"UPDATE t SET z = 'seen' WHERE id = $1", true},
      {"SELECT a.id FROM t a JOIN t b ON a.id = b.id WHERE a.b < $1", true},
      {"DELETE FROM t WHERE id = $1 + 100", true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(builds_of(k.sql, 2, k.param), 1u) << k.sql;
    EXPECT_EQ(builds_of(k.sql, 20, k.param), 0u) << k.sql;
  }
  // The answers of the first execution are those of the later ones.
  const std::string select = "SELECT id, z FROM t WHERE b >= 50 ORDER BY id";
  auto first = c->execute(select, {});
  auto second = c->execute(select, {});
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(first->rows()->rows.size(), 17u);  // ids 5 to 21
  const auto text = [](const QueryResult& q) {
    std::string out;
    for (const auto& row : q.rows)
      for (const sql::Value& v : row) out += sql::debug_string(v) + ";";
    return out;
  };
  EXPECT_EQ(text(*first->rows()), text(*second->rows()));
  // A catalog change plans the text again, once.
  ASSERT_TRUE(c->execute("CREATE INDEX tb ON t (b)", {}).ok());
  EXPECT_EQ(builds_of("SELECT z FROM t WHERE id = $1", 5, true), 1u);
}

// The plan a cached text brings belongs to that text alone: statements run
// inside its execution (the bodies of the triggers it fires, the statement
// EXPLAIN ANALYZE runs) never run it, and the inner statement of EXPLAIN
// ANALYZE reads the parameters of the call.
TEST(StatementPlanTest, NestedStatementsRunTheirOwnPlans) {
  auto db = memory_database();
  auto c = open(db);
  for (const char* ddl : {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)",
                          "CREATE TABLE log (seq INTEGER PRIMARY KEY, id INTEGER, what TEXT)",
                          "CREATE TRIGGER t_ins AFTER INSERT ON t FOR EACH ROW "
                          "INSERT INTO log VALUES ((SELECT count(*) FROM log), NEW.id, 'i')",
                          "CREATE TRIGGER t_upd AFTER UPDATE ON t FOR EACH ROW "
                          "INSERT INTO log VALUES ((SELECT count(*) FROM log), NEW.id, 'u' || NEW.v)"})
    ASSERT_TRUE(c->execute(ddl, {}).ok()) << ddl;
  const auto exec = [&](const char* sql, std::vector<sql::Value> params) {
    auto r = c->execute(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
  };
  for (std::int64_t id = 1; id <= 4; ++id) {
    exec("INSERT INTO t VALUES ($1, $2)", {sql::Value::integer(id), sql::Value::integer(id * 10)});
    exec("UPDATE t SET v = $2 WHERE id = $1", {sql::Value::integer(id), sql::Value::integer(id * 100)});
  }
  const CachedStatement* insert = c->statement_cache.find(std::string("INSERT INTO t VALUES ($1, $2)"));
  ASSERT_NE(insert, nullptr);
  EXPECT_TRUE(insert->plan_compiled);
  exec("EXPLAIN ANALYZE UPDATE t SET v = $2 WHERE id = $1", {sql::Value::integer(2), sql::Value::integer(7)});

  const auto rows = c->execute("SELECT seq, id, what FROM log ORDER BY seq", {});
  ASSERT_TRUE(rows.ok());
  std::string got;
  for (const auto& row : rows->rows()->rows)
    got += std::to_string(row[0].as_int()) + "," + std::to_string(row[1].as_int()) + "," +
           std::string(row[2].as_text()) + ";";
  std::string want;
  for (std::int64_t id = 1; id <= 4; ++id) {
    const std::int64_t seq = (id - 1) * 2;
    want += std::to_string(seq) + "," + std::to_string(id) + ",i;";
    want += std::to_string(seq + 1) + "," + std::to_string(id) + ",u" + std::to_string(id * 100) + ";";
  }
  want += "8,2,u7;";
  EXPECT_EQ(got, want);
  const auto t = c->execute("SELECT id, v FROM t ORDER BY id", {});
  ASSERT_TRUE(t.ok());
  std::string table;
  for (const auto& row : t->rows()->rows)
    table += std::to_string(row[0].as_int()) + "=" + std::to_string(row[1].as_int()) + ";";
  EXPECT_EQ(table, "1=100;2=7;3=300;4=400;");

  // A trigger body reads the clock of the statement that fired it.
  for (const char* ddl : {"CREATE TABLE stamped (id INTEGER PRIMARY KEY, at TIMESTAMP)",
                          "CREATE TABLE stamps (id INTEGER PRIMARY KEY, outer_at TIMESTAMP, body_at TIMESTAMP)",
                          "CREATE TRIGGER s_ins AFTER INSERT ON stamped FOR EACH ROW "
                          "INSERT INTO stamps VALUES (NEW.id, NEW.at, now())"})
    ASSERT_TRUE(c->execute(ddl, {}).ok()) << ddl;
  for (std::int64_t id = 1; id <= 3; ++id)
    exec("INSERT INTO stamped VALUES ($1, now())", {sql::Value::integer(id)});
  const auto same_clock =
      c->execute("SELECT count(*), count(DISTINCT body_at) FROM stamps WHERE outer_at = body_at", {});
  ASSERT_TRUE(same_clock.ok()) << same_clock.error().message();
  EXPECT_EQ(same_clock->rows()->rows[0][0].as_int(), 3);
  EXPECT_EQ(same_clock->rows()->rows[0][1].as_int(), 3);
}

TEST(ScriptTest, RunsUntilTheFirstFailure) {
  auto db = memory_database();
  auto c = open(db);
  auto out = c->execute_script(
      "CREATE TABLE a (id INTEGER PRIMARY KEY); CREATE TABLE b (id INTEGER PRIMARY KEY); "
      "CREATE TABLE a (id INTEGER PRIMARY KEY); CREATE TABLE never (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "table 'a' already exists");
  EXPECT_EQ(out.results.size(), 2u);
  auto other = open(db);  // the statements before the failure are committed
  EXPECT_TRUE(has_table(*other, "a"));
  EXPECT_TRUE(has_table(*other, "b"));
  EXPECT_FALSE(has_table(*other, "never"));
}

TEST(ScriptTest, ParseErrorOrEmptyTextRunsNothing) {
  auto db = memory_database();
  auto c = open(db);
  for (const char* text : {"CREATE TABLE a (id INTEGER PRIMARY KEY); CREATE TABLE b (id INTEGER PRIMARY KEY); SELEC 1",
                           "", "   "}) {
    auto out = c->execute_script(text);
    EXPECT_TRUE(out.error.has_value()) << text;
    EXPECT_TRUE(out.results.empty()) << text;
    EXPECT_FALSE(has_table(*c, "a")) << text;
  }
  EXPECT_NE(c->execute_script("").error->message().find("empty SQL"), std::string::npos);
}

TEST(ScriptTest, ExplicitTransactionSpansStatementsAndStaysOpenOnFailure) {
  auto db = memory_database();
  auto c = open(db);
  auto out = c->execute_script(
      "BEGIN; CREATE TABLE x (id INTEGER PRIMARY KEY); CREATE TABLE x (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.results.size(), 2u);
  EXPECT_TRUE(c->in_transaction());
  EXPECT_TRUE(has_table(*c, "x"));
  EXPECT_FALSE(has_table(*open(db), "x"));
  ASSERT_TRUE(c->execute("ROLLBACK", {}).ok());
  EXPECT_FALSE(has_table(*c, "x"));
}

}  // namespace
}  // namespace viduvurar::connection
