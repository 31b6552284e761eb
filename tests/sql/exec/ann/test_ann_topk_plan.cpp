// Which blocks are answered through an ANN index, and the attribute filters
// and residual their WHERE clauses give.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "sql/catalog/lookup.hpp"
#include "sql/connection/bounded_query.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/ann_row_sink.hpp"
#include "sql/exec/select/ann_plan.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {
namespace {

using connection::testing::ConnectionTest;

class AnnPlanning : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    run("CREATE TABLE docs (id INTEGER PRIMARY KEY, cat TEXT, n INTEGER, price REAL, emb VECTOR(4))");
    run("CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = 'l2', filters = 'cat, n')");
  }

  // Plans `sql` over `table` with the statement parameters `params`.
  Result<std::optional<AnnTopkPlan>, sql::SqlError> plan(const std::string& sql, std::vector<sql::Value> params = {},
                                                         const char* table = "docs") {
    auto s = sql::parse_single_statement(sql, false);
    EXPECT_TRUE(s.ok()) << sql;
    parsed_ = std::move(s).value();
    return plan_ann_topk(*parsed_->as<sql::SelectQuery>()->body.as<sql::SelectStmt>(),
                         *catalog::find_table(conn_->catalog, table), params, nullptr);
  }
  std::optional<AnnTopkPlan> planned(const std::string& sql, std::vector<sql::Value> params = {},
                                     const char* table = "docs") {
    auto p = plan(sql, std::move(params), table);
    EXPECT_TRUE(p.ok()) << sql << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? std::move(p).value() : std::nullopt;
  }
  static std::string key_of(const sql::Value& v, sql::Collation c = sql::Collation::Binary) {
    sql::ByteBuffer b;
    sql::encode_key_value_collated(v, c, b);
    return std::string(b.begin(), b.end());
  }
  static sql::Value q4() { return sql::Value::vector(std::vector<float>{1, 2, 3, 4}); }

  std::optional<sql::Statement> parsed_;
};

TEST_F(AnnPlanning, WhichBlocksTakeTheIndex) {
  const std::string order = " ORDER BY emb <-> $1 LIMIT 5";
  const auto p = planned("SELECT id FROM docs" + order + " OFFSET 2", {q4()});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->query, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(p->filter_columns, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(p->vector_column, 4u);
  EXPECT_EQ(p->dimension, 4);
  EXPECT_EQ(p->limit, 5u);
  EXPECT_EQ(p->offset, 2u);
  EXPECT_EQ(p->metric, vector::DistanceMetric::L2);
  EXPECT_FALSE(p->residual);
  EXPECT_TRUE(p->attribute_filters.empty());

  for (const std::string sql : {
           "SELECT id FROM docs ORDER BY emb <=> $1 LIMIT 5",  // no cosine index
           "SELECT id FROM docs ORDER BY emb <-> $1 DESC LIMIT 5",
           "SELECT id FROM docs GROUP BY id ORDER BY emb <-> $1 LIMIT 5",
           "SELECT DISTINCT id FROM docs ORDER BY emb <-> $1 LIMIT 5",
           "SELECT docs.id FROM docs JOIN docs d2 ON d2.id = docs.id ORDER BY emb <-> $1 LIMIT 5",
           "SELECT max(id) FROM docs ORDER BY emb <-> $1 LIMIT 5",
           "SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 0",
           "SELECT id FROM docs ORDER BY emb <-> $1",
           "SELECT id FROM docs ORDER BY emb <-> emb LIMIT 5",  // needs a row
           "SELECT id FROM docs ORDER BY emb <-> 'x' LIMIT 5",  // no VECTOR
           "SELECT id FROM docs WHERE price < 10 ORDER BY emb <-> $1 LIMIT 5",  // nothing pushed down
       })
    EXPECT_FALSE(planned(sql, {q4()})) << sql;

  // Keys that are not one INTEGER column.
  run("CREATE TABLE tk (k TEXT PRIMARY KEY, emb VECTOR(4))");
  run("CREATE INDEX tk_ann ON tk USING ann (emb)");
  run("CREATE TABLE ck (a INTEGER, b INTEGER, emb VECTOR(4), PRIMARY KEY (a, b))");
  run("CREATE INDEX ck_ann ON ck USING ann (emb)");
  EXPECT_FALSE(planned("SELECT k FROM tk ORDER BY emb <-> $1 LIMIT 5", {q4()}, "tk"));
  EXPECT_FALSE(planned("SELECT a FROM ck ORDER BY emb <-> $1 LIMIT 5", {q4()}, "ck"));

  // The dimension check comes before the index is looked for.
  auto wrong = plan("SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 5",
                    {sql::Value::vector(std::vector<float>{1, 2, 3})});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "invalid value: ANN query vector dim 3 does not match column dim 4");
  auto cosine = plan("SELECT id FROM docs ORDER BY emb <=> $1 LIMIT 5", {sql::Value::vector(std::vector<float>{1})});
  ASSERT_FALSE(cosine.ok());
  EXPECT_EQ(cosine.error().message(), "invalid value: ANN query vector dim 1 does not match column dim 4");
  auto limit = plan("SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 'x'", {q4()});
  ASSERT_FALSE(limit.ok());
  EXPECT_EQ(limit.error().message(), "type mismatch: expected INTEGER, got TEXT");
}

TEST_F(AnnPlanning, WhereBecomesFiltersAndResidual) {
  const std::string order = " ORDER BY emb <-> $1 LIMIT 5";
  const auto both = planned("SELECT id FROM docs WHERE cat = 'a' AND price < 10" + order, {q4()});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->attribute_filters.size(), 1u);
  EXPECT_EQ(both->attribute_filters[0].attribute, 0u);
  EXPECT_EQ(both->attribute_filters[0].allowed_keys, std::set<std::string>{key_of(sql::Value::text("a"))});
  ASSERT_TRUE(both->residual);
  EXPECT_EQ(sql::expr_to_sql(*both->residual), "price < 10");

  struct Case {
    std::string where;
    std::vector<sql::Value> params;
    std::uint64_t attribute;
    std::set<std::string> keys;
    bool residual;
  };
  const auto i = [](std::int64_t v) { return key_of(sql::Value::integer(v)); };
  const Case cases[] = {
      {"cat IN ('a', NULL) AND n = 1", {}, 1, {i(1)}, true},
      {"n = 2.0", {}, 1, {i(2)}, false},
      {"n = 2.5", {}, 1, {}, false},
      {"n IN (2.5, 3)", {}, 1, {i(3)}, false},
      {"docs.n IN (3, 3, 4)", {}, 1, {i(3), i(4)}, false},
      {"cat = $2", {sql::Value::text("b")}, 0, {key_of(sql::Value::text("b"))}, false},
      {"n = 1e300 AND cat = 'c'", {}, 0, {key_of(sql::Value::text("c"))}, true},
  };
  for (const Case& c : cases) {
    std::vector<sql::Value> params{q4()};
    params.insert(params.end(), c.params.begin(), c.params.end());
    const auto p = planned("SELECT id FROM docs WHERE " + c.where + order, params);
    ASSERT_TRUE(p) << c.where;
    ASSERT_EQ(p->attribute_filters.size(), 1u) << c.where;
    EXPECT_EQ(p->attribute_filters[0].attribute, c.attribute) << c.where;
    EXPECT_EQ(p->attribute_filters[0].allowed_keys, c.keys) << c.where;
    EXPECT_EQ(p->residual.has_value(), c.residual) << c.where;
  }
  // Two conjuncts on one attribute stay two filters; the residual keeps its order.
  const auto two = planned("SELECT id FROM docs WHERE n = 1 AND price > 0 AND n IN (1, 2) AND id > 3" + order, {q4()});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->attribute_filters.size(), 2u);
  const auto* folded = two->residual->as<sql::ex::BinaryOp>();
  ASSERT_TRUE(folded && folded->op == sql::BinOp::And);
  EXPECT_EQ(sql::expr_to_sql(*folded->left), "price > 0");
  EXPECT_EQ(sql::expr_to_sql(*folded->right), "id > 3");
}

// The exact mode is a plan option of the run, never of the text: EXPLAIN
// names it on the ANN top-k line only for a run planned with it, the same
// text run from SQL plans the approximate search, and both modes answer the
// same rows (nothing here is past the size a graph is built at).
TEST_F(AnnPlanning, ExactModeIsARunOptionThatExplainShows) {
  for (int i = 0; i < 12; ++i)
    run("INSERT INTO docs VALUES ($1, $2, $3, 1.0, $4)",
        {sql::Value::integer(i), sql::Value::text(i % 2 ? "a" : "b"), sql::Value::integer(i % 3),
         sql::Value::vector(std::vector<float>{static_cast<float>(i), 1, 0, static_cast<float>(12 - i)})});
  const std::string select =
      "SELECT id, emb <-> $1 AS d FROM docs WHERE cat = 'a' AND price > 0 ORDER BY emb <-> $1 LIMIT 3";
  const std::vector<sql::Value> params{sql::Value::vector(std::vector<float>{6, 1, 0, 7})};
  const auto lines = [&](PlanOptions options) {
    auto r = connection::query_bounded(*conn_, "EXPLAIN " + select, params, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& row : r->rows) out.push_back(std::string(row.at(0).as_text()));
    return out;
  };
  const std::vector<std::string> approximate = lines({});
  const std::vector<std::string> exact = lines({.exact_ann = true});
  ASSERT_FALSE(approximate.empty());
  ASSERT_EQ(exact.size(), approximate.size());
  EXPECT_EQ(approximate[0], "ANN TOP-K (approximate index) over SCAN TABLE docs rows=12");
  EXPECT_EQ(exact[0], "ANN TOP-K (exact, every indexed vector) over SCAN TABLE docs rows=12");
  for (std::size_t i = 1; i < exact.size(); ++i) EXPECT_EQ(exact[i], approximate[i]);
  // A later run of the same text without the option is planned as before.
  EXPECT_EQ(lines({}), approximate);

  const auto answer = [&](PlanOptions options) {
    auto r = connection::query_bounded(*conn_, select, params, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::vector<std::pair<std::int64_t, double>> out;
    if (r.ok())
      for (const auto& row : r->rows) out.emplace_back(row.at(0).as_int(), row.at(1).as_real());
    return out;
  };
  // (6, 1, 0, 7) is nearest the odd ids 5, 7 and 3, in that order.
  const auto exact_rows = answer({.exact_ann = true});
  ASSERT_EQ(exact_rows.size(), 3u);
  const double want[][2] = {{5, 1.0}, {7, std::sqrt(5.0)}, {3, std::sqrt(13.0)}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(exact_rows[i].first, static_cast<std::int64_t>(want[i][0]));
    EXPECT_NEAR(exact_rows[i].second, want[i][1], 1e-6);
  }
  EXPECT_EQ(answer({}), exact_rows);
  EXPECT_EQ(answer({.exact_ann = true}), exact_rows);
}

// A row sink takes the top-k's kept rows in the answer's order, each the
// table's columns by position (those the statement reads) and then the
// distance, and the answer then has no rows; a select list without the
// ORDER BY distance is projected as usual. A run with a sink leaves nothing
// behind: the same text run after it answers its rows.
TEST_F(AnnPlanning, RowSinkTakesTheKeptRowsBeforeTheProjection) {
  for (int i = 0; i < 12; ++i)
    run("INSERT INTO docs VALUES ($1, $2, $3, 1.0, $4)",
        {sql::Value::integer(i), sql::Value::text(i % 2 ? "a" : "b"), sql::Value::integer(i % 3),
         sql::Value::vector(std::vector<float>{static_cast<float>(i), 1, 0, static_cast<float>(12 - i)})});
  struct Sink final : AnnRowSink {
    std::vector<std::vector<sql::Value>> rows;
    std::size_t width = 0;
    int calls = 0;
    void take(const sql::TableSchema& table, std::vector<std::vector<sql::Value>> got) override {
      width = table.columns.size();
      rows = std::move(got);
      ++calls;
    }
  };
  const std::vector<sql::Value> params{sql::Value::vector(std::vector<float>{6, 1, 0, 7})};
  const auto answer = [&](const std::string& select, AnnRowSink* sink) {
    auto r = connection::query_bounded(*conn_, select, params, PlanOptions{.ann_rows = sink});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : connection::QueryResult{};
  };
  const std::string with_distance =
      "SELECT id, n, emb <-> $1 AS d FROM docs WHERE cat = 'a' AND price > 0 ORDER BY emb <-> $1 LIMIT 3";
  const connection::QueryResult plain = answer(with_distance, nullptr);
  ASSERT_EQ(plain.rows.size(), 3u);
  Sink sink;
  const connection::QueryResult handed = answer(with_distance, &sink);
  EXPECT_TRUE(handed.rows.empty());
  EXPECT_EQ(handed.columns.size(), plain.columns.size());
  ASSERT_EQ(sink.calls, 1);
  ASSERT_EQ(sink.width, 5u);
  ASSERT_EQ(sink.rows.size(), 3u);
  // (6, 1, 0, 7) is nearest the odd ids 5, 7 and 3, in that order.
  const std::int64_t ids[] = {5, 7, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<sql::Value>& row = sink.rows[i];
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0].as_int(), ids[i]);
    EXPECT_EQ(plain.rows[i][0].as_int(), ids[i]);
    EXPECT_EQ(row[2].as_int(), plain.rows[i][1].as_int());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(row[5].as_real()), std::bit_cast<std::uint64_t>(plain.rows[i][2].as_real()));
  }
  // Without the distance in the select list the sink is not called.
  Sink unused;
  const connection::QueryResult projected =
      answer("SELECT id FROM docs WHERE cat = 'a' ORDER BY emb <-> $1 LIMIT 3", &unused);
  EXPECT_EQ(unused.calls, 0);
  ASSERT_EQ(projected.rows.size(), 3u);
  EXPECT_EQ(projected.rows[0][0].as_int(), 5);
  // The run with the sink left no empty answer to later runs of the text.
  const connection::QueryResult again = answer(with_distance, nullptr);
  ASSERT_EQ(again.rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again.rows[i][0].as_int(), plain.rows[i][0].as_int());
}

}  // namespace
}  // namespace viduvurar::exec
