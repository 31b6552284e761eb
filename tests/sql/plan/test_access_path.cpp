// Access-path planning over tables made by CREATE TABLE: primary-key
// lookups, ranges and prefixes, secondary-index paths and their ranking, and
// the conversion of key bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/index_range_cover.hpp"
#include "sql/plan/key_bound.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::plan::testing {
namespace {

using sql::Value;

// Encodes one value alone. Encoding more values into the same buffer appends to it, so the result
// for a first key column is also the byte prefix of every composite key that starts with that
// value.
ByteBuffer key_of(const Value& v) {
  ByteBuffer out;
  sql::encode_key_value(v, out);
  return out;
}

// The tag check comes first so that an integer 3 and a real 3.0 never pass as the same bound.
// Comparing encoded bytes also lets a NaN match itself, which == on doubles would deny.
bool same(const Value& a, const Value& b) {
  // Key-level identity: the two zeros differ.
  return a.tag() == b.tag() && key_of(a) == key_of(b);
}

class Planner : public PlanTest {
 protected:
  // Parses the text as a WHERE clause and plans it with the given options. Left at their defaults,
  // the options do not ask for IN-list probes, so such lists end in a scan here.
  AccessPath plan(const sql::TableSchema& t, std::string_view where, const PathOptions& options = {},
                  std::span<const Value> params = {}) {
    const sql::Expr e = parse_where(where);
    return plan_access_path(t, &e, false, params, options);
  }
};

TEST(CoerceKeyBound, ConvertsToTheKeyColumnsType) {
  const auto I = sql::DataType::of(sql::ValueTag::Integer);
  const auto R = sql::DataType::of(sql::ValueTag::Real);
  const auto T = sql::DataType::of(sql::ValueTag::Text);
  const auto TS = sql::DataType::of(sql::ValueTag::Timestamp);
  const auto D = sql::DataType::of(sql::ValueTag::Date);
  const auto TM = sql::DataType::of(sql::ValueTag::Time);
  // Timestamps count microseconds from 1970-01-01: 19875 days of 86,400,000,000 microseconds give
  // 1,717,200,000,000,000. The LL suffixes keep the product in 64 bits.
  const std::int64_t june_first = 19875LL * 86'400'000'000LL;  // 2024-06-01 00:00:00
  // One above the largest 64-bit integer, yet exact as a double. No INTEGER key can equal it or
  // exceed it, so both cases that use it expect no bound.
  const double big = 9223372036854775808.0;  // 2^63
  // An INTEGER column rounds a fractional bound up and adjusts the operator: x < 2.5 becomes x <
  // 3, x > 2.5 becomes x >= 3, and x > -2.5 becomes x >= -2. A REAL column has two zero keys, -0.0
  // just before 0.0, so >= and < use -0.0, > and <= use 0.0, and = has no single key to name.
  struct Case {
    sql::DataType column;
    BinOp op;
    Value value;
    // Empty when the value yields no usable bound for the column, which is different from a bound
    // that matches no rows.
    std::optional<KeyBound> expected;
  } cases[] = {
      {I, BinOp::Eq, Value::real(5.0), KeyBound{BinOp::Eq, Value::integer(5)}},
      {I, BinOp::Eq, Value::real(5.5), std::nullopt},
      {I, BinOp::Eq, Value::real(big), std::nullopt},
      {I, BinOp::Eq, Value::real(std::nan("")), std::nullopt},
      {I, BinOp::Lt, Value::real(2.5), KeyBound{BinOp::Lt, Value::integer(3)}},
      {I, BinOp::GtEq, Value::real(2.5), KeyBound{BinOp::GtEq, Value::integer(3)}},
      {I, BinOp::Gt, Value::real(2.5), KeyBound{BinOp::GtEq, Value::integer(3)}},
      {I, BinOp::LtEq, Value::real(3.0), KeyBound{BinOp::Lt, Value::integer(4)}},
      {I, BinOp::Gt, Value::real(-2.5), KeyBound{BinOp::GtEq, Value::integer(-2)}},
      {I, BinOp::GtEq, Value::real(-1e300), KeyBound{BinOp::GtEq, Value::integer(std::numeric_limits<std::int64_t>::min())}},
      {I, BinOp::Gt, Value::real(big), std::nullopt},
      {I, BinOp::Gt, Value::text("abc"), std::nullopt},
      {I, BinOp::Eq, Value::interval(1, 0, 0), std::nullopt},
      {R, BinOp::Eq, Value::integer(3), KeyBound{BinOp::Eq, Value::real(3.0)}},
      {R, BinOp::Eq, Value::real(0.0), std::nullopt},
      {R, BinOp::GtEq, Value::real(0.0), KeyBound{BinOp::GtEq, Value::real(-0.0)}},
      {R, BinOp::Lt, Value::real(-0.0), KeyBound{BinOp::Lt, Value::real(-0.0)}},
      {R, BinOp::Gt, Value::real(-0.0), KeyBound{BinOp::Gt, Value::real(0.0)}},
      {R, BinOp::LtEq, Value::integer(0), KeyBound{BinOp::LtEq, Value::real(0.0)}},
      {T, BinOp::Eq, Value::text("x"), KeyBound{BinOp::Eq, Value::text("x")}},
      {T, BinOp::Eq, Value::integer(1), std::nullopt},
      {T, BinOp::Eq, Value::null(), std::nullopt},
      // A text bounds a date or time column as the comparison converts it.
      {TS, BinOp::Gt, Value::text("2024-06-01"), KeyBound{BinOp::Gt, Value::timestamp(june_first)}},
      {TS, BinOp::Eq, Value::text("2024-06-01 02:00:00+02:00"), KeyBound{BinOp::Eq, Value::timestamp(june_first)}},
      {TS, BinOp::Lt, Value::text("soon"), std::nullopt},
      {D, BinOp::GtEq, Value::text("2024-06-01"), KeyBound{BinOp::GtEq, Value::date(19875)}},
      {TM, BinOp::LtEq, Value::text("12:30"), KeyBound{BinOp::LtEq, Value::time(45'000'000'000)}},
      {TS, BinOp::Eq, Value::integer(1), std::nullopt},
      {T, BinOp::Eq, Value::timestamp(june_first), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << sql::binop_name(c.op) << " " << sql::fmt_data_type(c.column));
    const auto got = coerce_key_bound(c.column, c.op, c.value);
    // Both sides must agree on whether a bound exists before either is dereferenced. The next line
    // then skips the cases where neither has one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->op, c.expected->op);
    // The tag is part of this check, so a bound on a DATE column must come back as a date and not
    // as the text it was written in.
    EXPECT_TRUE(same(got->value, c.expected->value));
  }
}

// The spans of a backward walk in descending value order: every stored key
// of the column lies below exactly the `below` key of the span that should
// meet it first and, walking back from there, is met before the span's
// first foreign key (a key of the span before it in the walk lies at or
// above that `below`).
TEST(DescendingKeySpans, StartEachSpanAboveItsOwnKeysOnly) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Plays the part of an equality on a leading index column: every span has to stay inside the
  // keys that begin with these bytes.
  const ByteBuffer prefix = key_of(Value::integer(7));
  const ByteBuffer suffix = key_of(Value::integer(42));  // the primary key after the part
  // Builds a whole index entry: prefix, value, then primary key. The trailing bytes matter because
  // the encoding of 2.0 alone sorts before an entry for 2.0, so an inclusive bound has to lie
  // above the longer key too.
  auto entry = [&](const Value& v) {
    ByteBuffer k = prefix;
    sql::encode_key_value(v, k);
    k.insert(k.end(), suffix.begin(), suffix.end());
    return k;
  };
  // A span without `below` starts at the end of the tree, so every key counts as lying under it.
  // Otherwise the unsigned byte order of the keys decides.
  auto below = [](const ByteBuffer& key, const KeySpan& span) {
    return !span.below || std::lexicographical_compare(key.begin(), key.end(), span.below->begin(), span.below->end());
  };
  // Negating a NaN flips its sign bit, and the key encoding then places it under -infinity instead
  // of above +infinity. One SQL value therefore sits at both ends of the key order.
  const ByteBuffer nan_above = entry(Value::real(nan)), nan_below = entry(Value::real(-nan));
  const ByteBuffer plus_inf = entry(Value::real(kInf)), minus_inf = entry(Value::real(-kInf));
  const ByteBuffer null_key = entry(Value::null());

  // Descending value order starts with the NaNs, although some of them are stored at the low end.
  // The walk therefore jumps: NaNs above +infinity, NaNs below -infinity, the ordinary numbers,
  // then the NULLs.
  KeySpans all = descending_key_spans(prefix, every_real_bounds(), NullKeys::Last);
  ASSERT_EQ(all.spans.size(), 4u);
  EXPECT_EQ(all.prefix_size, prefix.size());
  // These references point into `all.spans` and are good only until `all` is assigned again
  // further down.
  const KeySpan &above = all.spans[0], &under = all.spans[1], &range = all.spans[2], &nulls = all.spans[3];
  EXPECT_TRUE(above.nan_keys && above.above_infinity);
  EXPECT_TRUE(under.nan_keys && !under.above_infinity);
  EXPECT_TRUE(!range.nan_keys && !range.null_keys);
  EXPECT_TRUE(nulls.null_keys);
  for (const KeySpan& span : all.spans)  // the verdicts read the prefix from `seek`
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), span.seek.begin()));
  EXPECT_TRUE(below(nan_above, above));
  // The key for 8 is the first one past prefix 7. If it lay below the start, the walk would begin
  // among entries that belong to another equality value.
  EXPECT_FALSE(below(key_of(Value::integer(8)), above));  // the next prefix
  EXPECT_TRUE(below(nan_below, under));
  // The start of this span falls between the low NaNs and -infinity, so the numbers are left for
  // the next span and are not met twice.
  EXPECT_FALSE(below(minus_inf, under));
  EXPECT_TRUE(below(plus_inf, range));
  EXPECT_FALSE(below(nan_above, range));
  EXPECT_TRUE(below(null_key, nulls));
  // NULL keys sort under even the low NaNs, so the last span has to start between the two groups.
  EXPECT_FALSE(below(nan_below, nulls));

  // NULLS FIRST puts their span first; a strict bound holds no NaN span and
  // starts below its key, an inclusive one above every key of its value.
  all = descending_key_spans(prefix, every_real_bounds(), NullKeys::First);
  ASSERT_EQ(all.spans.size(), 4u);
  EXPECT_TRUE(all.spans[0].null_keys);
  // A column < 2.0 admits neither NaN nor NULL, which leaves a single span. Its start excludes the
  // entry for 2.0 itself, while 1.5 remains reachable.
  const KeySpans strict = descending_key_spans(prefix, {KeyBound{BinOp::Lt, Value::real(2.0)}}, NullKeys::InKeyOrder);
  ASSERT_EQ(strict.spans.size(), 1u);
  EXPECT_TRUE(below(entry(Value::real(1.5)), strict.spans[0]));
  EXPECT_FALSE(below(entry(Value::real(2.0)), strict.spans[0]));
  const KeySpans inclusive =
      descending_key_spans(prefix, {KeyBound{BinOp::LtEq, Value::real(2.0)}}, NullKeys::InKeyOrder);
  // With <= the NaNs pass as well, so their two spans come first and the numeric range moves to
  // index 2.
  ASSERT_EQ(inclusive.spans.size(), 3u);
  EXPECT_TRUE(below(entry(Value::real(2.0)), inclusive.spans[2]));
  EXPECT_FALSE(below(entry(Value::real(2.5)), inclusive.spans[2]));

  // No prefix: the NaNs above +infinity are the last keys of the tree.
  EXPECT_FALSE(descending_key_spans({}, every_real_bounds(), NullKeys::InKeyOrder).spans[0].below.has_value());
}

TEST_F(Planner, PrimaryKeyPaths) {
  const sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, a INTEGER)", "t");

  auto p = plan(t, "id = 5");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  EXPECT_TRUE(same(std::get<PrimaryKeyLookup>(p).key_values.at(0), Value::integer(5)));
  // `exact` says that the key alone expresses the whole WHERE. With name = 'x' added below, the
  // lookup finds the same row but a condition remains to be tested, so the flag turns false.
  EXPECT_TRUE(std::get<PrimaryKeyLookup>(p).exact);

  p = plan(t, "id = 5 AND name = 'x'");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  EXPECT_FALSE(std::get<PrimaryKeyLookup>(p).exact);

  p = plan(t, "id = 5.0");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  EXPECT_TRUE(same(std::get<PrimaryKeyLookup>(p).key_values.at(0), Value::integer(5)));
  // The value 5.5 has no INTEGER key, so the equality offers no lookup and the plan falls back to
  // a scan.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id = 5.5")));

  p = plan(t, "id = 1 AND id = 2");  // the later equality fills the slot
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  EXPECT_TRUE(same(std::get<PrimaryKeyLookup>(p).key_values.at(0), Value::integer(2)));
  // The lookup goes to key 2, and id = 1 is still to be tested on that row. Calling this exact
  // would return a row that the WHERE rejects.
  EXPECT_FALSE(std::get<PrimaryKeyLookup>(p).exact);

  p = plan(t, "id > 2.5");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(p));
  // This refers to the range inside `p`, so it has to be read before `p` receives the next plan.
  const auto& r = std::get<PrimaryKeyRange>(p);
  ASSERT_EQ(r.bounds.size(), 1u);
  EXPECT_EQ(r.bounds[0].op, BinOp::GtEq);
  EXPECT_TRUE(same(r.bounds[0].value, Value::integer(3)));
  EXPECT_EQ(range_key_spans({}, r.bounds).spans.at(0).seek, key_of(Value::integer(3)));
  // The rewrite from id > 2.5 to id >= 3 loses nothing, because both hold for the same integers. A
  // converted bound can therefore still be exact.
  EXPECT_TRUE(r.exact);

  p = plan(t, "id > 1 AND id > 5 AND 9 > id");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(p));
  // The tightest lower bound sets the start: of 1 and 5, the walk seeks 5. The seek key is that of
  // 5 itself although the comparison is strict, so seeking alone does not exclude id 5.
  EXPECT_EQ(range_key_spans({}, std::get<PrimaryKeyRange>(p).bounds).spans.at(0).seek, key_of(Value::integer(5)));
  // Bounds are kept one for each comparison and in WHERE order. The looser id > 1 is not merged
  // away.
  ASSERT_EQ(std::get<PrimaryKeyRange>(p).bounds.size(), 3u);
  EXPECT_EQ(std::get<PrimaryKeyRange>(p).bounds[2].op, BinOp::Lt);  // 9 > id is id < 9

  p = plan(t, "id BETWEEN 1 AND 9");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(p));
  EXPECT_TRUE(std::get<PrimaryKeyRange>(p).exact);
  EXPECT_EQ(std::get<PrimaryKeyRange>(p).bounds.at(0).op, BinOp::GtEq);
  EXPECT_EQ(std::get<PrimaryKeyRange>(p).bounds.at(1).op, BinOp::LtEq);

  p = plan(t, "id > 3 AND a = 1");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(p));
  EXPECT_FALSE(std::get<PrimaryKeyRange>(p).exact);

  // Conversions that fail drop the range; volatile calls and constants that
  // fail to compute give no candidate; operators over constants are computed.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id > 'abc'")));
  // A volatile call can give a new value for each row, so no single key could stand for it.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id = RANDOM()")));
  // The left operand is the largest 64-bit integer, so the addition overflows and there is no
  // constant to look up.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id = 9223372036854775807 + 1")));
  // Wrapping the volatile call in an operator does not turn it into a constant.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id >= -RANDOM()")));
  p = plan(t, "id = 2 + 3");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  EXPECT_TRUE(same(std::get<PrimaryKeyLookup>(p).key_values.at(0), Value::integer(5)));
  p = plan(t, "id >= -(4 * 2)");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(p));
  // The constant side is computed from the inside out: 4 * 2 is 8, and the minus sign makes the
  // bound -8.
  EXPECT_TRUE(same(std::get<PrimaryKeyRange>(p).bounds.at(0).value, Value::integer(-8)));
  // A cast constant is good enough for a lookup of the full key, unlike in a prefix of a composite
  // key, where the same form is refused.
  p = plan(t, "id = CAST('5' AS INTEGER)");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  EXPECT_TRUE(same(std::get<PrimaryKeyLookup>(p).key_values.at(0), Value::integer(5)));
}

TEST_F(Planner, ParametersComeFromTheStatement) {
  const sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", "t");
  // Parameters are numbered from one: $1 is 2.0 and $2 is 7. The real 2.0 also shows that a
  // parameter goes through the same conversion to the key type as a literal.
  const Value params[] = {Value::real(2.0), Value::integer(7)};
  auto p = plan(t, "id = $1", {}, params);
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  EXPECT_TRUE(same(std::get<PrimaryKeyLookup>(p).key_values.at(0), Value::integer(2)));
  // Only two values are supplied, so $3 has none and the comparison gives no candidate.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id = $3", {}, params)));
  // A computed side reads the same parameters.
  p = plan(t, "id = $2 + 1", {}, params);
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyLookup>(p));
  // $2 + 1 is 7 + 1, so the lookup key is 8.
  EXPECT_TRUE(same(std::get<PrimaryKeyLookup>(p).key_values.at(0), Value::integer(8)));
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id = $1")));
}

TEST_F(Planner, RealAndCollatedKeys) {
  const sql::TableSchema r = table("CREATE TABLE t (r REAL PRIMARY KEY, v INTEGER)", "t");
  auto p = plan(r, "r >= 0.0 AND r < 5");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(p));
  EXPECT_EQ(std::get<PrimaryKeyRange>(p).bounds.at(0).op, BinOp::GtEq);
  // Starting at 0.0 would miss a stored -0.0, which compares equal to it but has a smaller key.
  EXPECT_TRUE(same(std::get<PrimaryKeyRange>(p).bounds.at(0).value, Value::real(-0.0)));
  // Two different keys, -0.0 and 0.0, satisfy this equality, so a lookup of one key could lose a
  // row.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(r, "r = 0.0")));
  // A NaN passes <= and >= from beyond +/-infinity: bounds that are all
  // inclusive are a range whose walk also visits the NaN keys.
  for (std::string_view w : {"r >= 0.0", "r BETWEEN 1 AND 5", "r <= 2"}) {
    const AccessPath got = plan(r, w);
    ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(got)) << w;
    EXPECT_TRUE(bounds_hold_nan_keys(std::get<PrimaryKeyRange>(got).bounds)) << w;
  }
  p = plan(r, "r > 1 AND r <= 5");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyRange>(p));
  // One strict comparison is enough to shut out the NaNs, since every bound has to accept a row.
  // Here r > 1 rejects them although r <= 5 would let them pass.
  EXPECT_FALSE(bounds_hold_nan_keys(std::get<PrimaryKeyRange>(p).bounds));

  // The same on an index after its equality prefix.
  sql::TableSchema g = table("CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, r REAL)", "g");
  // The index is added straight to the schema copy. The numbers are column positions, here a and
  // then r, followed by the key collations and the unique flag.
  g.indexes.push_back(catalog::index_on_columns("g_ar", {1, 2}, {}, false));
  p = plan(g, "a = 1 AND r <= 2.5 AND r >= 1");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  // Only a = 1 counts as an equality column. Both comparisons on r become bounds on the key part
  // behind it, whichever order they are written in.
  EXPECT_EQ(std::get<IndexScan>(p).equality_columns, 1u);
  EXPECT_EQ(std::get<IndexScan>(p).bounds.size(), 2u);
  EXPECT_TRUE(bounds_hold_nan_keys(std::get<IndexScan>(p).bounds));
  p = plan(g, "a = 1 AND r <= 2.5 AND r > 1");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  EXPECT_EQ(std::get<IndexScan>(p).bounds.size(), 2u);
  EXPECT_FALSE(bounds_hold_nan_keys(std::get<IndexScan>(p).bounds));

  const sql::TableSchema n = table("CREATE TABLE n (name TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)", "n");
  // No primary-key path; the unique index over the collated key serves
  // equalities with the normalised text instead.
  for (std::string_view w : {"name = 'x'", "name > 'a'", "name = 'x' AND v = 1"}) {
    const AccessPath got = plan(n, w);
    EXPECT_FALSE(std::holds_alternative<PrimaryKeyLookup>(got) || std::holds_alternative<PrimaryKeyRange>(got) ||
                 std::holds_alternative<PrimaryKeyPrefix>(got))
        << w;
  }
  const AccessPath eq = plan(n, "name = 'Bob'");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(eq));
  // Entries hold the text as the collation normalises it, so the probe must be normalised in the
  // same way. A prefix made from the raw 'Bob' would not line up with them.
  EXPECT_EQ(std::get<IndexScan>(eq).prefix, key_of(sql::collate_key_value(Value::text("Bob"), sql::Collation::NoCase)));
}

TEST_F(Planner, CompositeKeyPrefix) {
  const sql::TableSchema t =
      table("CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (a, b))", "t");
  auto p = plan(t, "a = 1");
  ASSERT_TRUE(std::holds_alternative<PrimaryKeyPrefix>(p));
  // Keys are stored as a followed by b, so the bytes for a = 1 begin every key of that group.
  EXPECT_EQ(std::get<PrimaryKeyPrefix>(p).prefix, key_of(Value::integer(1)));
  ASSERT_EQ(std::get<PrimaryKeyPrefix>(p).prefix_values.size(), 1u);
  // Column c is outside the key. It does not prevent the prefix path and is left as a condition on
  // the rows found.
  EXPECT_TRUE(std::holds_alternative<PrimaryKeyPrefix>(plan(t, "a = 1 AND c = 2")));
  // Key columns may be named in any order. With both of them fixed, the prefix becomes a lookup.
  EXPECT_TRUE(std::holds_alternative<PrimaryKeyLookup>(plan(t, "b = 2 AND a = 1")));
  // Rows with b = 2 are scattered over all values of a, so without the leading column the key
  // order is of no help.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "b = 2")));
  // A constant from a cast never forms a prefix.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "a = CAST('1' AS INTEGER)")));
}

TEST_F(Planner, SecondaryIndexPaths) {
  sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)", "t");
  t.indexes.push_back(catalog::index_on_columns("ab", {1, 2}, {}, false));

  auto p = plan(t, "a = 1 AND b > 5 AND b <= 9");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  const auto& ix = std::get<IndexScan>(p);
  EXPECT_EQ(ix.index_name, "ab");
  EXPECT_EQ(ix.tree_name, "__idx_t_ab");
  // The prefix holds the equality part alone. The comparisons on b stay apart in `bounds`, in the
  // order of the WHERE.
  EXPECT_EQ(ix.prefix, key_of(Value::integer(1)));
  EXPECT_EQ(ix.equality_columns, 1u);
  ASSERT_EQ(ix.bounds.size(), 2u);
  EXPECT_EQ(ix.bounds[0].op, BinOp::Gt);
  EXPECT_EQ(ix.bounds[1].op, BinOp::LtEq);
  EXPECT_EQ(ix.key_columns, (std::vector<std::uint16_t>{1, 2}));

  // A BETWEEN bounds the key column after the prefix as >= and <= would; a
  // NOT BETWEEN does not.
  p = plan(t, "a = 1 AND b BETWEEN 5 AND 9");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  ASSERT_EQ(std::get<IndexScan>(p).bounds.size(), 2u);
  EXPECT_EQ(std::get<IndexScan>(p).bounds[0].op, BinOp::GtEq);
  EXPECT_EQ(std::get<IndexScan>(p).bounds[1].op, BinOp::LtEq);
  p = plan(t, "a BETWEEN 2 AND 3");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  // A range on the leading column needs no equality before it: the prefix covers zero columns and
  // both ends of the BETWEEN are bounds.
  EXPECT_EQ(std::get<IndexScan>(p).equality_columns, 0u);
  EXPECT_EQ(std::get<IndexScan>(p).bounds.size(), 2u);
  p = plan(t, "a = 1 AND b NOT BETWEEN 5 AND 9");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  // NOT BETWEEN accepts b < 5 or b > 9, which is not one continuous range. Only a = 1 narrows the
  // walk.
  EXPECT_TRUE(std::get<IndexScan>(p).bounds.empty());

  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "b = 2")));
  // A bound that cannot be converted drops the whole index path, even though a = 1 alone would
  // have been usable.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "a = 1 AND b > 'x'")));
  p = plan(t, "a = 'x' AND a = 1");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  // An equality that cannot be converted does not block a usable one on the same column, so a = 1
  // supplies the prefix.
  EXPECT_EQ(std::get<IndexScan>(p).prefix, key_of(Value::integer(1)));

  // Ranking: more equality columns win; then a unique index.
  t.indexes.push_back(catalog::index_on_columns("a_only", {1}, {}, true));
  p = plan(t, "a = 1 AND b = 2");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  // The index "ab" fixes two columns and "a_only" just one, so the count decides before uniqueness
  // is considered.
  EXPECT_EQ(std::get<IndexScan>(p).index_name, "ab");
  p = plan(t, "a = 1");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  // Both indexes fix one column here, and the unique one wins although it was added later.
  EXPECT_EQ(std::get<IndexScan>(p).index_name, "a_only");

  // A key collation that differs from the column's gives no path.
  sql::TableSchema c = t;
  // Replacing the list removes "ab" and "a_only", so the scan expected next can only come from
  // refusing this index.
  c.indexes = {catalog::index_on_columns("s_nocase", {3}, {sql::Collation::NoCase}, false)};
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(c, "s = 'x'")));
}

TEST_F(Planner, InListProbes) {
  sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)", "t");
  t.indexes.push_back(catalog::index_on_columns("ab", {1, 2}, {}, false));
  t.indexes.push_back(catalog::index_on_columns("s_only", {3}, {}, false));
  // The first member asks for IN-list probes. The second would name an ORDER BY column and is left
  // empty.
  const PathOptions probes{true, std::nullopt};
  // Builds the expected probe keys. The values of one inner list go into a single buffer and form
  // one composite key, so {1, 2} stands for a = 1 followed by b = 2.
  const auto keys = [](std::initializer_list<std::vector<Value>> probes_values) {
    std::vector<ByteBuffer> out;
    for (const auto& values : probes_values) {
      ByteBuffer k;
      for (const Value& v : values) sql::encode_key_value(v, k);
      out.push_back(std::move(k));
    }
    return out;
  };

  // Point probes of the primary key: converted, deduplicated, NULL left out,
  // in key order; only for a caller that asks for them.
  AccessPath p = plan(t, "id IN (7, NULL, 5.0, 7) AND a > 0", probes);
  ASSERT_TRUE(std::holds_alternative<KeyProbes>(p));
  const auto& pk = std::get<KeyProbes>(p);
  EXPECT_FALSE(pk.index.has_value());
  EXPECT_TRUE(pk.whole_key);
  EXPECT_EQ(pk.column, 0u);
  // From 7, NULL, 5.0 and 7 two keys remain: 5.0 becomes 5, the second 7 is dropped, and 5 sorts
  // first. The ascending order does not follow the list.
  EXPECT_EQ(pk.keys, keys({{Value::integer(5)}, {Value::integer(7)}}));
  ASSERT_EQ(pk.list_values.size(), 2u);
  EXPECT_TRUE(same(pk.list_values[0], Value::integer(5)));
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "id IN (7, 5)")));
  // A list of nothing but NULL can match no row. That is still a probe path, with zero keys, and
  // not a reason to scan.
  EXPECT_TRUE(std::get<KeyProbes>(plan(t, "id IN (NULL)", probes)).keys.empty());

  // A member that does not convert exactly, a non-constant member and NOT IN
  // leave the list to the scan; the full key by equality still wins.
  for (const char* where : {"id IN (5, 5.5)", "id IN (5, 'x')", "id IN (5, a)", "id NOT IN (5, 6)", "a IN (1) OR b = 2"})
    EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, where, probes))) << where;
  // One key from id = 3 beats two probes.
  EXPECT_TRUE(std::holds_alternative<PrimaryKeyLookup>(plan(t, "id IN (1, 2) AND id = 3", probes)));

  // An index: equalities on its leading columns, then the list.
  p = plan(t, "a = 1 AND b IN (3, 2)", probes);
  ASSERT_TRUE(std::holds_alternative<KeyProbes>(p));
  const auto& ix = std::get<KeyProbes>(p);
  ASSERT_TRUE(ix.index.has_value());
  EXPECT_EQ(ix.index->index_name, "ab");
  // The listed column counts as an equality column too: a is fixed and b is fixed within each
  // probe, which makes two.
  EXPECT_EQ(ix.index->equality_columns, 2u);
  EXPECT_EQ(ix.column, 2u);
  // Each probe repeats the equality value before the list member, giving (1, 2) and (1, 3) in key
  // order although the list was written 3, 2.
  EXPECT_EQ(ix.keys, keys({{Value::integer(1), Value::integer(2)}, {Value::integer(1), Value::integer(3)}}));
  p = plan(t, "a IN (1, 2)", probes);
  ASSERT_TRUE(std::holds_alternative<KeyProbes>(p));
  EXPECT_EQ(std::get<KeyProbes>(p).index->equality_columns, 1u);
  // An equality on another index ranks equal and keeps its plain path; one
  // more equality column than it wins.
  p = plan(t, "a IN (1, 2) AND s = 'x'", probes);
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  EXPECT_EQ(std::get<IndexScan>(p).index_name, "s_only");
  // The probes on "ab" fix two columns against one for "s_only", so the tie of the previous case
  // is gone.
  EXPECT_TRUE(std::holds_alternative<KeyProbes>(plan(t, "a = 1 AND b IN (1, 2) AND s = 'x'", probes)));

  // A two-column primary key: prefix probes, or whole keys after an equality.
  const sql::TableSchema k = table("CREATE TABLE k (g INTEGER, n INTEGER, PRIMARY KEY (g, n))", "k");
  p = plan(k, "g IN (3, 1)", probes);
  ASSERT_TRUE(std::holds_alternative<KeyProbes>(p));
  // Each probe fixes g alone, so it is a prefix under which several values of n may be found.
  EXPECT_FALSE(std::get<KeyProbes>(p).whole_key);
  p = plan(k, "n IN (3, 1) AND g = 2", probes);
  ASSERT_TRUE(std::holds_alternative<KeyProbes>(p));
  EXPECT_TRUE(std::get<KeyProbes>(p).whole_key);
  // The equality on g goes first because the key starts with g, although the WHERE names n first.
  // The probes are (2, 1) and (2, 3).
  EXPECT_EQ(std::get<KeyProbes>(p).keys, keys({{Value::integer(2), Value::integer(1)}, {Value::integer(2), Value::integer(3)}}));
}

TEST_F(Planner, EqualIndexPathsPreferTheOrderByColumn) {
  sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER, c INTEGER)", "t");
  t.indexes.push_back(catalog::index_on_columns("u_only", {1}, {}, false));
  t.indexes.push_back(catalog::index_on_columns("u_c", {1, 2}, {}, false));
  EXPECT_EQ(std::get<IndexScan>(plan(t, "u = 1")).index_name, "u_only");
  // The 2 is the position of c. Under u = 1 the entries of "u_c" are already sorted by c, which
  // settles the tie with "u_only".
  EXPECT_EQ(std::get<IndexScan>(plan(t, "u = 1", PathOptions{false, 2})).index_name, "u_c");
  // Only between paths that rank equal: an index with more equalities wins.
  t.indexes.insert(t.indexes.begin(), catalog::index_on_columns("u_id", {1, 0}, {}, true));
  // The unique index comes out ahead although the ORDER BY column is still c. That preference is
  // weaker than uniqueness.
  EXPECT_EQ(std::get<IndexScan>(plan(t, "u = 1", PathOptions{false, 2})).index_name, "u_id");
  // The ORDER BY column is now id, which would favour "u_id", but "u_c" fixes both u and c and so
  // wins on equality columns.
  EXPECT_EQ(std::get<IndexScan>(plan(t, "u = 1 AND c = 2", PathOptions{false, 0})).index_name, "u_c");
}

TEST_F(Planner, IndexWithEqualityBeforeThePrimaryKeyReplacesARange) {
  sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", "t");
  t.indexes.push_back(catalog::index_on_columns("a_id", {1, 0}, {}, false));
  // Entries with a = 1 are sorted by id, so id > 7 is one continuous stretch of the index. A range
  // on the primary key would also read the rows with other values of a.
  auto p = plan(t, "a = 1 AND id > 7");
  ASSERT_TRUE(std::holds_alternative<IndexScan>(p));
  EXPECT_TRUE(index_path_on_pk_column(t, std::get<IndexScan>(p)));
  // Without the equality the range stays on the primary key.
  EXPECT_TRUE(std::holds_alternative<PrimaryKeyRange>(plan(t, "id > 7 AND a > 1")));
}

TEST_F(Planner, IndexRangeCoversWhereWhenEveryBoundConvertsExactly) {
  sql::TableSchema t = table(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, ts TIMESTAMP, d DATE, n INTEGER, r REAL)", "t");
  t.indexes.push_back(catalog::index_on_columns("g_ts", {1, 2}, {}, false));
  t.indexes.push_back(catalog::index_on_columns("ts_only", {2}, {}, false));
  t.indexes.push_back(catalog::index_on_columns("d_only", {3}, {}, false));
  t.indexes.push_back(catalog::index_on_columns("n_only", {4}, {}, false));
  t.indexes.push_back(catalog::index_on_columns("r_only", {5}, {}, false));
  // A range counted from its index entries answers the WHERE alone only
  // when each comparison is one of the path's converted bounds.
  const struct {
    const char* where;
    // True needs every conjunct to be held by the path. For n > 0.5 AND n < 2.5 the bounds n >= 1
    // and n < 3 hold the same integers. Two lower bounds on ts are both kept, but of g = 1 AND g =
    // 2 just one fits the prefix, so the other would go untested.
    bool covered;
  } cases[] = {
      {"ts >= '2024-06-01' AND ts < '2024-06-02'", true},
      {"'2024-06-01' <= ts", true},
      {"ts > TIMESTAMP '2024-06-01' AND ts <= '2024-06-02 12:00:00+05:00'", true},
      {"g = 1 AND ts > '2024-06-01'", true},
      {"d >= '2024-02-29' AND d < '2025-01-01'", true},
      {"n > 0.5 AND n < 2.5", true},
      {"n = 2.0", true},
      {"r > 1 AND r <= 2.5", true},
      {"ts = '2024-06-01'", true},
      {"ts > '2024-06-01' AND ts > '2024-07-01'", true},
      {"ts > '2024-06-01' AND id > 0", false},           // a conjunct the range does not hold
      {"ts > 'soon'", false},                             // no bound: the scan decides
      {"ts > '2024-06-01' AND ts < 'soon'", false},
      {"g = 'x' AND ts > '2024-06-01'", false},           // the equality bounds nothing
      {"g = 1 AND g = 2 AND ts > '2024-06-01'", false},
      {"ts > NULL", false},
      {"d > '2024-02-29 12:00:00'", false},               // not a DATE exactly
      {"n = 2.5", false},
      {"g > 1 AND ts > '2024-06-01'", false},
  };
  for (const auto& c : cases) {
    const sql::Expr e = parse_where(c.where);
    const AccessPath p = plan_access_path(t, &e, false, {});
    const auto* ix = std::get_if<IndexScan>(&p);
    // A plan that is not an index scan also counts as not covered, so a false case does not tell
    // whether the path or the coverage check refused it.
    EXPECT_EQ(ix != nullptr && where_covered_by_index_range(t, e, *ix, {}), c.covered) << c.where;
  }
}

TEST_F(Planner, PartialAndExpressionIndexes) {
  sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, deleted INTEGER, x INTEGER, name TEXT)", "t");
  sql::IndexSchema partial = catalog::index_on_columns("d", {1}, {}, false);
  partial.predicate = parse_where("deleted IS NOT NULL");
  t.indexes.push_back(partial);
  // The comparison deleted > 5 cannot be true for NULL, so it implies the index predicate and
  // every matching row has an entry.
  EXPECT_TRUE(std::holds_alternative<IndexScan>(plan(t, "deleted > 5")));
  sql::IndexSchema on_x = catalog::index_on_columns("x", {2}, {}, false);
  on_x.predicate = parse_where("deleted IS NOT NULL");
  t.indexes = {on_x};
  // Here x > 5 says nothing about `deleted`. Rows where that is NULL have no entry, so reading the
  // index would silently lose them.
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "x > 5")));

  sql::IndexSchema lower_name;
  lower_name.name = "lower_name";
  // A key part without a column position is an expression part. It carries the parsed expression
  // that a WHERE operand is matched against.
  lower_name.key_parts.push_back(sql::IndexKeyPart{std::nullopt, sql::Collation::Binary,
                                                   parse_where("LOWER(name)"), "LOWER(name)"});
  t.indexes = {lower_name};
  // The match ignores the case of function and column names and accepts the expression on either
  // side of the equals sign.
  for (std::string_view w : {"lower(NAME) = 'bob'", "'bob' = LOWER(name)"}) {
    const AccessPath got = plan(t, w);
    ASSERT_TRUE(std::holds_alternative<IndexScan>(got)) << w;
    EXPECT_EQ(std::get<IndexScan>(got).prefix, key_of(Value::text("bob")));
    EXPECT_EQ(std::get<IndexScan>(got).equality_columns, 1u);
  }
  lower_name.key_parts[0].expr = parse_where("ABS(x)");
  t.indexes = {lower_name};
  EXPECT_TRUE(std::holds_alternative<FullScan>(plan(t, "ABS(x) = 1")));
}

TEST(Conjuncts, SplitAndClassify) {
  const sql::Expr e = parse_where("(a = 1 AND b < 2) AND (c = 3 OR d = 4)");
  // Nested ANDs are flattened into a = 1, b < 2 and the OR. The OR stays whole because neither of
  // its sides has to hold by itself.
  EXPECT_EQ(split_conjuncts(e).size(), 3u);
  sql::TableSchema t;
  // The second name is in upper case so that t.b in the cases below tests a match that ignores
  // case.
  for (std::string_view name : {"a", "B"}) {
    sql::ColumnDef c;
    c.name = std::string(name);
    // The size is read before the column is appended, so positions run 0, 1 and agree with the
    // index in `columns`.
    c.position = static_cast<std::uint16_t>(t.columns.size());
    t.columns.push_back(std::move(c));
  }
  struct Case {
    std::string_view where;
    // Holds the operator as seen from the column: 5 < a is expected as a > 5. It is empty where
    // the conjunct is no usable comparison of a known column with a constant, as in a = b or zz =
    // 1.
    std::optional<BinOp> op;
    // A mere filler of 0 when `op` is empty, since the loop moves on before comparing it.
    std::uint16_t column;
  } cases[] = {{"5 < a", BinOp::Gt, 0},   {"t.b >= 1", BinOp::GtEq, 1}, {"a <> 1", std::nullopt, 0},
               {"a = b", std::nullopt, 0}, {"zz = 1", std::nullopt, 0},  {"a IS NULL", std::nullopt, 0}};
  for (const Case& c : cases) {
    const auto got = classify_conjunct(parse_where(c.where), t, {});
    ASSERT_EQ(got.has_value(), c.op.has_value()) << c.where;
    if (!got) continue;
    EXPECT_EQ(got->op, *c.op) << c.where;
    EXPECT_EQ(got->column, c.column) << c.where;
  }
}

}  // namespace
}  // namespace viduvurar::plan::testing
