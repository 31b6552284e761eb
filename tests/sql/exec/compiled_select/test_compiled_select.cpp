// Compiled SELECT plans: which statements get a plan and which part, the
// cacheability verdicts, the result cache's byte accounting and keys, and
// the compound and scan parts run through a connection's statement cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/catalog/lookup.hpp"
#include "sql/connection/bounded_query.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/exec/compiled_select/plan_cacheability.hpp"
#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/exec/join/key_terms.hpp"
#include "sql/plan/planner.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

class CompiledSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = catalog::testing::memory_database();
    conn_ = connection::testing::open(db_);
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
    run("CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER, c TEXT COLLATE NOCASE)");
    run("CREATE TABLE clocked (id INTEGER PRIMARY KEY, at TIMESTAMP DEFAULT NOW())");
    run("CREATE TABLE vec (id INTEGER PRIMARY KEY, e VECTOR(2))");
    run("CREATE VIEW tv AS SELECT id, a FROM t");
    run("CREATE VIEW loop_a AS SELECT id FROM t");
    run("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t");
    run("CREATE INDEX t_a ON t (a)");
  }

  connection::ExecutionResult run(const std::string& sql, std::vector<Value> params = {}) {
    auto r = conn_->execute(sql, params);
    if (!r.ok()) ADD_FAILURE() << sql << ": " << r.error().message();
    return r.ok() ? std::move(r).value() : connection::ExecutionResult::empty();
  }

  sql::SelectQuery query(const std::string& text) {
    auto s = sql::parse_single_statement(text, false);
    EXPECT_TRUE(s.ok()) << text;
    return std::get<sql::SelectQuery>(s->node);
  }

  std::shared_ptr<const SelectPlan> compile(const std::string& text) {
    return compile_select_plan(conn_->catalog, query(text));
  }

  // "none" (no plan), or the part ("scan", "lookup", "join", "compound",
  // "general" for a plan without one, which every other SELECT gets) and
  // "+cache" when the result cache is on.
  std::string shape(const std::string& text) {
    const auto p = compile(text);
    if (!p) return "none";
    std::string out = p->scan ? (p->scan->key_terms ? "lookup" : p->scan->trivial ? "trivial" : "scan")
                              : p->join ? "join" : p->compound ? "compound" : "general";
    return p->result_cache_on ? out + "+cache" : out;
  }

  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<connection::Connection> conn_;
};

TEST_F(CompiledSelect, PartsAndCacheVerdicts) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = $1", "lookup+cache"},
      {"SELECT b FROM t WHERE a > $1", "scan+cache"},
      {"SELECT b FROM t WHERE a > 1 AND id = $1 AND b IS NOT NULL", "lookup+cache"},
      {"SELECT b FROM t WHERE id = $1 OR id = 2", "scan+cache"},
      {"SELECT t.a, u.c FROM t JOIN u ON t.id = u.tid", "join+cache"},
      // A JOIN table read by its own key path (or one a parameter may give)
      // is read so at every run: no join part, whose inputs are read whole.
      {"SELECT t.a, u.c FROM t JOIN u ON t.id = u.tid WHERE u.id < 3", "general+cache"},
      {"SELECT t.a, u.c FROM t JOIN u ON t.id = u.tid WHERE u.id = $1", "general+cache"},
      {"SELECT t.a, u.c FROM t JOIN u ON t.id = u.tid WHERE u.c = $1", "join+cache"},
      {"SELECT t.a, u.c FROM t JOIN u ON t.id = u.tid WHERE t.id < 3", "join+cache"},
      {"SELECT a FROM t UNION SELECT tid FROM u", "compound+cache"},
      {"SELECT * FROM t UNION ALL SELECT * FROM u", "compound+cache"},
      // ORDER BY on the compound: no part, the plan exists for the cache.
      {"SELECT a FROM t UNION SELECT tid FROM u ORDER BY 1", "general+cache"},
      {"SELECT a, b FROM t UNION SELECT tid FROM u", "general+cache"},
      {"SELECT a FROM t WHERE id IN (SELECT tid FROM u)", "general+cache"},
      {"SELECT ROW_NUMBER() OVER (ORDER BY id) FROM t", "general+cache"},
      {"SELECT random()", "general"},
      {"SELECT NOW()", "general"},
      // Reading no table, computing costs no more than a kept result.
      {"SELECT $1", "general"},
      {"SELECT 1 + 2 AS x", "general"},
      {"WITH w AS (SELECT 1 AS x) SELECT x FROM w", "general+cache"},
      {"SELECT (SELECT a FROM t WHERE id = 1)", "general+cache"},
      {"SELECT a FROM t WHERE a > random()", "scan"},
      {"SELECT * FROM t", "trivial+cache"},
      {"SELECT b, a + 1 FROM t", "trivial+cache"},
      {"SELECT * FROM t LIMIT 5", "general+cache"},
      {"SELECT * FROM mv", "general+cache"},
      {"SELECT * FROM clocked", "general"},
      {"SELECT c.id FROM t JOIN clocked c ON c.id = t.id", "general"},
      {"SELECT id FROM t UNION SELECT id FROM clocked", "general"},
      {"SELECT * FROM pg_timezone_names", "general"},
      {"WITH pg_timezone_names AS (SELECT 1 AS x) SELECT * FROM pg_timezone_names", "general+cache"},
      {"SELECT * FROM mv", "general+cache"},
      {"SELECT * FROM tv WHERE id = 1", "general+cache"},
      {"SELECT id FROM vec ORDER BY e <-> '[1,2]' LIMIT 1", "general"},
      {"SELECT COUNT(*) FILTER (WHERE NOW() IS NULL) FROM t", "general"},
      {"SELECT SUM(a) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t", "general+cache"},
      {"SELECT * FROM no_such_table", "general"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.sql), c.want) << c.sql;
}

TEST_F(CompiledSelect, ViewsThatReachEachOtherEndTheWalk) {
  // A view read twice through a join answers from the visited set.
  CacheabilityScope scope{conn_->catalog, {}, {}};
  EXPECT_TRUE(with_query_is_plan_cacheable(scope, query("SELECT * FROM tv JOIN tv AS x ON tv.id = x.id")));
  EXPECT_EQ(scope.visited_views.size(), 1u);
}

TEST_F(CompiledSelect, TableColumnExpressions) {
  EXPECT_TRUE(table_columns_plan_cacheable(conn_->catalog, catalog::find_table(conn_->catalog, "t")->columns));
  EXPECT_FALSE(table_columns_plan_cacheable(conn_->catalog, catalog::find_table(conn_->catalog, "clocked")->columns));
}

QueryResult integer_rows(std::size_t n, std::string name) {
  QueryResult r;
  r.names.push_back(std::move(name));
  for (std::size_t i = 0; i < n; ++i) r.rows.push_back({Value::integer(static_cast<std::int64_t>(i))});
  return r;
}

TEST(SelectResultCache, ByteAccountingAtTheLimit) {
  // 24 + 8 + 2340 * 56 = 131072 exactly.
  SelectResultCache fits;
  cache_select_result(fits, 5, {}, "UTC", integer_rows(2340, "eightchr"));
  EXPECT_TRUE(lookup_select_result(fits, 5, {}, "UTC").has_value());

  SelectResultCache over;
  cache_select_result(over, 5, {}, "UTC", integer_rows(2340, "ninechars"));
  EXPECT_FALSE(lookup_select_result(over, 5, {}, "UTC").has_value());
  // The refusal holds for the rest of the generation, even for small results.
  cache_select_result(over, 5, {}, "UTC", integer_rows(1, "x"));
  EXPECT_FALSE(lookup_select_result(over, 5, {}, "UTC").has_value());
  cache_select_result(over, 6, {}, "UTC", integer_rows(1, "x"));
  EXPECT_TRUE(lookup_select_result(over, 6, {}, "UTC").has_value());

  SelectResultCache rows;
  cache_select_result(rows, 1, {}, "UTC", integer_rows(2341, "a"));
  EXPECT_FALSE(lookup_select_result(rows, 1, {}, "UTC").has_value());
}

TEST(SelectResultCache, ValueCharges) {
  struct Case {
    Value v;
    std::uint64_t cost;
  };
  const float floats[] = {1, 2, 3};
  const Case cases[] = {
      {Value::text(std::string(24, 'x')), 0},
      {Value::text(std::string(25, 'x')), 25},
      {Value::blob(std::string(3, 'x')), 3},
      {Value::integer(7), 0},
      {Value::vector(floats), 12},
      {Value::array(std::vector<Value>{Value::integer(1), Value::text(std::string(30, 'y'))}), 64 + 30},
  };
  for (const Case& c : cases) {
    std::uint64_t budget = 1000;
    EXPECT_TRUE(charge_value_bytes(c.v, budget));
    EXPECT_EQ(1000 - budget, c.cost) << sql::debug_string(c.v);
    std::uint64_t tight = c.cost == 0 ? 0 : c.cost - 1;
    EXPECT_EQ(charge_value_bytes(c.v, tight), c.cost == 0);
  }
}

TEST(SelectResultCache, KeysCompareIdenticalValues) {
  SelectResultCache cache;
  const std::vector<Value> one_int{Value::integer(1)};
  const std::vector<Value> one_real{Value::real(1.0)};
  const std::vector<Value> zero{Value::real(0.0)};
  const std::vector<Value> neg_zero{Value::real(-0.0)};
  cache_select_result(cache, 3, one_int, "UTC", integer_rows(1, "a"));
  EXPECT_TRUE(lookup_select_result(cache, 3, one_int, "UTC").has_value());
  EXPECT_FALSE(lookup_select_result(cache, 3, one_real, "UTC").has_value());
  EXPECT_FALSE(lookup_select_result(cache, 4, one_int, "UTC").has_value());
  EXPECT_FALSE(lookup_select_result(cache, 3, one_int, "Europe/Paris").has_value());
  EXPECT_FALSE(lookup_select_result(cache, 3, {}, "UTC").has_value());
  cache_select_result(cache, 3, zero, "UTC", integer_rows(1, "a"));
  EXPECT_FALSE(lookup_select_result(cache, 3, neg_zero, "UTC").has_value());
}

TEST(SelectResultCache, EveryComputedResultReplacesTheEntry) {
  // A run as the compiled plan does it: look up, else compute and offer.
  SelectResultCache cache;
  const auto run = [&](std::int64_t p) {
    const std::vector<Value> params{Value::integer(p)};
    if (lookup_select_result(cache, 1, params, "UTC")) return true;
    cache_select_result(cache, 1, params, "UTC", integer_rows(1, "a"));
    return false;
  };
  // However long a statement has missed, the result it just computed is the
  // one the next run with the same parameter finds.
  for (std::int64_t p = 0; p < 200; ++p) {
    EXPECT_FALSE(run(p));
    EXPECT_TRUE(run(p));
  }
  for (std::int64_t p = 1000; p < 1100; ++p) EXPECT_FALSE(run(p));
  EXPECT_TRUE(run(1099));
  EXPECT_FALSE(run(1098));
}

TEST_F(CompiledSelect, BypassedRunsLeaveTheResultCacheAlone) {
  run("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')");
  const std::string sql = "SELECT b FROM t WHERE a > $1";
  const auto bs = [&](std::int64_t above, ResultCacheUse use) {
    const Value params[] = {Value::integer(above)};
    auto r = connection::query_bounded(*conn_, sql, params, exec::PlanOptions{.cache_use = use});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::string out;
    if (r.ok())
      for (const auto& row : r->rows) out += sql::debug_string(row[0]) + ";";
    return out;
  };
  const auto kept_params = [&]() -> std::string {
    const connection::CachedStatement* entry = conn_->statement_cache.find(sql);
    const auto* plan = entry ? dynamic_cast<const SelectPlan*>(entry->plan.get()) : nullptr;
    if (!plan || !plan->result_cache_on) return "no plan";
    std::shared_lock lock(plan->result_cache.lock);
    if (!plan->result_cache.entry) return "none";
    return sql::debug_string(plan->result_cache.entry->params.at(0));
  };
  // Bypassed runs from the first on: answers, and nothing kept.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bs(15 + i, ResultCacheUse::Bypassed), "Text(\"y\");Text(\"z\");") << i;
  EXPECT_EQ(kept_params(), "none");
  // Kept runs fill the entry; bypassed ones with other or equal parameters
  // neither replace it nor read it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bs(25, ResultCacheUse::Kept), "Text(\"z\");") << i;
  EXPECT_EQ(kept_params(), "Integer(25)");
  EXPECT_EQ(bs(5, ResultCacheUse::Bypassed), "Text(\"x\");Text(\"y\");Text(\"z\");");
  EXPECT_EQ(bs(25, ResultCacheUse::Bypassed), "Text(\"z\");");
  EXPECT_EQ(kept_params(), "Integer(25)");
  // After a commit a bypassed run sees the new row; the old entry stays
  // until a kept run replaces it.
  run("INSERT INTO t VALUES (4, 40, 'w')");
  EXPECT_EQ(bs(25, ResultCacheUse::Bypassed), "Text(\"z\");Text(\"w\");");
  EXPECT_EQ(kept_params(), "Integer(25)");
  EXPECT_EQ(bs(35, ResultCacheUse::Kept), "Text(\"w\");");
  EXPECT_EQ(kept_params(), "Integer(35)");
}

TEST_F(CompiledSelect, CompoundInputsAreReadOncePerCommit) {
  run("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y')");
  run("INSERT INTO u VALUES (1, 20, 'X'), (2, 30, 'x')");
  const std::string sql = "SELECT b FROM t UNION SELECT c FROM u";
  const auto rows = [&] { return run(sql).rows()->rows; };
  const auto text = [](const std::vector<std::vector<Value>>& rs) {
    std::string out;
    for (const auto& r : rs) out += sql::debug_string(r[0]) + ";";
    return out;
  };
  // NOCASE comes from the right operand only: the left's BINARY decides.
  EXPECT_EQ(text(rows()), "Text(\"x\");Text(\"y\");Text(\"X\");");
  EXPECT_EQ(rows().size(), 3u);
  const connection::CachedStatement* entry = conn_->statement_cache.find(sql);
  ASSERT_NE(entry, nullptr);
  const auto* plan = dynamic_cast<const SelectPlan*>(entry->plan.get());
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->compound.has_value());
  const CompoundInputs* first = plan->compound_inputs.inputs.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(plan->compound_inputs.inputs.get(), first);
  run("INSERT INTO u VALUES (3, 40, 'z')");
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_NE(plan->compound_inputs.inputs.get(), first);
}

TEST_F(CompiledSelect, TrivialScanKeepsTheLeafListPerCommit) {
  // More rows than the result cache keeps, over several leaves.
  run("INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3000) "
      "SELECT n, n % 7, 'row ' || n FROM c");
  const std::string sql = "SELECT id, b FROM t";
  // The first run compiles the plan and runs it; the leaf list is kept from then on.
  EXPECT_EQ(run(sql).rows()->rows.size(), 3000u);
  EXPECT_EQ(run(sql).rows()->rows.size(), 3000u);
  const connection::CachedStatement* entry = conn_->statement_cache.find(sql);
  ASSERT_NE(entry, nullptr);
  const auto* plan = dynamic_cast<const SelectPlan*>(entry->plan.get());
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->scan && plan->scan->trivial);
  ASSERT_TRUE(plan->trivial_pages.generation.has_value());
  const std::uint64_t first = *plan->trivial_pages.generation;
  EXPECT_GT(plan->trivial_pages.leaves.size(), 1u);
  const connection::ExecutionResult again = run(sql);
  ASSERT_EQ(again.rows()->rows.size(), 3000u);
  EXPECT_EQ(again.rows()->rows[2999][1].as_text(), "row 3000");
  EXPECT_EQ(*plan->trivial_pages.generation, first);
  run("DELETE FROM t WHERE id > 10");
  EXPECT_EQ(run(sql).rows()->rows.size(), 10u);
  EXPECT_NE(*plan->trivial_pages.generation, first);
}

TEST_F(CompiledSelect, ScanPlanKeysFromParameters) {
  run("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y')");
  const std::string sql = "SELECT b FROM t WHERE id = $1";
  struct Case {
    Value param;
    std::size_t rows;
  };
  const Case cases[] = {{Value::integer(2), 1}, {Value::real(2.0), 1}, {Value::real(2.5), 0},
                        {Value::integer(9), 0}, {Value::integer(1), 1}};
  for (const Case& c : cases) {
    connection::ExecutionResult r = run(sql, {c.param});
    ASSERT_NE(r.rows(), nullptr);
    EXPECT_EQ(r.rows()->columns, std::vector<std::string>{"b"});
    EXPECT_EQ(r.rows()->rows.size(), c.rows) << sql::debug_string(c.param);
  }
  // A key term past the installed parameters.
  auto missing = conn_->execute("SELECT b FROM t WHERE id = $1", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "parameter count mismatch: expected 1, got 0");
}

// The scan part's key lookup is the primary-key search EXPLAIN names for
// the block: a run looks one key up exactly when the planner's path for the
// WHERE clause under the run's parameters is that key's lookup.
TEST_F(CompiledSelect, ScanPlanKeyLookupIsThePlannersKeyPath) {
  struct Case {
    const char* where;
    std::vector<Value> params;
  };
  const Case cases[] = {
      {"id = $1", {Value::integer(3)}},
      {"id = $1", {Value::real(3.0)}},
      {"id = $1", {Value::real(3.5)}},
      {"id = $1", {Value::text("3")}},
      {"a = 5 AND id = 3", {}},
      {"b = 'x' AND id = 3", {}},
      {"a IN (1, 2) AND id = 3", {}},
      {"id = 3 AND (a = 1 OR a = 2)", {}},
      {"3 = id AND a > 0", {}},
      {"a > 1 AND id = $1 AND b IS NOT NULL", {Value::integer(4)}},
      {"id = 3.5 AND a = 1", {}},
      {"id = NULL AND a > 0", {}},
      {"id > 3 AND a = 1", {}},
      {"id = 3 OR a = 1", {}},
      // Pinned twice: the planner's key is the last equality's.
      {"id = 3 AND id = 4", {}},
      {"id = 4 AND a = 1 AND id = $1", {Value::integer(3)}},
  };
  const sql::TableSchema* table = catalog::find_table(conn_->catalog, "t");
  ASSERT_NE(table, nullptr);
  for (const Case& c : cases) {
    const std::string text = std::string("SELECT b FROM t WHERE ") + c.where;
    SCOPED_TRACE(text);
    const auto p = compile(text);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->scan.has_value());
    std::optional<sql::ByteBuffer> looked_up;
    if (p->scan->key_terms) {
      auto key = build_key_from_terms(*p->scan->key_terms, p->scan->table, c.params);
      ASSERT_TRUE(key.ok());
      looked_up = std::move(*key);
    }
    const sql::SelectQuery q = query(text);
    const sql::SelectStmt& block = *q.body.as<sql::SelectStmt>();
    const plan::AccessPath path = plan::plan_access_path(*table, &**block.where_clause, false, c.params);
    const auto* by_key = std::get_if<plan::PrimaryKeyLookup>(&path);
    ASSERT_EQ(looked_up.has_value(), by_key != nullptr);
    if (!by_key) continue;
    std::vector<KeyTerm> planner_key;
    for (const Value& v : by_key->key_values) planner_key.push_back(KeyTerm::literal(v));
    auto want = build_key_from_terms(planner_key, *table, {});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(*looked_up, *want);
  }
}

}  // namespace
}  // namespace viduvurar::exec

namespace viduvurar::exec {
namespace {

// Two connections over one database: the cached plans of one never show
// the other's uncommitted rows, and see its commits at the next run.
TEST_F(CompiledSelect, AnotherConnectionsWritesAndTransactions) {
  std::unique_ptr<connection::Connection> other = connection::testing::open(db_);
  run("INSERT INTO t VALUES (1, 10, 'x')");
  const auto in_other = [&](const std::string& sql) {
    auto r = other->execute(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  };
  struct Query {
    std::string sql;
    std::vector<Value> params;
  };
  const Query queries[] = {{"SELECT b FROM t WHERE id = $1", {Value::integer(2)}},
                           {"SELECT b FROM t WHERE a > $1", {Value::integer(15)}},
                           {"SELECT a FROM t UNION ALL SELECT tid FROM u", {}},
                           {"SELECT t.b FROM t JOIN u ON t.id = u.tid WHERE t.id = $1", {Value::integer(2)}},
                           {"SELECT COUNT(*) FROM t WHERE a > $1", {Value::integer(15)}}};
  const auto counts = [&] {
    std::vector<std::size_t> out;
    for (const Query& q : queries) {
      const connection::ExecutionResult r = run(q.sql, q.params);
      out.push_back(r.rows() ? r.rows()->rows.size() : 999);
    }
    return out;
  };
  const std::vector<std::size_t> before = counts();
  EXPECT_EQ(counts(), before);  // the second run answers from the caches

  in_other("BEGIN");
  in_other("INSERT INTO t VALUES (2, 20, 'y')");
  in_other("INSERT INTO u VALUES (1, 2, 'z')");
  EXPECT_EQ(counts(), before);
  in_other("COMMIT");
  const std::vector<std::size_t> after = counts();
  EXPECT_EQ(after, (std::vector<std::size_t>{1, 1, 3, 1, 1}));
  const connection::ExecutionResult count = run("SELECT COUNT(*) FROM t WHERE a > $1", {Value::integer(15)});
  ASSERT_NE(count.rows(), nullptr);
  EXPECT_EQ(count.rows()->rows[0][0].as_int(), 1);

  // Inside this connection's own transaction the SELECT takes the general
  // path and sees the uncommitted row; after ROLLBACK the caches answer again.
  run("BEGIN");
  run("INSERT INTO t VALUES (3, 30, 'w')");
  EXPECT_EQ(run("SELECT b FROM t WHERE a > $1", {Value::integer(15)}).rows()->rows.size(), 2u);
  run("ROLLBACK");
  EXPECT_EQ(counts(), after);
}

}  // namespace
}  // namespace viduvurar::exec
