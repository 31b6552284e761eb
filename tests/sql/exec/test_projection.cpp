// SELECT-list and RETURNING projection over rows of a table made by CREATE TABLE.
#include <gtest/gtest.h>

#include "sql/exec/projection.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

// Checks how rows handed over in memory become output names and values, for SELECT lists and for
// RETURNING. select_list parses a list by wrapping it in a SELECT statement, and the items go to
// project_rows, to prepare_projection followed by project_prepared, or to project_returning. The
// expected rows are written out for project_rows, which then serves as the reference for the
// prepared form. None of the tests reads rows from the table; it supplies only the columns.
std::vector<sql::SelectItem> select_list(std::string_view list) {
  const std::string text = "SELECT " + std::string(list) + " FROM t";
  auto s = sql::parse_single_statement(text, false);
  EXPECT_TRUE(s.ok()) << text;
  return s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>()->columns;
}

class Projections : public plan::testing::PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    t_ = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)", "t");
  }
  std::vector<Row> rows() const {
    return {{Value::integer(1), Value::integer(10), Value::text("x")},
            {Value::integer(2), Value::integer(20), Value::text("y")}};
  }
  // Takes the rows by value, so the caller's own rows stay as they were. On an error it returns an
  // empty projection, which the callers' checks on names and sizes then reject.
  Projection project(std::string_view list, std::vector<Row> in, const CancelToken* cancel = nullptr) {
    auto p = project_rows(t_.columns, select_list(list), in, eval::kNoParameters, cancel);
    EXPECT_TRUE(p.ok()) << list << ": " << p.error().message();
    return p.ok() ? std::move(*p) : Projection{};
  }
  sql::TableSchema t_;
};

TEST_F(Projections, StrategiesGiveTheSameShapes) {
  struct Case {
    std::string_view list;
    std::vector<std::string> names;
    // An unnamed expression is named by its own text, a repeated column keeps both copies, and a *
    // expands where it stands: "a + 1 AS x, *" gives x and then the three table columns.
    Row first;
  } cases[] = {
      {"*", {"id", "a", "s"}, {Value::integer(1), Value::integer(10), Value::text("x")}},
      {"id, a, s", {"id", "a", "s"}, {Value::integer(1), Value::integer(10), Value::text("x")}},
      {"s, id", {"s", "id"}, {Value::text("x"), Value::integer(1)}},
      {"a, a", {"a", "a"}, {Value::integer(10), Value::integer(10)}},
      {"a + 1", {"a + 1"}, {Value::integer(11)}},
      {"a + 1 AS x, *", {"x", "id", "a", "s"}, {Value::integer(11), Value::integer(1), Value::integer(10), Value::text("x")}},
  };
  for (const Case& c : cases) {
    const Projection p = project(c.list, rows());
    EXPECT_EQ(p.names, c.names) << c.list;
    ASSERT_EQ(p.rows.size(), 2u) << c.list;
    ASSERT_EQ(p.rows[0].size(), c.first.size()) << c.list;
    for (std::size_t i = 0; i < c.first.size(); ++i)
      EXPECT_TRUE(sql::values_equal(p.rows[0][i], c.first[i])) << c.list << " column " << i;
  }
  // A lone * cuts trailing hidden values (sort keys) off.
  std::vector<Row> longer = rows();
  // Each row now has four values for three columns, and the fourth must not reach the output.
  for (Row& r : longer) r.push_back(Value::integer(99));
  EXPECT_EQ(project("*", longer).rows[1].size(), 3u);
}

// A projection prepared once (a compiled plan's) picks the strategy
// project_rows picks and gives its names, rows and errors, run after run.
TEST_F(Projections, PreparedProjectionsAnswerAsProjectRows) {
  using Strategy = PreparedProjection::Strategy;
  // A list naming every column in table order passes rows through, and one that picks distinct
  // columns in another order or number uses slots. A repeated column, an expression or an unknown
  // name is evaluated. Preparing "s, nope" therefore succeeds, and the bad name shows up as an
  // error only when the projection runs.
  const struct Case {
    std::string_view list;
    Strategy strategy;
  } cases[] = {
      {"*", Strategy::PassThrough},       {"id, a, s", Strategy::PassThrough}, {"t.id, t.a, t.s", Strategy::PassThrough},
      {"s, id", Strategy::Slots},         {"t.s, a", Strategy::Slots},         {"a, a", Strategy::Evaluate},
      {"a + 1", Strategy::Evaluate},      {"a + 1 AS x, *", Strategy::Evaluate}, {"nope + 1", Strategy::Evaluate},
      {"s, nope", Strategy::Evaluate},
  };
  sql::OutputColumns qualified;
  // Qualified columns let both "t.id" and "id" resolve.
  sql::append_qualified_columns(qualified, "t", t_);
  for (const Case& c : cases) {
    const std::vector<sql::SelectItem> items = select_list(c.list);
    const PreparedProjection prepared = prepare_projection(qualified, items, nullptr, false);
    EXPECT_EQ(prepared.strategy, c.strategy) << c.list;
    // The second run shows that the first left the prepared projection fit for use again. Both
    // sides get fresh rows each time, so neither can see what the other did to its input.
    for (int run = 0; run < 2; ++run) {
      std::vector<Row> a = rows(), b = rows();
      auto general = project_rows(qualified, items, a, eval::kNoParameters, nullptr);
      auto kept = project_prepared(prepared.names, prepared, qualified, items, b, eval::kNoParameters, nullptr);
      // Success must agree before anything else is compared; when both fail, the messages must
      // match and there are no rows to look at.
      ASSERT_EQ(general.ok(), kept.ok()) << c.list;
      if (!general.ok()) {
        EXPECT_EQ(general.error().message(), kept.error().message()) << c.list;
        continue;
      }
      EXPECT_EQ(general->names, kept->names) << c.list;
      ASSERT_EQ(general->rows.size(), kept->rows.size()) << c.list;
      for (std::size_t r = 0; r < general->rows.size(); ++r) {
        ASSERT_EQ(general->rows[r].size(), kept->rows[r].size()) << c.list;
        for (std::size_t i = 0; i < general->rows[r].size(); ++i)
          EXPECT_TRUE(sql::values_equal(general->rows[r][i], kept->rows[r][i])) << c.list << " row " << r;
      }
    }
  }
}

// The token is cancelled before any work starts. The three lists take the pass-through, slots and
// evaluate strategies in turn, so each of them has to notice it, even the one that computes
// nothing.
TEST_F(Projections, CancellationAndErrors) {
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  std::vector<Row> many(1000, rows()[0]);
  for (std::string_view list : {"*", "s, id", "a + 1"}) {
    auto p = project_rows(t_.columns, select_list(list), many, eval::kNoParameters, token.get());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "storage error: the operation was cancelled") << list;
  }
  std::vector<Row> in = rows();
  auto bad = project_rows(t_.columns, select_list("nope + 1"), in, eval::kNoParameters, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "column 'nope' not found");
}

TEST_F(Projections, Returning) {
  const Row row = rows()[0];
  // A RowChange holds the old row and then the new one: an insert has no old side and a removal no
  // new side.
  const std::vector<RowChange> insert{{std::nullopt, row}};
  const std::vector<RowChange> remove{{row, std::nullopt}};
  auto old_star = project_returning(t_, {sql::SelectItem{sql::SelectItem::Kind::AllFromOld, {}, {}}}, insert, eval::kNoParameters, nullptr);
  ASSERT_TRUE(old_star.ok());
  // OLD.* on an insert still gives a row of the table's width, filled with NULLs, and is not an
  // error.
  for (const Value& v : old_star->rows.at(0)) EXPECT_TRUE(v.is_null());
  // With no new row, a plain * and the column a read the removed row, so id is 1 and d is 10 * 2 =
  // 20.
  auto star = project_returning(t_, select_list("*, a * 2 AS d"), remove, eval::kNoParameters, nullptr);
  ASSERT_TRUE(star.ok()) << star.error().message();
  EXPECT_EQ(star->names, (std::vector<std::string>{"id", "a", "s", "d"}));
  EXPECT_EQ(star->rows.at(0).at(0).as_int(), 1);
  EXPECT_EQ(star->rows.at(0).at(3).as_int(), 20);
}

}  // namespace
}  // namespace viduvurar::exec
