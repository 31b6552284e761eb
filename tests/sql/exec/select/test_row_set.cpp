// Row sets: equality and hashing consistent with values_equal, key rows under
// collations, the DistinctSet's raw-or-key choice, the named-result map and
// the cancellable row copy.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../exec_test_util.hpp"
#include "common/cancel_token.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/row_set.hpp"

namespace viduvurar::exec::test {
namespace {

using sql::Collation;
using sql::Value;

// Pins down when two rows count as the same row and how the containers built on that rule answer.
// Equality and hashing come first, then the DistinctSet under collations, under growth and with
// mixed INTEGER and REAL rows, then the key rows that carry the collation rules. The last tests
// cover the cancellable copy and the name map, whose copies share results but rebind names
// separately. The helper here wraps values in an ARRAY so that nested values can be tested too.
Value A(std::vector<Value> v) { return Value::array(std::move(v)); }

// Microseconds in a day: 24 * 3600 * 1,000,000. An interval of this many microseconds must equal
// one of 1 day.
constexpr std::int64_t kDay = 86'400'000'000;

TEST(RowSet, EqualRowsHashAlike) {
  struct Case {
    const char* what;
    Row a, b;
    bool equal;
  } cases[] = {
      {"NULL equals NULL", {Value::null()}, {Value::null()}, true},
      {"INTEGER 1 equals REAL 1.0", {I(1)}, {R(1.0)}, true},
      {"+0.0 equals -0.0", {R(0.0)}, {R(-0.0)}, true},
      {"TEXT byte for byte", {T("a")}, {T("A")}, false},
      {"no values", {}, {}, true},
      {"different widths", {I(1)}, {I(1), I(1)}, false},
      {"value by value", {I(1), T("x")}, {R(1.0), T("x")}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_equal(c.a, c.b), c.equal) << c.what;
    // Unequal rows may share a hash, so hashes are compared just for the equal pairs.
    if (c.equal) {
      EXPECT_EQ(row_hash(c.a), row_hash(c.b)) << c.what;
    }
  }
}

TEST(RowSet, DistinctSetKeepsTheFirstOfEqualRows) {
  struct Case {
    const char* what;
    std::vector<Collation> collations;
    std::vector<Row> rows;
    std::vector<bool> added;
  } cases[] = {
      {"NULLs are one row", {}, {{Value::null()}, {Value::null()}}, {true, false}},
      {"1 and 1.0 are one row", {}, {{I(1)}, {R(1.0)}}, {true, false}},
      {"NOCASE folds", {Collation::NoCase}, {{T("abc")}, {T("ABC")}}, {true, false}},
      {"BINARY keeps case", {Collation::Binary}, {{T("abc")}, {T("ABC")}}, {true, true}},
      {"RTRIM trims", {Collation::Rtrim}, {{T("a")}, {T("a  ")}}, {true, false}},
      {"BINARY keeps spaces", {}, {{T("a")}, {T("a  ")}}, {true, true}},
      {"1 month equals 30 days", {}, {{IV(1, 0, 0)}, {IV(0, 30, 0)}}, {true, false}},
      {"array of intervals", {}, {{A({IV(0, 1, 0)})}, {A({IV(0, 0, 24 * (kDay / 24))})}}, {true, false}},
      {"arrays of text stay apart under NOCASE", {Collation::NoCase}, {{A({T("a")})}, {A({T("A")})}}, {true, true}},
      {"columns past the list are BINARY", {Collation::NoCase}, {{T("a"), T("b")}, {T("A"), T("B")}}, {true, true}},
      {"first column folded, second equal", {Collation::NoCase}, {{T("a"), T("b")}, {T("A"), T("b")}}, {true, false}},
      {"two empty rows", {}, {{}, {}}, {true, false}},
  };
  for (const Case& c : cases) {
    DistinctSet set = distinct_set_new(c.collations, 4);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // The lookup before the insert must say the opposite of what the insert returns, since
      // insert answers true for a new row. After it the row is present either way, as itself or as
      // the equal row kept earlier.
      EXPECT_EQ(distinct_set_contains(set, c.rows[i]), !c.added[i]) << c.what << " row " << i;
      EXPECT_EQ(distinct_set_insert(set, c.rows[i]), c.added[i]) << c.what << " row " << i;
      EXPECT_TRUE(distinct_set_contains(set, c.rows[i])) << c.what << " row " << i;
    }
  }
}

TEST(RowSet, ManyRowsGrowTheTable) {
  // Starting from capacity 0 forces growth. The first column repeats after 2500 rows, but the
  // second keeps the 5000 rows distinct. The second round offers the same numbers as REAL, so each
  // insert must be refused and the size must stay 5000.
  DistinctSet set = distinct_set_new({}, 0);
  for (int round = 0; round < 2; ++round)
    for (std::int64_t i = 0; i < 5000; ++i)
      ASSERT_EQ(distinct_set_insert(set, Row{I(i % 2500), round == 0 ? I(i) : R(static_cast<double>(i))}),
                round == 0)
          << i;
  EXPECT_EQ(set.size(), 5000u);
}

// One-INTEGER rows take a lane of bare numbers until a one-REAL row arrives;
// the answers must stay those of the row set: 1.0 finds 1 before and after
// the lane closes, numbers beyond 2^53 meet the REAL they round to, 0 equals
// -0.0, NaN and a fraction meet nothing, and the size counts both parts.
TEST(RowSet, IntegerRowsBesideRealsAnswerAsTheRowSet) {
  constexpr std::int64_t big = (std::int64_t{1} << 53) + 1;  // rounds to 2^53 as a double
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    Value v;
    bool contained_before;
    bool added;
  };
  // R(0.5) is the first REAL that is added; the REALs before it match stored integers. 2^53 + 1
  // rounds to 2^53 and so meets that REAL, while big - 2 is 2^53 - 1, exact as a double and
  // therefore new. The later steps check that integers stored before and after the REAL rows are
  // still found.
  const std::vector<Step> steps = {
      {I(1), false, true},     {I(-5), false, true},  {I(1), true, false},
      {I(big), false, true},   {I(0), false, true},   {R(1.0), true, false},
      {R(9007199254740992.0), true, false},           {R(-0.0), true, false},
      {R(0.5), false, true},   {R(nan), false, true}, {I(1), true, false},
      {I(big - 2), false, true}, {R(-5.0), true, false}, {I(7), false, true},
      {R(7.0), true, false},   {Value::null(), false, true},
  };
  DistinctSet set = distinct_set_new({}, 0);
  std::size_t size = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Row row{steps[i].v};
    EXPECT_EQ(distinct_set_contains(set, row), steps[i].contained_before) << "step " << i;
    EXPECT_EQ(distinct_set_insert(set, row), steps[i].added) << "step " << i;
    size += steps[i].added ? 1 : 0;
    EXPECT_EQ(set.size(), size) << "step " << i;
  }
  // Probes by a REAL while the lane is still open.
  DistinctSet open = distinct_set_new({}, 0);
  // Stores the 6001 multiples of 3 from -9000 to 9000, so -9000.0 is found and -8999.0 is not.
  // Adding big afterwards makes the final size 6002.
  for (std::int64_t i = -3000; i <= 3000; ++i) ASSERT_TRUE(distinct_set_insert(open, Row{I(i * 3)}));
  EXPECT_TRUE(distinct_set_contains(open, Row{R(-9000.0)}));
  EXPECT_FALSE(distinct_set_contains(open, Row{R(-8999.0)}));
  EXPECT_FALSE(distinct_set_contains(open, Row{R(3.5)}));
  EXPECT_FALSE(distinct_set_contains(open, Row{R(nan)}));
  EXPECT_FALSE(distinct_set_contains(open, Row{R(std::numeric_limits<double>::infinity())}));
  EXPECT_FALSE(distinct_set_contains(open, Row{I(1), I(2)}));
  ASSERT_TRUE(distinct_set_insert(open, Row{I(big)}));
  EXPECT_TRUE(distinct_set_contains(open, Row{R(9007199254740992.0)}));
  EXPECT_EQ(open.size(), 6002u);
}

TEST(RowSet, KeyRowsNormaliseUnderTheirCollations) {
  // Four values meet three collations, so the last one falls back to BINARY and keeps its capital
  // Q. The interval is normalised whatever its collation: 48 hours and 2 days must give one key.
  const Row key = build_group_key(Row{T("AbC"), T("x  "), IV(0, 0, 2 * kDay), T("Q")},
                                  std::vector<Collation>{Collation::NoCase, Collation::Rtrim, Collation::Binary});
  ASSERT_EQ(key.size(), 4u);
  EXPECT_TRUE(sql::values_equal(key[0], T("abc")));
  EXPECT_TRUE(sql::values_equal(key[1], T("x")));
  EXPECT_TRUE(sql::values_equal(key[2], build_group_key(Row{IV(0, 2, 0)}, {})[0])) << "2 days and 48 hours share a key";
  EXPECT_TRUE(sql::values_equal(key[3], T("Q")));
}

TEST(RowSet, RowHashSetInsertAnswersWhetherPresent) {
  RowHashSet set;
  EXPECT_FALSE(row_hash_set_contains(set, Row{I(1)}));
  // The answer is the reverse of distinct_set_insert: false means the row was new, true that an
  // equal row was already there. Swapping one set for the other needs the test at the call turned
  // round.
  EXPECT_FALSE(row_hash_set_insert(set, Row{I(1)}));
  EXPECT_TRUE(row_hash_set_insert(set, Row{R(1.0)}));
  EXPECT_TRUE(row_hash_set_contains(set, Row{R(1.0)}));
  EXPECT_EQ(set.size(), 1u);
}

TEST(RowSet, CloneRowsPollsTheToken) {
  CancelToken token;
  std::vector<Row> rows(300, Row{I(1)});
  auto copied = clone_rows(rows, &token);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->size(), 300u);
  token.cancel();
  // With zero rows the copy must still report the interruption, so the token has to be looked at
  // even when there is nothing to copy.
  for (std::size_t n : {std::size_t{0}, std::size_t{300}}) {
    auto r = clone_rows(std::span<const Row>(rows.data(), n), &token);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_TRUE(r.error().is_interrupted()) << n;
  }
  EXPECT_EQ(rows.size(), 300u);
}

TEST(NamedResults, MapBindsByExactBytesAndCopiesShareResults) {
  SharedNameMap map;
  const SharedResult first = intermediate_result_new({"x"}, {{I(1)}}, {Collation::Binary});
  // Insert returns the binding it replaced, or null for a new name. Lookup tells foo from Foo; a
  // match without regard to case needs name_map_has_nocase.
  EXPECT_EQ(shared_name_map_insert(map, "foo", first), nullptr);
  EXPECT_EQ(lookup_by_name(map, "foo"), first);
  EXPECT_EQ(lookup_by_name(map, "Foo"), nullptr);
  EXPECT_TRUE(name_map_has_nocase(map, "FOO"));

  SharedNameMap copy = clone_shared_name_map(map);
  const SharedResult second = intermediate_result_new({"y"}, {}, {Collation::Binary});
  // Rebinding foo in the copy returns the first result, which shows that the copy started with the
  // same shared object.
  EXPECT_EQ(shared_name_map_insert(copy, "foo", second), first);
  EXPECT_EQ(lookup_by_name(copy, "foo"), second);
  EXPECT_EQ(lookup_by_name(map, "foo"), first) << "the outer map keeps its binding";
}

}  // namespace
}  // namespace viduvurar::exec::test
