// Scan projection forms and the decode plans of single-table queries.
#include <gtest/gtest.h>

#include "sql/plan/plan_fixture.hpp"
#include "sql/plan/scan_projection.hpp"

namespace viduvurar::plan::testing {
namespace {

// The body is returned by value, so it stays usable after the parsed statement, a local of this
// helper, is gone.
sql::SelectStmt projection_select_of(std::string_view text) {
  auto s = sql::parse_single_statement(text, false);
  EXPECT_TRUE(s.ok()) << text;
  return *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
}

class ScanProjections : public PlanTest {};

TEST_F(ScanProjections, FormsAndTheColumnsTheyDecode) {
  // Expected numbers below are positions in this table: id 0, price 1, qty 2, s 3, total 4.
  const sql::TableSchema t = table(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, price INTEGER, qty INTEGER, s TEXT,"
      " total INTEGER GENERATED ALWAYS AS (price * qty) VIRTUAL)",
      "t");
  auto p = plan_scan_projection(projection_select_of("SELECT * FROM t").columns, t);
  ASSERT_TRUE(p && std::holds_alternative<IdentityProjection>(*p));
  EXPECT_TRUE(std::get<IdentityProjection>(*p).decode.has_value()) << "VIRTUAL columns need the plan";

  // Positions follow the select list, so total gives 4 and then id gives 0. The qualifier T
  // matches table t despite its case.
  p = plan_scan_projection(projection_select_of("SELECT total, T.id FROM t").columns, t);
  ASSERT_TRUE(p && std::holds_alternative<ColumnsProjection>(*p));
  const auto& cols = std::get<ColumnsProjection>(*p);
  EXPECT_EQ(cols.positions, (std::vector<std::uint16_t>{4, 0}));
  EXPECT_TRUE(cols.distinct);
  ASSERT_TRUE(cols.decode);
  // Decoding total needs its inputs as well, so position 4 pulls in price 1 and qty 2. With id at
  // 0 the ascending list is 0, 1, 2, 4.
  EXPECT_EQ(cols.decode->needed, (std::vector<std::uint16_t>{0, 1, 2, 4}));

  p = plan_scan_projection(projection_select_of("SELECT s, s FROM t").columns, t);
  ASSERT_TRUE(p && std::holds_alternative<ColumnsProjection>(*p));
  // Naming s twice repeats position 3, which clears the flag.
  EXPECT_FALSE(std::get<ColumnsProjection>(*p).distinct);

  p = plan_scan_projection(projection_select_of("SELECT qty + 1, CASE WHEN s IS NULL THEN 0 ELSE 1 END FROM t").columns, t);
  ASSERT_TRUE(p && std::holds_alternative<ComputedProjection>(*p));
  // The sum reads qty at 2, and s at 3 is needed although only the CASE condition mentions it.
  EXPECT_EQ(std::get<ComputedProjection>(*p).decode->needed, (std::vector<std::uint16_t>{2, 3}));

  // A function call, a CAST, a parameter and a star mixed with an expression get no projection
  // plan.
  for (std::string_view q : {"SELECT LOWER(s) FROM t", "SELECT CAST(qty AS TEXT) FROM t", "SELECT $1 FROM t",
                             "SELECT *, qty + 1 FROM t"})
    EXPECT_FALSE(plan_scan_projection(projection_select_of(q).columns, t)) << q;

  EXPECT_EQ(select_output_names(projection_select_of("SELECT qty + 1, s AS x, * FROM t").columns, t.columns),
            (std::vector<std::string>{"qty + 1", "x", "id", "price", "qty", "s", "total"}));
}

TEST_F(ScanProjections, QueryDecodingSplitsTheFiltersColumnsFromTheRest) {
  const sql::TableSchema plain = table("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER)", "p");
  auto none = plan_query_decoding(plain, projection_select_of("SELECT a FROM p WHERE a > 1"), nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "no DEFAULT and no VIRTUAL column";

  const sql::TableSchema t =
      table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER DEFAULT 7, c TEXT)", "t");
  auto plans = plan_query_decoding(t, projection_select_of("SELECT a, c FROM t WHERE b = 7 ORDER BY id"), nullptr);
  ASSERT_TRUE(plans.ok() && plans->has_value());
  // needed joins every clause: a at 1 and c at 3 from the select list, b at 2 from WHERE, id at 0
  // from ORDER BY. filter keeps b alone, and rest is needed without the filter's columns.
  EXPECT_EQ((*plans)->needed->needed, (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ((*plans)->filter->needed, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ((*plans)->rest->needed, (std::vector<std::uint16_t>{0, 1, 3}));

  // The token trips before the call, so planning has to report the cancellation instead of
  // returning columns.
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  auto cancelled = plan_needed_columns(t, projection_select_of("SELECT a FROM t"), token.get());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace viduvurar::plan::testing
