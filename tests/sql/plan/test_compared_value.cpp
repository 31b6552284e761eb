// Which TEXT values from an outer row bound a key: a comparison of a column
// with a bound value (bare, cast, or computed from bound values) gives a
// key candidate with a TEXT value exactly when the collation the evaluator
// chooses for that comparison (eval::comparison_collation over the table's
// scope) is the column's own, the one its keys are stored under. The cases
// cross the column's collation with the bound value's, its side, casts,
// computations and an explicit COLLATE.
#include <gtest/gtest.h>

#include "sql/eval/collation.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::plan::testing {
namespace {

using sql::Collation;
using sql::Value;

class ComparedValue : public PlanTest {};

TEST_F(ComparedValue, TextBoundsOnlyUnderTheKeysCollation) {
  const sql::TableSchema t =
      table("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT, n TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM)", "t");
  eval::ColumnScope scope;
  for (const sql::ColumnDef& c : t.columns) scope.add_column(c.name, c.collation);
  struct Case {
    const char* where;  // $1 becomes the bound value
    Collation bound;    // the bound value's collation
    bool candidate;
  };
  const Case cases[] = {
      {"b = $1", Collation::Binary, true},
      {"$1 = b", Collation::Binary, true},
      {"b = $1", Collation::NoCase, true},  // the left column decides
      {"$1 = b", Collation::NoCase, false},
      {"$1 >= b", Collation::Rtrim, false},
      {"n = $1", Collation::Binary, true},
      {"$1 = n", Collation::Binary, false},
      {"$1 < n", Collation::NoCase, true},
      {"$1 = n", Collation::Rtrim, false},
      {"$1 = r", Collation::Rtrim, true},
      {"$1 = r", Collation::IntervalLength, false},
      {"$1 = b", Collation::IntervalLength, true},  // no collation for TEXT: BINARY
      {"CAST($1 AS TEXT) = b", Collation::NoCase, false},
      {"CAST($1 AS TEXT) = n", Collation::NoCase, true},
      {"n = CAST($1 AS VARCHAR)", Collation::Rtrim, true},
      {"CAST(CAST($1 AS TEXT) AS TEXT) = r", Collation::Binary, false},
      {"$1 || 'x' = n", Collation::NoCase, true},  // a computed value carries none
      {"lower($1) = b", Collation::NoCase, true},
      {"CASE WHEN $1 > 'A' THEN $1 END = b", Collation::Rtrim, true},
      {"$1 COLLATE NOCASE = n", Collation::Binary, false},  // NOCASE, but refused
      {"$1 COLLATE BINARY = n", Collation::NoCase, false},
      {"b = $1 COLLATE NOCASE", Collation::Binary, false},
      {"b COLLATE NOCASE = $1", Collation::Binary, false},
  };
  for (const Case& c : cases) {
    sql::Expr e = parse_where(c.where);
    sql::walk_expr(e, [&](const sql::Expr& x) {
      if (x.is<sql::ex::Parameter>())
        const_cast<sql::Expr&>(x) = sql::Expr{sql::ex::BoundColumn{Value::text("Ab"), c.bound}};
    });
    const std::optional<KeyCandidate> cand = classify_conjunct(e, t, {});
    EXPECT_EQ(cand.has_value(), c.candidate) << c.where;
    if (cand) {
      EXPECT_EQ(cand->value.tag(), sql::ValueTag::Text) << c.where;
    }
    // The planner's rule is the evaluator's choice, wherever a column
    // stands; a COLLATE is refused even where it names the key's collation.
    const auto* b = e.as<sql::ex::BinaryOp>();
    ASSERT_NE(b, nullptr) << c.where;
    const bool left_column = b->left->is<sql::ex::Column>();
    if (!left_column && !b->right->is<sql::ex::Column>()) continue;
    const sql::ColumnDef& column = t.columns[*column_reference(left_column ? *b->left : *b->right, t)];
    const bool same = eval::effective_collation(eval::comparison_collation(*b->left, *b->right, scope)) ==
                      eval::effective_collation(column.collation);
    if (std::string_view(c.where).find("COLLATE") == std::string_view::npos) {
      EXPECT_EQ(same, c.candidate) << c.where;
    } else {
      EXPECT_FALSE(c.candidate) << c.where;
    }
  }
}

// A bound NULL or a value of another type bounds nothing whatever the
// collation; a bound INTEGER bounds the INTEGER key as before.
TEST_F(ComparedValue, OtherValuesKeepTheirRules) {
  const sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT COLLATE NOCASE)", "t");
  const sql::Expr side{sql::ex::BoundColumn{Value::null(), Collation::NoCase}};
  const std::optional<Value> null_value = compared_value(side, true, Collation::NoCase, {});
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->is_null());
  EXPECT_FALSE(
      constant_value(sql::Expr{sql::ex::BoundColumn{Value::text("x"), Collation::Binary}}, {}).has_value());
  EXPECT_TRUE(compared_value(sql::Expr{sql::ex::BoundColumn{Value::text("x"), Collation::Binary}}, false,
                             Collation::NoCase, {})
                  .has_value());
  EXPECT_TRUE(compared_value(sql::Expr{sql::ex::BoundColumn{Value::integer(3), Collation::NoCase}}, true,
                             Collation::Binary, {})
                  .has_value());
}

}  // namespace
}  // namespace viduvurar::plan::testing
