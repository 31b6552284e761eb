// Single-table SELECT plans: which statements get a plan, when the WHERE
// becomes a primary-key point lookup, and when an index alone covers a query.
#include <gtest/gtest.h>

#include "sql/plan/plan_fixture.hpp"
#include "sql/plan/single_table_plan.hpp"

namespace viduvurar::plan::testing {
namespace {

sql::SelectStmt parse_select(std::string_view text) {
  auto s = sql::parse_single_statement(text, false);
  EXPECT_TRUE(s.ok()) << text;
  return *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
}

// None stands for an empty plan result; the other two name the alternative that the returned
// variant holds.
enum class Shape { None, Filtered, Point };

class SingleTable : public PlanTest {
 protected:
  // The base fixture is set up before the tables are created. Table t has a two-column key, n a
  // NOCASE key, and g a generated column that denies it a plan even for id = 1.
  void SetUp() override {
    PlanTest::SetUp();
    EXPECT_EQ(create({"CREATE TABLE t (a INTEGER, b TEXT, c INTEGER, PRIMARY KEY (a, b))",
                      "CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)",
                      "CREATE TABLE g (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER GENERATED ALWAYS AS (x + 1) VIRTUAL)"}),
              "");
  }
  // A plan that is not a PointLookupPlan is reported as Filtered without a further check.
  Shape shape(std::string_view sql) {
    auto p = plan_single_table_select(catalog_, parse_select(sql));
    if (!p) return Shape::None;
    return std::holds_alternative<PointLookupPlan>(*p) ? Shape::Point : Shape::Filtered;
  }
};

TEST_F(SingleTable, ChoosesTheShape) {
  // A point lookup takes exactly one equality per key column, with the operands in either order. A
  // repeated equality, an extra condition such as c > 0, a qualified t.a, half of the key or a
  // NOCASE key leaves a filtered plan. No WHERE, a join, sorting, limiting, grouping, DISTINCT, @>
  // or @@ gives no plan.
  const struct {
    const char* sql;
    Shape shape;
  } cases[] = {
      {"SELECT * FROM t", Shape::None},
      {"SELECT a FROM t WHERE a > 1 ORDER BY a", Shape::None},
      {"SELECT a FROM t WHERE a > 1 LIMIT 1", Shape::None},
      {"SELECT DISTINCT a FROM t WHERE a > 1", Shape::None},
      {"SELECT a FROM t WHERE a > 1 GROUP BY a", Shape::None},
      {"SELECT * FROM t JOIN n ON 1 WHERE a = 1", Shape::None},
      {"SELECT * FROM t WHERE c @> '{\"k\":1}'", Shape::None},
      {"SELECT * FROM t WHERE NOT (c @@ 'x')", Shape::None},
      {"SELECT * FROM g WHERE id = 1", Shape::None},
      {"SELECT * FROM missing WHERE a = 1", Shape::None},
      {"SELECT * FROM t WHERE b = $2 AND a = 5", Shape::Point},
      {"SELECT * FROM T WHERE 5 = a AND b = 'x'", Shape::Point},
      {"SELECT * FROM t WHERE a = 1 AND a = 1 AND b = '2'", Shape::Filtered},
      {"SELECT * FROM t WHERE a = 1 AND b = '2' AND c > 0", Shape::Filtered},
      {"SELECT * FROM t WHERE t.a = 1 AND b = '2'", Shape::Filtered},
      {"SELECT * FROM t WHERE a = 1", Shape::Filtered},
      {"SELECT * FROM n WHERE k = 'x'", Shape::Filtered},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.sql), c.shape) << c.sql;
}

TEST_F(SingleTable, PointLookupKeyIsInKeyOrder) {
  auto p = plan_single_table_select(catalog_, parse_select("SELECT c FROM t WHERE b = $2 AND a = 5"));
  ASSERT_TRUE(p);
  // Key slots follow PRIMARY KEY (a, b) and not the order of the WHERE: a = 5 fills slot 0 and b =
  // $2 fills slot 1.
  const auto& key = std::get<PointLookupPlan>(*p).key;
  ASSERT_EQ(key.size(), 2u);
  EXPECT_EQ(std::get<sql::Value>(key[0]).as_int(), 5);
  // The reference keeps the number as written in the SQL, so $2 has index 2 and not a zero-based
  // 1.
  EXPECT_EQ(std::get<ParameterRef>(key[1]).index, 2u);
}

TEST_F(SingleTable, NeededColumnsJoinSelectListAndWhere) {
  auto p = plan_single_table_select(catalog_, parse_select("SELECT c, a, c FROM t WHERE a > 1 AND c < 2"));
  ASSERT_TRUE(p);
  // The select list gives 2, 0, 2 and the WHERE gives 0, 2. The plan holds each position once, in
  // ascending order.
  EXPECT_EQ(std::get<FilteredPlan>(*p).needed_columns, (std::vector<std::uint16_t>{0, 2}));
}

TEST_F(SingleTable, CoveringIndexDeclinesWhatAnIndexEntryCannotAnswer) {
  // The indexes are added to a copy of the schema, so the catalog's own t is unchanged.
  sql::TableSchema t = *catalog::find_table(catalog_, "t");
  auto index = [](std::string name, std::vector<sql::IndexKeyPart> parts) {
    sql::IndexSchema i;
    i.name = std::move(name);
    i.key_parts = std::move(parts);
    return i;
  };
  auto col = [](std::uint16_t c, sql::Collation coll = sql::Collation::Binary) {
    sql::IndexKeyPart p;
    p.column = c;
    p.collation = coll;
    return p;
  };
  t.indexes.push_back(index("plain", {col(2)}));
  t.indexes.push_back(index("nocase", {col(2, sql::Collation::NoCase)}));
  sql::IndexSchema partial = index("partial", {col(2)});
  // Having a predicate is what makes this index partial; even a constant 1 counts.
  partial.predicate = sql::make_literal(sql::Value::integer(1));
  t.indexes.push_back(std::move(partial));
  // This part sets no column, only the expression and its text, so it offers no plain column value
  // to read.
  sql::IndexKeyPart expr_part;
  expr_part.expr = parse_where("c + 1");
  expr_part.sql = "c + 1";
  t.indexes.push_back(index("expr", {expr_part}));

  auto covers = [&](const char* name, std::vector<std::uint16_t> needed) {
    IndexScan scan;
    scan.index_name = name;
    return plan_covering_index_scan(t, AccessPath{scan}, needed).has_value();
  };
  // Column c at 2 is the index's own key, while a at 0 and b at 1 are the table's primary key.
  EXPECT_TRUE(covers("plain", {0, 1, 2}));  // key columns are in every entry
  // This index differs from plain only in its collation, and the next one only in its predicate.
  // Either difference is enough to refuse covering.
  EXPECT_FALSE(covers("nocase", {2}));
  EXPECT_FALSE(covers("partial", {2}));
  EXPECT_FALSE(covers("expr", {2}));
  EXPECT_FALSE(covers("missing", {2}));
  // A full scan names no index, so even primary-key column 0 gets no covering plan.
  EXPECT_FALSE(plan_covering_index_scan(t, AccessPath{FullScan{}}, {0}).has_value());
}

}  // namespace
}  // namespace viduvurar::plan::testing
