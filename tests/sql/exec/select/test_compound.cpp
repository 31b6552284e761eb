// Compound SELECT: the six combinations, their order and multiplicities,
// row equality under the output collations, the column-count check, and
// OFFSET and LIMIT of the compound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/eval/run_parameters.hpp"
#include "common/cancel_token.hpp"
#include "sql/exec/select/compound.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "select_test_util.hpp"
#include "sql/types/debug_text.hpp"

namespace viduvurar::exec {
namespace {

using sql::Collation;
using sql::SetOperator;
using sql::Value;

// Feeds small hand-built row lists to the compound code at two levels. The first tests call
// combine_compound_rows directly, so operator, ALL flag and collations are set without SQL; the
// later ones go through run_compound, where parsed text supplies the operator and the ORDER BY,
// LIMIT and OFFSET clauses while the operand rows are handed in ready-made. Results are compared
// as rendered text, so both the order and the number of rows count.
Value compound_text(const char* s) { return Value::text(s); }

std::string rows_text(const std::vector<Row>& rows) { return test::render_rows(rows); }

// One-column rows in argument order, duplicates kept, so a list such as a, a, b stands for three
// separate rows.
std::vector<Row> texts(std::initializer_list<const char*> values) {
  std::vector<Row> rows;
  for (const char* v : values) rows.push_back(Row{compound_text(v)});
  return rows;
}

using test::NoTables;

// The left a occurs twice and the right a once, which separates the ALL forms from the distinct
// ones: EXCEPT removes every a, while EXCEPT ALL takes away one and leaves 2 - 1 = 1.
TEST(Compound, CombinesLeftAAndBAgainstRightA) {
  struct Case {
    SetOperator op;
    bool all;
    std::vector<Row> expected;
  } cases[] = {
      {SetOperator::Union, true, texts({"a", "a", "b", "a"})},
      {SetOperator::Union, false, texts({"a", "b"})},
      {SetOperator::Intersect, false, texts({"a"})},
      {SetOperator::Except, false, texts({"b"})},
      {SetOperator::Intersect, true, texts({"a"})},
      {SetOperator::Except, true, texts({"a", "b"})},
  };
  for (const Case& c : cases) {
    auto out = combine_compound_rows(c.op, c.all, texts({"a", "a", "b"}), texts({"a"}), {}, nullptr);
    ASSERT_TRUE(out.ok()) << static_cast<int>(c.op) << c.all;
    EXPECT_EQ(rows_text(*out), rows_text(c.expected)) << static_cast<int>(c.op) << " all=" << c.all;
  }
}

TEST(Compound, AllFormsKeepMultiplicities) {
  // left: x x x y y, right: x y y y
  auto left = [] { return texts({"x", "y", "x", "y", "x"}); };
  // The values are interleaved so that the order of the result shows which left occurrences were
  // kept. Each call of the lambdas builds new lists, so the two combinations share no rows.
  auto right = [] { return texts({"y", "x", "y", "y"}); };
  // x is kept min(3, 1) = 1 time and y min(2, 3) = 2 times. Taking the first occurrences of x y x
  // y x gives x y y; taking the last x would give y y x.
  auto intersect = combine_compound_rows(SetOperator::Intersect, true, left(), right(), {}, nullptr);
  ASSERT_TRUE(intersect.ok());
  EXPECT_EQ(rows_text(*intersect), rows_text(texts({"x", "y", "y"}))) << "the first min(a, b) left occurrences";
  // x keeps 3 - 1 = 2 rows. For y the right side has more, 2 against 3, so none is left rather
  // than a negative count.
  auto except = combine_compound_rows(SetOperator::Except, true, left(), right(), {}, nullptr);
  ASSERT_TRUE(except.ok());
  EXPECT_EQ(rows_text(*except), rows_text(texts({"x", "x"}))) << "the last a - b left occurrences";
}

TEST(Compound, RowsCompareUnderTheOutputCollations) {
  const std::vector<Collation> nocase{Collation::NoCase};
  struct Case {
    SetOperator op;
    bool all;
    // One entry for the single output column; an empty list makes text compare by exact case, as
    // the cases with {} expect.
    std::vector<Collation> collations;
    std::vector<Row> expected;
  } cases[] = {
      {SetOperator::Union, false, nocase, texts({"x"})},
      {SetOperator::Union, false, {}, texts({"x", "X"})},
      {SetOperator::Intersect, false, nocase, texts({"x"})},
      {SetOperator::Except, false, nocase, {}},
      {SetOperator::Intersect, true, nocase, texts({"x"})},
      {SetOperator::Except, true, {}, texts({"x"})},
  };
  for (const Case& c : cases) {
    // The two sides differ only in case, so the collation alone decides whether they are one row.
    // Where they are, the expected x shows that the left spelling survives.
    auto out = combine_compound_rows(c.op, c.all, texts({"x"}), texts({"X"}), c.collations, nullptr);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(rows_text(*out), rows_text(c.expected)) << static_cast<int>(c.op) << " all=" << c.all;
  }
  // INTEGER 1 and REAL 1.0 are one row; the left occurrence stays.
  std::vector<Row> l{Row{Value::integer(1)}}, r{Row{Value::real(1.0)}};
  auto u = combine_compound_rows(SetOperator::Union, false, l, r, {}, nullptr);
  ASSERT_TRUE(u.ok());
  ASSERT_EQ(u->size(), 1u);
  // Counting rows would not tell which of the two equal values stayed; the tag does.
  EXPECT_TRUE((*u)[0][0].is(sql::ValueTag::Integer));
  // NULL rows: UNION and INTERSECT keep one, EXCEPT none.
  for (auto [op, n] : {std::pair{SetOperator::Union, 1u}, {SetOperator::Intersect, 1u}, {SetOperator::Except, 0u}}) {
    // Set operators take two NULLs as the same row, although `=` between them is unknown. Compared
    // with `=`, UNION would keep 2 rows, INTERSECT 0 and EXCEPT 1.
    auto out = combine_compound_rows(op, false, {Row{Value::null()}}, {Row{Value::null()}}, {}, nullptr);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), n) << static_cast<int>(op);
  }
}

// Runs `sql` (a compound of two one-column FROM-less operands) with the
// operands' rows given directly.
Result<Projection, sql::SqlError> run_compound(const std::string& text, Projection left, Projection right,
                                               const CancelToken* cancel = nullptr) {
  auto s = sql::parse_single_statement(text, false);
  EXPECT_TRUE(s.ok()) << text;
  // The text must parse to a compound SELECT: the EXPECT checks record a failure but do not
  // return, and the pointer is dereferenced below.
  const auto* compound = s->as<sql::SelectQuery>()->body.as<sql::CompoundSelect>();
  EXPECT_NE(compound, nullptr) << text;
  // The operand SELECTs in the text are never run here; their results are the two projections
  // passed in, which is why the texts can all say SELECT 1.
  return execute_compound_select(NoTables{}, {}, *compound, std::move(left), std::move(right), eval::kNoParameters, cancel);
}

// The name c is what ORDER BY c in the cases below refers to.
Projection one_column(std::vector<Row> rows) { return Projection{{"c"}, std::move(rows)}; }

// The combined rows are a, b, c. Sorting comes first, then OFFSET, then LIMIT: ORDER BY 1 DESC
// gives c, b, a, OFFSET 1 skips c and LIMIT 1 leaves b. A negative LIMIT yields no rows, a
// negative OFFSET skips none, and an OFFSET past the end gives an empty result, not an error.
TEST(Compound, OrderOffsetAndLimitApplyToTheCombinedRows) {
  struct Case {
    std::string sql;
    std::vector<Row> expected;
  } cases[] = {
      {"SELECT 1 UNION ALL SELECT 1 LIMIT 2", texts({"a", "b"})},
      {"SELECT 1 UNION ALL SELECT 1 LIMIT 2 OFFSET 1", texts({"b", "c"})},
      {"SELECT 1 UNION ALL SELECT 1 OFFSET 5", {}},
      {"SELECT 1 UNION ALL SELECT 1 LIMIT -1", {}},
      {"SELECT 1 UNION ALL SELECT 1 OFFSET -1", texts({"a", "b", "c"})},
      {"SELECT 1 UNION ALL SELECT 1 ORDER BY 1 DESC LIMIT 1 OFFSET 1", texts({"b"})},
      {"SELECT 1 UNION ALL SELECT 1 ORDER BY c DESC", texts({"c", "b", "a"})},
  };
  for (const Case& c : cases) {
    auto out = run_compound(c.sql, one_column(texts({"a", "b"})), one_column(texts({"c"})));
    ASSERT_TRUE(out.ok()) << c.sql << ": " << out.error().message();
    EXPECT_EQ(out->names, std::vector<std::string>{"c"});
    EXPECT_EQ(rows_text(out->rows), rows_text(c.expected)) << c.sql;
  }
  // Both operands are empty, so the LIMIT value is checked even when there is no row to cut.
  auto bad = run_compound("SELECT 1 UNION SELECT 1 LIMIT 'x'", one_column({}), one_column({}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), sql::SqlError::Kind::TypeMismatch);
}

TEST(Compound, RefusesDifferentColumnCountsBeforeAnyRow) {
  // The counts come from the projections' names, not from the SQL text, whose operands have one
  // column each. With no rows on either side, only the names can reveal the mismatch.
  auto out = run_compound("SELECT 1 UNION SELECT 1", Projection{{"a", "b"}, {}}, Projection{{"a", "b", "c"}, {}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "compound column count mismatch: left has 2, right has 3");
}

TEST(Compound, TrippedTokenFails) {
  CancelToken token;
  token.cancel();
  // The token is cancelled before the call and there are no rows, so the check cannot depend on
  // reaching a certain number of rows.
  auto out = run_compound("SELECT 1 UNION ALL SELECT 1", one_column({}), one_column({}), &token);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::exec
