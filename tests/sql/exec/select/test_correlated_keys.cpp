// Decorrelation internals: the key index over subquery rows and its probes,
// the correlation analysis of a subquery against its outer source, and the
// decorrelated IN/EXISTS filters over hand-built rows with a runner that
// answers from a small in-memory table and counts its runs.
#include <gtest/gtest.h>

#include "../select_test_util.hpp"
#include "common/cancel_token.hpp"
#include "sql/exec/select/correlated_conjuncts.hpp"
#include "sql/exec/select/correlated_filter.hpp"
#include "sql/tree/walk.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/exec/select/correlation_analysis.hpp"

namespace viduvurar::exec {
namespace {

using test::column;
using test::I;
using test::N;
using test::select_of;
using test::T;

TEST(CorrelatedKeys, ProbesMatchUnderTheKeyCollationAndNeverOnNull) {
  const std::vector<plan::Row> rows{{I(1), T("a")}, {I(1), T("A")}, {N(), T("a")}, {Value::real(2.0), T("b")}};
  struct Case {
    sql::Collation text;
    std::vector<Value> key;
    std::vector<std::uint32_t> matches;
  };
  const Case cases[] = {
      {sql::Collation::Binary, {I(1), T("a")}, {0}},
      {sql::Collation::NoCase, {I(1), T("a")}, {0, 1}},
      {sql::Collation::NoCase, {I(1), T("B")}, {}},
      // INTEGER 2 meets REAL 2.0 as "=" does.
      {sql::Collation::NoCase, {I(2), T("B")}, {3}},
      // A NULL key element matches nothing, not even a NULL row value.
      {sql::Collation::Binary, {N(), T("a")}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<KeyColumn> columns{{0, sql::Collation::Binary}, {1, c.text}};
    auto index = build_key_index(rows, columns, nullptr, nullptr);
    ASSERT_TRUE(index.ok());
    auto found = find_matching_rows(*index, rows, c.key, nullptr);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, c.matches) << test::render_value(c.key[0]) << " " << test::render_value(c.key[1]);
    auto any = key_index_contains(*index, rows, c.key, nullptr);
    ASSERT_TRUE(any.ok());
    EXPECT_EQ(*any, !c.matches.empty());
  }
  // A subset indexes only its rows.
  const std::vector<std::uint32_t> subset{1};
  const std::vector<KeyColumn> first{{0, sql::Collation::Binary}};
  auto index = build_key_index(rows, first, &subset, nullptr);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(*find_matching_rows(*index, rows, std::vector<Value>{I(1)}, nullptr), std::vector<std::uint32_t>{1});
}

// The subquery block of `sql`, translated inside an outer query over o.
sql::SelectStmt subquery_of(const std::string& sql) {
  const sql::SelectStmt outer = select_of("SELECT 1 FROM o WHERE EXISTS (" + sql + ")");
  if (!outer.where_clause) return {};
  const auto* ex = (*outer.where_clause)->as<sql::ex::Exists>();
  return ex ? *ex->subquery : sql::SelectStmt{};
}

TEST(CorrelationAnalysis, PairsCollationsAndTheSplit) {
  const std::vector<sql::ColumnDef> outer_cols{column("id"), column("k"), column("s", sql::Collation::NoCase),
                                               column("x")};
  const std::vector<sql::ColumnDef> inner_cols{column("id"), column("k"), column("s"), column("c")};
  const NamedColumns outer{"o", outer_cols};
  struct Case {
    const char* sql;
    std::vector<std::string> pairs;  // "inner=outer/collation"
    std::size_t local, correlated;
  };
  const Case cases[] = {
      {"SELECT 1 FROM t WHERE t.k = o.k AND c > 1", {"1=1/0"}, 1, 0},
      // The column left of "=" gives the collation.
      {"SELECT 1 FROM t WHERE o.s = t.s", {"2=2/1"}, 0, 0},
      {"SELECT 1 FROM t WHERE t.s = O.S", {"2=2/0"}, 0, 0},
      // A bare name both have is inner; one only the outer source has is outer.
      {"SELECT 1 FROM t WHERE k = x", {"1=3/0"}, 0, 0},
      {"SELECT 1 FROM t WHERE k = id", {}, 1, 0},
      // An expression of an outer column is no pair, but correlated.
      {"SELECT 1 FROM t WHERE t.k = o.k + 1 AND t.c > o.x", {}, 0, 2},
      // The subquery's alias hides the outer name.
      {"SELECT 1 FROM t AS o WHERE o.k = 1", {}, 1, 0},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt s = subquery_of(c.sql);
    const NamedColumns inner{inner_qualifier(s), inner_cols};
    const CorrelationSplit split = split_correlation(s, outer, inner);
    std::vector<std::string> pairs;
    for (const CorrelationPair& p : split.pairs)
      pairs.push_back(std::to_string(p.inner) + "=" + std::to_string(p.outer) + "/" +
                      std::to_string(static_cast<int>(p.collation)));
    EXPECT_EQ(pairs, c.pairs) << c.sql;
    EXPECT_EQ(split.local.size(), c.local) << c.sql;
    EXPECT_EQ(split.correlated.size(), c.correlated) << c.sql;
  }
  const std::pair<const char*, bool> simple[] = {
      {"SELECT DISTINCT c FROM t WHERE t.k = o.k", true},
      {"SELECT c FROM t WHERE t.k = o.k LIMIT 1", false},
      {"SELECT c FROM t WHERE t.k = o.k ORDER BY c", false},
      {"SELECT c FROM t WHERE t.k = o.k GROUP BY c", false},
      {"SELECT c FROM t JOIN u ON u.id = t.id WHERE t.k = o.k", false},
      {"SELECT c FROM t WHERE t.k = o.k AND random() > 0.5", false},
      {"SELECT c FROM t WHERE t.k IN (SELECT k FROM u)", false},
  };
  for (const auto& [sql, expected] : simple) EXPECT_EQ(is_simple_subquery(subquery_of(sql)), expected) << sql;
}

// Answers blocks over t (plain column or * items, no WHERE) from rows.
class TableRunner final : public SubqueryRunner {
 public:
  TableRunner(const catalog::Catalog& catalog, std::vector<sql::ColumnDef> columns, std::vector<plan::Row> rows)
      : catalog_(catalog), columns_(std::move(columns)), rows_(std::move(rows)) {}
  int runs = 0;
  CancelToken* trip = nullptr;

  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override {
    ++runs;
    if (trip) trip->cancel();
    if (block.where_clause) return Err{sql::SqlError::unsupported("test runner: WHERE")};
    std::vector<std::uint32_t> picks;
    for (const sql::SelectItem& item : block.columns) {
      if (item.kind == sql::SelectItem::Kind::AllColumns) {
        for (std::uint32_t i = 0; i < columns_.size(); ++i) picks.push_back(i);
        continue;
      }
      const auto* c = (*item.expr)->as<sql::ex::Column>();
      if (!c) return Err{sql::SqlError::unsupported("test runner: item")};
      for (std::uint32_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].name == c->name) picks.push_back(i);
    }
    SourceLayout out;
    for (std::uint32_t p : picks) out.columns.push_back(columns_[p]);
    for (const plan::Row& r : rows_) {
      plan::Row row;
      for (std::uint32_t p : picks) row.push_back(r[p]);
      out.rows.push_back(std::move(row));
    }
    return std::optional<SourceLayout>(std::move(out));
  }
  const catalog::Catalog* catalog() const noexcept override { return &catalog_; }

 private:
  const catalog::Catalog& catalog_;
  std::vector<sql::ColumnDef> columns_;
  std::vector<plan::Row> rows_;
};

struct Fixture {
  catalog::Catalog catalog;
  SharedNameMap named;
  std::vector<sql::ColumnDef> outer_cols{column("id"), column("k"), column("x")};
  std::vector<sql::ColumnDef> inner_cols{column("k"), column("c")};
  Fixture() {
    sql::TableSchema t;
    t.name = "t";
    t.columns = inner_cols;
    catalog.tables["t"] = t;
  }
  // Ids of the rows left after deciding `where`; "ERROR: ..." on failure.
  std::string ids(const char* where, std::vector<plan::Row> rows, TableRunner& runner, const CancelToken* cancel,
                  std::string* rest = nullptr) {
    const sql::SelectStmt s = select_of(std::string("SELECT id FROM o WHERE ") + where);
    const DecorrelationContext ctx{catalog, named, runner, cancel};
    auto r = eval_correlated_subquery(ctx, **s.where_clause, NamedColumns{"o", outer_cols}, rows);
    if (!r.ok()) return "ERROR: " + r.error().message();
    if (rest) *rest = *r ? "rest" : "";
    std::string out;
    for (const plan::Row& row : rows) out += (out.empty() ? "" : " ") + test::render_value(row[0]);
    return out;
  }
};

TEST(Decorrelation, InAndExistsRunOnceAndFollowTheNullRules) {
  Fixture f;
  // t: k 1 -> c 1.0 and NULL; k 2 -> c 5; k 3 -> nothing; a NULL key row.
  const std::vector<plan::Row> inner{{I(1), Value::real(1.0)}, {I(1), N()}, {I(2), I(5)}, {N(), I(9)}};
  const std::vector<plan::Row> outer{{I(1), I(1), I(1)}, {I(2), I(1), I(7)}, {I(3), I(2), I(5)},
                                     {I(4), I(2), N()},  {I(5), I(3), N()},  {I(6), N(), I(9)}};
  struct Case {
    const char* where;
    const char* ids;
  };
  const Case cases[] = {
      // INTEGER 1 is among the values REAL 1.0.
      {"x IN (SELECT c FROM t WHERE t.k = o.k)", "1 3"},
      // k 1 holds a NULL: 7 is not rejected by NOT IN's "unknown" only when
      // no NULL is among the values; a NULL operand with rows fails both;
      // no rows (k 3, NULL k) passes NOT IN whatever the operand.
      {"x NOT IN (SELECT c FROM t WHERE t.k = o.k)", "5 6"},
      {"EXISTS (SELECT 1 FROM t WHERE t.k = o.k)", "1 2 3 4"},
      {"NOT EXISTS (SELECT 1 FROM t WHERE t.k = o.k)", "5 6"},
      {"EXISTS (SELECT 1 FROM t WHERE t.k = o.k AND t.c > o.x)", ""},
      {"EXISTS (SELECT 1 FROM t WHERE t.k = o.k AND t.c >= o.x)", "1 3"},
  };
  for (const Case& c : cases) {
    TableRunner runner(f.catalog, f.inner_cols, inner);
    std::string rest;
    EXPECT_EQ(f.ids(c.where, outer, runner, nullptr, &rest), c.ids) << c.where;
    EXPECT_EQ(runner.runs, 1) << c.where;
    EXPECT_EQ(rest, "") << c.where;
  }
  // A shape no strategy takes stays for the row-by-row filter, unrun.
  TableRunner runner(f.catalog, f.inner_cols, inner);
  std::string rest;
  EXPECT_EQ(f.ids("EXISTS (SELECT 1 FROM t WHERE t.k = o.k LIMIT 1) AND x > 0", outer, runner, nullptr, &rest),
            "1 2 3 4 5 6");
  EXPECT_EQ(rest, "rest");
  EXPECT_EQ(runner.runs, 0);
}

TEST(Decorrelation, ATrippedTokenStopsTheFilter) {
  Fixture f;
  std::vector<plan::Row> outer;
  for (std::int64_t i = 0; i < 100000; ++i) outer.push_back({I(i), I(i % 7), I(i)});
  CancelToken token;
  TableRunner runner(f.catalog, f.inner_cols, {{I(1), I(1)}});
  runner.trip = &token;
  EXPECT_EQ(f.ids("EXISTS (SELECT 1 FROM t WHERE t.k = o.k)", outer, runner, &token),
            "ERROR: storage error: the operation was cancelled");
}

TEST(CorrelatedBinding, BareNamesBindOnlyWhenNoInnerSourceHasThem) {
  catalog::Catalog catalog;
  sql::TableSchema t;
  t.name = "t";
  t.columns = {column("k"), column("c")};
  catalog.tables["t"] = t;
  sql::TableSchema cats;
  cats.name = "cats";
  cats.columns = {column("id")};
  catalog.tables["cats"] = cats;
  const SharedNameMap named;
  const std::vector<sql::ColumnDef> cols{column("id"), column("k"), column("x", sql::Collation::NoCase)};
  OuterLayout outer;
  outer.columns = cols;
  outer.qualifiers = {"o"};
  outer.catalog = &catalog;
  outer.named = &named;
  const std::vector<Value> row{I(1), I(2), T("v")};
  struct Case {
    const char* where;
    std::vector<std::string> bound;
  };
  const Case cases[] = {
      // k is t's own; x only the outer row's.
      {"EXISTS (SELECT 1 FROM t WHERE t.k = k AND c = x)", {"'v'"}},
      // A derived table's output name is inner.
      {"EXISTS (SELECT 1 FROM (SELECT c AS x FROM t) AS d WHERE x = 1)", {}},
      // A table function's columns are known before it runs: value is its
      // own, x the outer row's, also inside its argument.
      {"EXISTS (SELECT 1 FROM json_each('[1]') WHERE value = 1)", {}},
      {"EXISTS (SELECT 1 FROM json_each('[1]') WHERE x = 1)", {"'v'"}},
      {"EXISTS (SELECT 1 FROM json_each(k) WHERE key = 'a')", {"2"}},
      // A source of unknown columns (a call of no known function) keeps bare
      // names inner.
      {"EXISTS (SELECT 1 FROM json_tree('[1]') WHERE x = 1)", {}},
      // Nested: the innermost block reads the outer row by bare name.
      {"EXISTS (SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM t AS u WHERE u.c = id))", {"1"}},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt s = select_of(std::string("SELECT 1 FROM o WHERE ") + c.where);
    auto bound = bind_outer_references(**s.where_clause, outer, row);
    ASSERT_TRUE(bound.ok()) << c.where << ": " << bound.error().message();
    std::vector<std::string> values;
    sql::walk_expr(*bound, [&](const sql::Expr& x) {
      if (const auto* b = x.as<sql::ex::BoundColumn>()) values.push_back(test::render_value(b->value));
    });
    EXPECT_EQ(values, c.bound) << c.where;
  }
  // Two joined sources with the name: ambiguous.
  const std::vector<sql::ColumnDef> joined{column("o.k"), column("t.k")};
  OuterLayout two;
  two.columns = joined;
  two.catalog = &catalog;
  two.named = &named;
  const sql::SelectStmt s = select_of("SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM cats WHERE cats.id = k)");
  auto err = bind_outer_references(**s.where_clause, two, std::vector<Value>{I(1), I(1)});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "column 'k' is ambiguous");
}

}  // namespace
}  // namespace viduvurar::exec
