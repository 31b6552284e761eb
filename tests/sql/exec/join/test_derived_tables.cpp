// Derived tables materialised as named results and the block rewritten to
// read them.
#include <gtest/gtest.h>

#include "join_test_util.hpp"
#include "sql/exec/select/derived_tables.hpp"

namespace viduvurar::exec::test {
namespace {

// The number in a generated name is the item's place in the FROM clause, plain tables included: t
// is 0, u is 1, s is 2 and w is 3, so the two subqueries become __reduvez_from_2 and
// __reduvez_from_3.
TEST(DerivedTables, NamesCountEveryJoinItem) {
  catalog::Catalog catalog;
  SharedNameMap named;
  const sql::SelectStmt block = parse_block(
      "SELECT * FROM t JOIN u ON true JOIN (SELECT 2 AS b) AS s ON true JOIN (SELECT 3 AS c) AS w ON true");
  int runs = 0;
  auto r = materialize_derived_tables(catalog, block, named, [&](const sql::SelectQuery&) -> Result<QueryResult, sql::SqlError> {
    ++runs;
    QueryResult q;
    q.names = {"v"};
    q.rows = {row({Value::integer(runs)})};
    return q;
  }, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(r->block.from, "t");
  EXPECT_EQ(r->block.joins[0].table.name, "u");
  EXPECT_EQ(r->block.joins[1].table.name, "__reduvez_from_2");
  EXPECT_EQ(r->block.joins[1].table.alias, std::optional<std::string>("s"));
  EXPECT_FALSE(r->block.joins[1].subquery.has_value());
  EXPECT_EQ(r->block.joins[2].table.name, "__reduvez_from_3");
  ASSERT_TRUE(r->named.count("__reduvez_from_3"));
  // The callback puts its run count in the row it returns, so the 2 shows that the subqueries ran
  // in written order and that the name for w holds the result of w.
  EXPECT_EQ(render_rows(r->named.at("__reduvez_from_3")->rows, {0}), "(2)");
  EXPECT_TRUE(named.empty()) << "the caller's map is unchanged";
  EXPECT_TRUE(block.joins[1].subquery.has_value()) << "the caller's block is unchanged";
}

// A subquery directly after FROM takes number 0 and the first join item number 1. The alias d
// moves to from_alias, so that the select list can go on naming d.a.
TEST(DerivedTables, FromSubqueryIsNumberZeroAndErrorsLeaveNothing) {
  catalog::Catalog catalog;
  SharedNameMap named;
  const sql::SelectStmt block = parse_block("SELECT d.a FROM (SELECT 1 AS a) AS d JOIN (SELECT 2 AS b) AS e ON true");
  auto ok = materialize_derived_tables(catalog, block, named, [](const sql::SelectQuery&) -> Result<QueryResult, sql::SqlError> {
    QueryResult q;
    q.names = {"a"};
    return q;
  }, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->block.from, "__reduvez_from_0");
  EXPECT_EQ(ok->block.from_alias, std::optional<std::string>("d"));
  EXPECT_EQ(ok->block.joins[0].table.name, "__reduvez_from_1");

  // The callback's own error comes back to the caller, and the failed call adds no entry to the
  // caller's map.
  auto failed = materialize_derived_tables(catalog, block, named, [](const sql::SelectQuery&) -> Result<QueryResult, sql::SqlError> {
    return Err{sql::SqlError::plan("expected Query result")};
  }, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "plan error: expected Query result");
  EXPECT_TRUE(named.empty());
}

}  // namespace
}  // namespace viduvurar::exec::test
