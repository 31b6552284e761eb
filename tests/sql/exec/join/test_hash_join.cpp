// Hash joins, the integer-key join and the join key index over rows in memory.
#include <gtest/gtest.h>

#include "join_test_util.hpp"
#include "sql/convert/cast.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/hash_join.hpp"

namespace viduvurar::exec::test {
namespace {

using sql::Collation;
using sql::ValueTag;

Value hash_join_I(std::int64_t v) { return Value::integer(v); }
Value hash_join_N() { return Value::null(); }

// l(id, k, x) and r(id, k, x).
class HashJoinTest : public ::testing::Test {
 protected:
  sql::TableSchema l = table_of("l", {{"id"}, {"k"}, {"x"}});
  sql::TableSchema r = table_of("r", {{"id"}, {"k"}, {"x"}});

  // Key k holds a value with two partners on the right (1), one with none (2) and a NULL. The ids
  // 1, 2, 3 ascend, so these rows also meet the claim made by the ordered option when the join is
  // on l.id.
  std::vector<JRow> left_rows() const {
    return {row({hash_join_I(1), hash_join_I(1), hash_join_I(10)}), row({hash_join_I(2), hash_join_I(2), hash_join_I(20)}), row({hash_join_I(3), hash_join_N(), hash_join_I(30)})};
  }
  // Key 1 appears twice, key 3 matches no l.k but does match l.id 3, and the NULL key matches
  // nothing. Each x differs, so a row can be told from its x alone when a projection drops the id.
  std::vector<JRow> right_rows() const {
    return {row({hash_join_I(10), hash_join_I(1), hash_join_I(1)}), row({hash_join_I(11), hash_join_I(1), hash_join_I(2)}), row({hash_join_I(12), hash_join_I(3), hash_join_I(3)}),
            row({hash_join_I(13), hash_join_N(), hash_join_I(4)})};
  }

  struct Options {
    // Claims that the left rows ascend on l.id, which lets the join choose a merge. It is passed
    // on unchecked, so a test can make a false claim on purpose.
    bool ordered = false;
    const CancelToken* token = nullptr;
    // Positions 0 to 2 are the columns of l and 3 to 5 those of r, so {0, 5} picks l.id and r.x.
    std::vector<std::uint32_t> projection;  // combined positions; empty: none
    std::string where;                      // decided by the join on its rows; empty: none
  };

  // Parses the FROM clause, takes the kind, condition and keys from its single join, and runs
  // execute_join over the given rows. The rows come from the arguments and not from a table; the
  // clause only supplies names and the condition. Both sides must have three columns, because the
  // widths are fixed at 3.
  Result<std::vector<JRow>, sql::SqlError> join(std::string_view from_clause, std::vector<JRow> left,
                                                std::vector<JRow> right, const Options& o) {
    const sql::SelectStmt s = parse_block(std::string("SELECT * FROM ") + std::string(from_clause));
    EXPECT_EQ(s.joins.size(), 1u) << from_clause;
    const sql::JoinClause& j = s.joins.at(0);
    std::vector<JoinSource> sources{{source_qualifier(s.from, s.from_alias), &l},
                                    {source_qualifier(j.table.name, j.table.alias), &r}};
    const OutputColumns layout = concat_source_columns(sources);
    const JoinKeys keys = extract_join_keys(j, layout, 3);
    const JoinProjection proj = build_join_projection(o.projection, 3);
    JoinSpec spec;
    spec.kind = j.join_type;
    // A CROSS JOIN may come without an ON clause; the null condition then lets every pair through.
    spec.on = j.on_clause ? j.on_clause->get() : nullptr;
    spec.layout = &layout;
    spec.left_width = 3;
    spec.right_width = 3;
    spec.left_ordered = o.ordered;
    // Position 0 is l.id, the column that the ordered claim is about. A join keyed on l.k gains
    // nothing from that claim.
    spec.left_key_position = 0;
    spec.projection = o.projection.empty() ? nullptr : &proj;
    spec.keys = &keys;
    spec.token = o.token;
    if (o.where.empty()) return execute_join(std::move(left), right, spec);
    // The rows' layout: picked whenever there are picks.
    const bool picked = !o.projection.empty();
    // The filter sees rows as the join hands them out, so its columns are resolved against the
    // picked layout. A WHERE text given together with a projection may therefore only name picked
    // columns.
    const OutputColumns out_layout = picked ? select_join_columns(layout, o.projection) : layout;
    const eval::ColumnScope scope = eval::build_column_scope(out_layout);
    // The surrounding SELECT exists only to get the WHERE text parsed. Its FROM clause is never
    // run, and the column names are resolved through the scope built above.
    const sql::SelectStmt w = parse_block("SELECT * FROM l JOIN r ON true WHERE " + o.where);
    const ScanFilterProgram program = ScanFilterProgram::compile(**w.where_clause, scope, {});
    // The spec keeps only a pointer to the program, as it does for the layout, keys and
    // projection. All of them are locals here, which works because the join finishes before this
    // function returns.
    spec.where = &program;
    return execute_join(std::move(left), right, spec);
  }

  static Options opt(bool ordered, const CancelToken* token = nullptr, std::vector<std::uint32_t> projection = {},
                     std::string where = {}) {
    Options o;
    o.ordered = ordered;
    o.token = token;
    o.projection = std::move(projection);
    o.where = std::move(where);
    return o;
  }

  std::string ids(std::string_view from_clause) { return ids(from_clause, opt(false)); }
  // Renders positions 0 and 3, which are l.id and r.id only while the rows have their full width.
  // Tests that pass a projection call join themselves and choose their own positions.
  std::string ids(std::string_view from_clause, const Options& o) {
    auto out = join(from_clause, left_rows(), right_rows(), o);
    if (!out.ok()) return "ERROR: " + out.error().message();
    return render_rows(*out, {0, 3});
  }
};

// Matches follow left row order and then right row order. An unmatched left row stays in its
// place, while unmatched right rows come last. NULL keys do not match each other, so the FULL join
// on k gives (3,None) and (None,13) as separate rows. In the RIGHT join with l.x > 10, the only
// key matches have l.x = 10, so all four right rows come out unmatched.
TEST_F(HashJoinTest, JoinKindsInNaturalOrder) {
  struct Case {
    const char* from;
    const char* expected;
  };
  const Case cases[] = {
      {"l JOIN r ON l.k = r.k", "(1,10)(1,11)"},
      {"l LEFT JOIN r ON l.k = r.k", "(1,10)(1,11)(2,None)(3,None)"},
      {"l RIGHT JOIN r ON l.k = r.k", "(1,10)(1,11)(None,12)(None,13)"},
      {"l FULL OUTER JOIN r ON l.k = r.k", "(1,10)(1,11)(2,None)(3,None)(None,12)(None,13)"},
      {"l CROSS JOIN r",
       "(1,10)(1,11)(1,12)(1,13)(2,10)(2,11)(2,12)(2,13)(3,10)(3,11)(3,12)(3,13)"},
      {"l JOIN r ON l.k = r.k AND r.id > 10", "(1,11)"},
      {"l LEFT JOIN r ON r.x > 2", "(1,12)(1,13)(2,12)(2,13)(3,12)(3,13)"},
      {"l RIGHT JOIN r ON r.k = l.k AND l.x > 10", "(None,10)(None,11)(None,12)(None,13)"},
      {"l FULL JOIN r ON l.k + 0 = r.k", "(1,10)(1,11)(2,None)(3,None)(None,12)(None,13)"},
      {"l JOIN r ON r.x", "(1,10)(1,11)(1,12)(1,13)(2,10)(2,11)(2,12)(2,13)(3,10)(3,11)(3,12)(3,13)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(c.from), c.expected) << c.from;
    // Keyed on the left primary key (l.id = r.k) the merge may serve INNER.
    EXPECT_EQ(ids(c.from, opt(true)), c.expected) << c.from << " (ordered)";
  }
}

// Joined on l.id, id 1 meets rows 10 and 11, id 2 meets nothing and id 3 meets row 12. Row 13 has
// a NULL key, so only the RIGHT join shows it. A CROSS JOIN that carries an ON condition gives the
// same rows as an INNER join.
TEST_F(HashJoinTest, OrderedMergeAndMapAgree) {
  struct Case {
    const char* from;
    const char* expected;
  };
  const Case cases[] = {
      {"l JOIN r ON l.id = r.k", "(1,10)(1,11)(3,12)"},
      {"l CROSS JOIN r ON l.id = r.k", "(1,10)(1,11)(3,12)"},
      {"l LEFT JOIN r ON l.id = r.k", "(1,10)(1,11)(2,None)(3,12)"},
      {"l RIGHT JOIN r ON l.id = r.k", "(1,10)(1,11)(3,12)(None,13)"},
  };
  for (const Case& c : cases)
    for (bool ordered : {false, true}) EXPECT_EQ(ids(c.from, opt(ordered)), c.expected) << c.from;
}

TEST_F(HashJoinTest, OrderedFlagIsCheckedAgainstRepeatedOrUnsortedLeftKeys) {
  // The caller claims ascending primary keys but the rows repeat or descend:
  // every match must still come out, in left order.
  const std::vector<std::vector<JRow>> lefts = {
      {row({hash_join_I(1), hash_join_I(0), hash_join_I(0)}), row({hash_join_I(1), hash_join_I(0), hash_join_I(0)})},
      {row({hash_join_I(3), hash_join_I(0), hash_join_I(0)}), row({hash_join_I(1), hash_join_I(0), hash_join_I(0)})},
  };
  // In the first case both left rows have id 1 and each must produce 10 and 11. In the second, id
  // 3 comes before id 1; a merge that only moves forward would already be past key 1 on the right
  // and lose the last two pairs.
  const char* expected[] = {"(1,10)(1,11)(1,10)(1,11)", "(3,12)(1,10)(1,11)"};
  for (std::size_t i = 0; i < lefts.size(); ++i) {
    auto out = join("l JOIN r ON l.id = r.k", lefts[i], right_rows(), opt(true));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(render_rows(*out, {0, 3}), expected[i]);
  }
}

TEST_F(HashJoinTest, EqualRightKeysComeOutInRightRowOrder) {
  // 1,000 right rows whose keys repeat out of order; the left rows ascend on
  // their primary key, so the merge sorts (key, position) pairs.
  std::vector<JRow> right;
  // The keys run 0, 7, 4, 1, 8 and so on, and each of the ten values occurs 100 times. Ten left
  // rows with 100 matches each give the 1,000 rows expected below.
  for (std::int64_t i = 0; i < 1000; ++i) right.push_back(row({hash_join_I(i), hash_join_I((i * 37) % 10), hash_join_I(0)}));
  std::vector<JRow> left;
  for (std::int64_t i = 0; i < 10; ++i) left.push_back(row({hash_join_I(i), hash_join_I(0), hash_join_I(0)}));
  CancelToken token;
  // The token is never cancelled: the result has to be the same whether or not the join has a
  // token to watch.
  for (const CancelToken* t : {static_cast<const CancelToken*>(nullptr), static_cast<const CancelToken*>(&token)}) {
    for (bool ordered : {true, false}) {
      auto out = join("l JOIN r ON l.id = r.k", left, right, opt(ordered, t));
      ASSERT_TRUE(out.ok());
      ASSERT_EQ(out->size(), 1000u);
      for (std::size_t i = 1; i < out->size(); ++i) {
        // Position 0 is l.id and position 3 is r.id, which equals the row's position in the right
        // input. Left ids may not fall, and within one left id the right ids must strictly rise,
        // which rules out both reordered and repeated matches.
        const auto lk = (*out)[i - 1][0].as_int(), k = (*out)[i][0].as_int();
        ASSERT_LE(lk, k);
        if (lk == k) {
          ASSERT_LT((*out)[i - 1][3].as_int(), (*out)[i][3].as_int()) << "ordered=" << ordered;
        }
      }
    }
  }
}

// Only one side gets a REAL key at a time, once on right row 11 and once on left row 1. The rows
// must match either way, since 1 equals 1.0 across the two types.
TEST_F(HashJoinTest, IntegerPathDeclinesOnOtherKeyTypes) {
  // A REAL key on either side: the general path matches 1 with 1.0.
  std::vector<JRow> right = right_rows();
  right[1][1] = Value::real(1.0);
  std::vector<JRow> left = left_rows();
  left[0][1] = Value::real(1.0);
  for (bool real_left : {false, true}) {
    auto out = join("l JOIN r ON l.k = r.k", real_left ? left : left_rows(), real_left ? right_rows() : right, opt(false));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(render_rows(*out, {0, 3}), "(1,10)(1,11)");
  }

  std::vector<JRow> hand_back = left_rows();
  JoinCountdown countdown(nullptr);
  // Calls the integer join directly on column k of both sides. One REAL key on the right is enough
  // to make it decline instead of giving a partial result.
  auto o = join_integer_key(hand_back, right, JoinType::Inner, 1, 1, 3, 3, false, nullptr, countdown);
  ASSERT_TRUE(o.ok());
  const auto* declined = std::get_if<IntegerJoinDeclined>(&*o);
  ASSERT_NE(declined, nullptr);
  // A decline is not an error: it returns the left rows complete and in their old order, so that
  // the caller can go on to the general join with them.
  EXPECT_EQ(render_rows(declined->left, {0, 1, 2}), render_rows(left_rows(), {0, 1, 2}));
}

TEST_F(HashJoinTest, ProjectionNarrowsEveryJoin) {
  // Rows are now two columns wide, so the checks below render positions 0 and 1 and not 0 and 3.
  const Options narrow = opt(false, nullptr, {0, 5});  // l.id, r.x
  auto out = join("l LEFT JOIN r ON l.k = r.k", left_rows(), right_rows(), narrow);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(render_rows(*out, {0, 1}), "(1,1)(1,2)(2,None)(3,None)");
  out = join("l FULL JOIN r ON l.k = r.k", left_rows(), right_rows(), narrow);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(render_rows(*out, {0, 1}), "(1,1)(1,2)(2,None)(3,None)(None,3)(None,4)");
  // A residual conjunct, a computed key, no key at all: the condition reads
  // columns the picks leave out, the rows are picked after it decided.
  const struct {
    const char* from;
    const char* expected;
  } residual[] = {
      {"l JOIN r ON l.k = r.k AND r.x > 1", "(1,2)"},
      {"l LEFT JOIN r ON l.k = r.k AND r.id > 10", "(1,2)(2,None)(3,None)"},
      {"l LEFT JOIN r ON r.k = l.k + 1", "(1,None)(2,3)(3,None)"},
      {"l FULL JOIN r ON r.k = l.k * 1 AND r.id <> 11", "(1,1)(2,None)(3,None)(None,2)(None,3)(None,4)"},
      {"l RIGHT JOIN r ON r.x > l.id + 2", "(1,4)(None,1)(None,2)(None,3)"},
  };
  // For r.k = l.k + 1, only l.id 2 finds a partner: 2 + 1 = 3 is the key of row 12, whose x is 3.
  // For r.x > l.id + 2, id 1 needs an x above 3 and gets row 13, and the other ids get nothing. In
  // the FULL join, row 11 loses its match to the residual and reappears as (None,2).
  for (const auto& c : residual) {
    out = join(c.from, left_rows(), right_rows(), narrow);
    ASSERT_TRUE(out.ok()) << c.from;
    // Rows padded with NULLs must have the narrow width too, not only the matched ones.
    for (const JRow& row : *out) EXPECT_EQ(row.size(), 2u) << c.from;
    EXPECT_EQ(render_rows(*out, {0, 1}), c.expected) << c.from;
  }
}

// With one side empty there is no row to take a width from, so the NULL padding relies on the
// widths in the spec. In the second join r.id is still found at position 3, behind three NULLs.
TEST_F(HashJoinTest, EmptySides) {
  auto out = join("l FULL JOIN r ON l.k = r.k", left_rows(), {}, opt(false));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(render_rows(*out, {0, 3}), "(1,None)(2,None)(3,None)");
  out = join("l FULL JOIN r ON l.k = r.k", {}, right_rows(), opt(false));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(render_rows(*out, {0, 3}), "(None,10)(None,11)(None,12)(None,13)");
}

TEST_F(HashJoinTest, ResidualErrorsAndCancellationEndTheJoin) {
  EXPECT_EQ(ids("l JOIN r ON l.k = r.k AND r.x / 0 = 1"), "ERROR: division by zero");
  CancelToken token;
  token.cancel();
  // A cancelled token ends even this join of three by four rows, far smaller than the 256 steps
  // between two tests of a countdown.
  EXPECT_EQ(ids("l JOIN r ON l.k = r.k", opt(false, &token)), "ERROR: storage error: the operation was cancelled");


  // The countdown tests the token once every 256 steps.
  JoinCountdown countdown(&token);
  // Steps 1 to 255 pass although the token is already cancelled; step 256 is the first to look at
  // it. Work between two tests can therefore go on for a while after a cancel.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(countdown.step().ok());
  EXPECT_FALSE(countdown.step().ok());
}

TEST_F(HashJoinTest, RowFilterKeepsWhatFilteringTheJoinKeeps) {
  // Every algorithm (merge, integer map, hash with and without a residual
  // condition, every kind, with and without picks): the join deciding WHERE
  // on its rows gives the rows of the unfiltered join that pass it, in order.
  const char* froms[] = {
      "l JOIN r ON l.k = r.k",          "l LEFT JOIN r ON l.k = r.k",   "l RIGHT JOIN r ON l.k = r.k",
      "l FULL OUTER JOIN r ON l.k = r.k", "l JOIN r ON l.id = r.k",     "l LEFT JOIN r ON l.id = r.k",
      "l CROSS JOIN r",                 "l FULL JOIN r ON l.k + 0 = r.k", "l LEFT JOIN r ON r.x > 2",
      "l JOIN r ON l.k = r.k AND r.id > 10",
  };
  // The filters mix NULL tests with comparisons. The first keeps only left rows without a partner,
  // since r.x is never NULL in the data. With l.x < r.x * 10, the pair (1,10) fails because 10 <
  // 10 is false, and (1,11) passes because 10 < 20.
  const char* wheres[] = {"r.x IS NULL", "l.x < r.x * 10", "l.id IS NULL OR r.id > 11",
                          "coalesce(l.x, 0) + coalesce(r.x, 0) > 11", "r.k = 1"};
  // Leaves out only position 1, l.k. Many of the ON conditions read that column, so the join must
  // evaluate them before it narrows the rows.
  const std::vector<std::uint32_t> picks = {0, 2, 3, 4, 5};  // every column the filters read
  // Ten joins, five filters, two ordered settings and two projection settings make 200
  // combinations. Each one runs the join twice, without and with the filter, and compares the
  // results.
  for (const char* from : froms) {
    for (const char* where : wheres) {
      for (bool ordered : {false, true}) {
        for (bool picked : {false, true}) {
          SCOPED_TRACE(std::string(from) + " WHERE " + where + (ordered ? " (ordered)" : "") +
                       (picked ? " (picked)" : ""));
          const std::vector<std::uint32_t> projection = picked ? picks : std::vector<std::uint32_t>{};
          auto all = join(from, left_rows(), right_rows(), opt(ordered, nullptr, projection));
          ASSERT_TRUE(all.ok());
          // The full width tells whether the picks applied.
          const bool applied = picked && !all->empty() && (*all)[0].size() == picks.size();
          std::vector<JoinSource> sources{{"l", &l}, {"r", &r}};
          const OutputColumns full = concat_source_columns(sources);
          const OutputColumns layout = applied ? select_join_columns(full, picks) : full;
          const eval::ColumnScope scope = eval::build_column_scope(layout);
          const sql::SelectStmt w = parse_block(std::string("SELECT * FROM l JOIN r ON true WHERE ") + where);
          const ScanFilterProgram program = ScanFilterProgram::compile(**w.where_clause, scope, {});
          std::vector<JRow> expected;
          // The result of passes is dereferenced without a check, so a filter added to the list
          // must not fail on these rows. A row is moved out only after it has been tested.
          for (JRow& row : *all)
            if (*program.passes(row, nullptr)) expected.push_back(std::move(row));
          auto got = join(from, left_rows(), right_rows(), opt(ordered, nullptr, projection, where));
          ASSERT_TRUE(got.ok()) << got.error().message();
          const std::size_t width = expected.empty() ? 0 : expected[0].size();
          ASSERT_EQ(got->size(), expected.size());
          // Rows are compared index by index, so a filtered join that keeps the right rows in
          // another order fails here.
          for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ((*got)[i].size(), width);
            for (std::size_t c = 0; c < width; ++c)
              EXPECT_TRUE(sql::values_equal((*got)[i][c], expected[i][c])) << "row " << i << " column " << c;
          }
        }
      }
    }
  }
}

TEST_F(HashJoinTest, RowFilterErrorsComeAfterTheJoinsOwn) {
  // The WHERE clause fails on the first joined row; the residual ON condition
  // fails later (l.id 2 meets no match, so the second pair with r.id 11 is
  // the division by zero): the join's error is the one reported.
  EXPECT_EQ(ids("l JOIN r ON l.k = r.k AND 10 / (r.id - 11) >= 0", opt(false, nullptr, {}, "l.x / (r.x - 1) > 0")),
            "ERROR: division by zero");
  // The first joined row has l.x = 10, so the text to cast is 'a10'. With no error from the join
  // itself, the filter's error is the one returned.
  EXPECT_EQ(ids("l JOIN r ON l.k = r.k", opt(false, nullptr, {}, "CAST('a' || l.x AS INTEGER) > r.x")),
            "ERROR: invalid value: cannot cast 'a10' to INTEGER");
  // A failing row the join never builds is never tested.
  EXPECT_EQ(ids("l JOIN r ON l.k = r.k", opt(false, nullptr, {}, "10 / (l.id - 3) + r.x < 0")), "(1,10)(1,11)");
  CancelToken token;
  token.cancel();
  // This filter would fail on every row, yet the cancellation is what gets reported.
  EXPECT_EQ(ids("l JOIN r ON l.k = r.k", opt(false, &token, {}, "l.x / 0 > 1")),
            "ERROR: storage error: the operation was cancelled");
}

// ---- Key index ------------------------------------------------------------

JoinKeys one_key(Collation c = Collation::Binary) {
  JoinKeys k;
  // The key is column 0 on both sides, so the tests that use it have rows of a single column.
  k.pairs = {{0, 0, true}};
  k.collations = {c};
  return k;
}

// Looks up one left row as a join would: first the hash probe, then the converting probe if the
// first one asks for it. The text returned names the path taken and the right row positions in the
// order found, as in "slow: 0 2", so a test checks both at once.
std::string probe(JoinHashTable& t, const JoinKeys& keys, const std::vector<JRow>& right, const JRow& left) {
  JoinCountdown countdown(nullptr);
  const HashProbe fast = probe_join_hash(t, left, keys);
  std::vector<std::uint32_t> got;
  std::string path = "fast";
  if (fast.needs_conversion) {
    auto slow = probe_join_keys(t, left, keys, right, nullptr, countdown);
    if (!slow.ok()) return "ERROR";
    // The positions are copied because the slow result ends with this block.
    got.assign(slow->positions().begin(), slow->positions().end());
    path = "slow";
  } else {
    got.assign(fast.candidates.begin(), fast.candidates.end());
  }
  std::string out = path + ":";
  for (std::uint32_t p : got) out += " " + std::to_string(p);
  return out;
}

// The text must be a valid date, as the conversion result is dereferenced unchecked; the same
// holds for ts below.
Value date(const char* s) { return *sql::coerce_value(Value::text(s), sql::DataType::of(ValueTag::Date)); }
Value ts(const char* s) { return *sql::coerce_value(Value::text(s), sql::DataType::of(ValueTag::Timestamp)); }

TEST(JoinKeyIndex, CrossTypeProbes) {
  struct Case {
    const char* name;
    std::vector<JRow> right;
    JRow left;
    Collation collation;
    const char* expected;
    bool typed;  // the typed index serves the slow probe
  };
  // Integers against reals and NOCASE texts need no conversion and stay on the fast path. Dates
  // against texts or timestamps take the slow one, where a text that is no date, such as 'nope',
  // is passed over without an error. A date equals a timestamp at midnight but not one second
  // later. A right column of one type uses the typed index, a mixed one the coercion index.
  const std::vector<Case> cases = {
      {"integer meets real", {{Value::real(1.0)}, {Value::real(2.0)}}, {Value::integer(1)}, Collation::Binary,
       "fast: 0", false},
      {"nocase text", {{Value::text("abc")}, {Value::text("ABC")}, {Value::text("x")}}, {Value::text("Abc")},
       Collation::NoCase, "fast: 0 1", false},
      {"text meets date column", {{date("2024-01-01")}, {date("2024-01-02")}}, {Value::text("2024-01-02")},
       Collation::Binary, "slow: 1", true},
      {"date meets text dates", {{Value::text("2024-01-02")}, {Value::text("nope")}, {Value::text("2024-01-02")}},
       {date("2024-01-02")}, Collation::Binary, "slow: 0 2", true},
      {"date meets midnight timestamp", {{ts("2024-01-02 00:00:00")}, {ts("2024-01-02 00:00:01")}},
       {date("2024-01-02")}, Collation::Binary, "slow: 0", true},
      {"mixed date and text column", {{date("2024-01-02")}, {Value::text("2024-01-02")}, {Value::text("zz")}},
       {Value::text("2024-01-02")}, Collation::Binary, "slow: 0 1", false},
      {"mixed column, date probe", {{date("2024-01-02")}, {Value::text("2024-01-02")}, {ts("2024-01-02 00:00:00")}},
       {date("2024-01-02")}, Collation::Binary, "slow: 0 1 2", false},
      {"null keys never indexed", {{hash_join_N()}, {hash_join_I(5)}}, {hash_join_I(5)}, Collation::Binary, "fast: 1", false},
  };
  for (const Case& c : cases) {
    const JoinKeys keys = one_key(c.collation);
    JoinCountdown countdown(nullptr);
    auto t = prepare_join_keys(c.right, nullptr, keys, countdown);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(probe(*t, keys, c.right, c.left), c.expected) << c.name;
    // Which index was used is checked for slow probes only; the typed field of the fast cases is
    // not read.
    if (std::string_view(c.expected).starts_with("slow")) {
      EXPECT_EQ(t->typed_index() != nullptr, c.typed) << c.name;
      EXPECT_EQ(t->coercion_index() != nullptr, !c.typed) << c.name;
    }
  }
}

TEST(JoinKeyIndex, SlowProbeFollowsTheMostSelectiveKey) {
  // Two keys over a column mixing DATE and TEXT: the first key matches every
  // row, the second none, so the probe ends empty at the second key.
  JoinKeys keys;
  keys.pairs = {{0, 0, true}, {1, 1, true}};
  keys.collations = {Collation::Binary, Collation::Binary};
  std::vector<JRow> right;
  // Even rows hold the text and odd rows the equal DATE, while the second key is the row number.
  // Probing with 99 thus finds nothing, and probing with 3 finds row 3, whose first key is a DATE
  // met by a text.
  for (int i = 0; i < 10; ++i)
    right.push_back(row({i % 2 ? date("2024-01-02") : Value::text("2024-01-02"), Value::integer(i)}));
  JoinCountdown countdown(nullptr);
  auto t = prepare_join_keys(right, nullptr, keys, countdown);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(probe(*t, keys, right, row({Value::text("2024-01-02"), Value::integer(99)})), "slow:");
  EXPECT_EQ(probe(*t, keys, right, row({Value::text("2024-01-02"), Value::integer(3)})), "slow: 3");
}

TEST(JoinKeyIndex, SelectionIndexesOnlyListedRows) {
  const std::vector<JRow> right = {{hash_join_I(1)}, {hash_join_I(1)}, {hash_join_I(1)}};
  const std::vector<std::uint32_t> selection{2, 0};
  JoinCountdown countdown(nullptr);
  auto t = prepare_join_keys(right, &selection, one_key(), countdown);
  ASSERT_TRUE(t.ok());
  // Positions count in the full right input and follow the selection's order, hence 2 before 0.
  // Row 1 has the same key but is not listed, so it is not found.
  EXPECT_EQ(probe(*t, one_key(), right, {hash_join_I(1)}), "fast: 2 0");
}

TEST_F(HashJoinTest, CrossTypeJoinThroughTheIndex) {
  // Left TEXT keys against a right column mixing DATE and TEXT.
  std::vector<JRow> left = {row({hash_join_I(1), Value::text("2024-01-02"), hash_join_I(0)}), row({hash_join_I(2), Value::text("x"), hash_join_I(0)})};
  std::vector<JRow> right = {row({hash_join_I(10), date("2024-01-02"), hash_join_I(0)}), row({hash_join_I(11), Value::text("2024-01-02"), hash_join_I(0)}),
                             row({hash_join_I(12), Value::text("2024-01-03"), hash_join_I(0)})};
  // The text key of left row 1 equals the DATE in row 10 after conversion and the TEXT in row 11
  // directly. The key 'x' is no date; it simply finds no match, and its row is padded with NULLs.
  auto out = join("l LEFT JOIN r ON l.k = r.k", left, right, opt(false));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(render_rows(*out, {0, 3}), "(1,10)(1,11)(2,None)");
}

}  // namespace
}  // namespace viduvurar::exec::test
