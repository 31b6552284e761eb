// Scan predicates built from WHERE filters over real tables, and the tests
// that decide on stored keys and records before a row is decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/tree/debug_render.hpp"

namespace viduvurar::exec {
namespace {

using plan::testing::parse_where;
using sql::Value;

// The tests take scan filters from two ends: WHERE text is turned into predicate structs, and
// hand-built structs are run against encoded keys and records. key_of and record_of make those
// bytes with the encoders from sql, so expected keys can be compared byte for byte. The fixture
// tests check which filter shapes become a predicate and what it holds. The ScanKeys tests then
// check start keys, range verdicts, span walks, primary keys cut from index entries, and
// comparisons on single cells.
ByteBuffer key_of(std::initializer_list<Value> values) {
  ByteBuffer out;
  for (const Value& v : values) sql::encode_key_value(v, out);
  return out;
}
// The list may be shorter than the columns a test reads. The row tests use that for a record
// written before a column was added.
ByteBuffer record_of(std::initializer_list<Value> values) {
  std::vector<Value> v(values);
  ByteBuffer out;
  sql::encode_row_record(v, out);
  return out;
}

class ScanPredicates : public plan::testing::PlanTest {};

TEST_F(ScanPredicates, ShapesThatMakeAPredicate) {
  // Columns s, v and iv are here to be turned down, for their NOCASE collation, virtual generated
  // value and INTERVAL type. Only id is part of the key, so only id may set on_key.
  const sql::TableSchema t = table(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, d DATE, r REAL, s TEXT COLLATE NOCASE,"
      " v INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL, iv INTERVAL)",
      "t");
  struct Case {
    std::string_view where;
    bool compare;  // a ColumnCompare is expected
    // For a bare column this is the operator with the column on the left: 5 < a is expected as Gt,
    // that is a > 5. The defaults also fill the cases without a predicate, where the loop never
    // reads them.
    BinOp op = BinOp::Eq;
    bool on_key = false;
  } cases[] = {
      {"id = 5", true, BinOp::Eq, true},
      {"5 < a", true, BinOp::Gt},
      {"5 <> a", true, BinOp::NotEq},
      {"a + 1 > 10", true, BinOp::Gt},
      {"10 < a + 1", true, BinOp::Lt},
      {"A = 5", true, BinOp::Eq},
      {"r > 1", true, BinOp::Gt},
      {"d = '2024-03-01'", true, BinOp::Eq},
      {"a = 5 AND id = 6", false},
      {"1 + a > 10", false},
      {"a * 2 > 10", false},
      {"t.a = 5", false},
      {"a = NULL", false},
      {"d = 'not a date'", false},
      {"a = 'x'", false},
      {"s = 'x'", false},
      {"v = 4", false},
      {"iv = INTERVAL '1 day'", false},
  };
  for (const Case& c : cases) {
    const auto got = scan_predicate_bounds(parse_where(c.where), t, {});
    ASSERT_EQ(got.has_value(), c.compare) << c.where;
    if (!got) continue;
    EXPECT_EQ(got->op, c.op) << c.where;
    EXPECT_EQ(got->on_key, c.on_key) << c.where;
  }
  // With arithmetic the operator is not turned round. 10 < a + 1 keeps Lt, and constant_first
  // records that the constant stands on the left; a + 1 > 10 is the same test stored as Gt.
  const auto off = scan_predicate_bounds(parse_where("10 < a + 1"), t, {});
  ASSERT_TRUE(off && off->offset);
  EXPECT_TRUE(off->offset->constant_first);
  EXPECT_EQ(off->offset->arith, BinOp::Add);
  const auto date = scan_predicate_bounds(parse_where("d = '2024-03-01'"), t, {});
  ASSERT_TRUE(date);
  // The text is converted while the predicate is built, so rows are compared as DATE against DATE.
  // That is also why 'not a date' above gives no predicate.
  EXPECT_EQ(date->constant.tag(), sql::ValueTag::Date);

  // NOT is kept as a flag beside the bounds. This function is given no parameter values, so a
  // bound of $1 leaves it nothing to compare with and it returns no predicate.
  const auto between = scan_between_bounds(parse_where("a NOT BETWEEN 1 AND 5"), t);
  ASSERT_TRUE(between);
  EXPECT_TRUE(between->negated);
  EXPECT_FALSE(scan_between_bounds(parse_where("a BETWEEN $1 AND 5"), t));
}

TEST_F(ScanPredicates, ParametersAndDefaults) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c INTEGER DEFAULT 7,"
                    " w INTEGER DEFAULT (RANDOM()), x TEXT DEFAULT 'z')"}),
            "");
  // The lookup result is dereferenced at once, which relies on the ASSERT above to end the test if
  // the table was not created.
  const sql::TableSchema& t = *catalog::find_table(catalog_, "t");
  {
    // Parameters count from 1, so $3 needs a third value. With two values the builder returns no
    // predicate rather than an error; with three it takes three[2], which is 3.
    const Value two[] = {Value::integer(1), Value::integer(2)};
    EXPECT_FALSE(scan_predicate_bounds(parse_where("a = $3"), t, two));
  }
  const Value three[] = {Value::integer(1), Value::integer(2), Value::integer(3)};
  const auto p = scan_predicate_bounds(parse_where("a = $3"), t, three);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->constant.as_int(), 3);
  EXPECT_FALSE(p->missing_default);

  // The DEFAULT travels with the predicate because a record may end before column c. Such a row
  // can then be compared as if it held 7 without being decoded. Column a has no DEFAULT, so its
  // missing_default stays empty.
  const auto c = scan_predicate_bounds(parse_where("c = 7"), t, {});
  ASSERT_TRUE(c && c->missing_default);
  EXPECT_EQ(c->missing_default->as_int(), 7);
  EXPECT_FALSE(scan_predicate_bounds(parse_where("w = 1"), t, {}));  // a volatile DEFAULT
  // Column x is TEXT, so x + 1 does not become an offset predicate as a + 1 on an INTEGER column
  // does.
  EXPECT_FALSE(scan_predicate_bounds(parse_where("x + 1 > 3"), t, {}));
}

TEST(ScanPredicateHelpers, AnnIndexOnAColumn) {
  auto ann = [](std::string name, sql::AnnMetric metric, std::vector<std::uint16_t> cols) {
    sql::IndexSchema ix = catalog::index_on_columns(std::move(name), cols, {}, false);
    ix.kind.inverted = true;
    ix.kind.inv.kind = sql::InvertedKind::Kind::Ann;
    ix.kind.inv.metric = metric;
    return ix;
  };
  // The index that should be found comes last, after one near miss for each condition: not an ANN
  // index, more than one column, another metric. A front-to-back search that dropped one of these
  // checks would return an earlier entry.
  const std::vector<sql::IndexSchema> indexes{catalog::index_on_columns("plain", {2}, {}, false),
                                              ann("two", sql::AnnMetric::L2, {2, 3}),
                                              ann("cos", sql::AnnMetric::Cosine, {2}),
                                              ann("l2", sql::AnnMetric::L2, {2})};
  const sql::IndexSchema* found = find_ann_index_on_column(indexes, sql::AnnMetric::L2, 2);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "l2");
  EXPECT_EQ(find_ann_index_on_column(indexes, sql::AnnMetric::Inner, 2), nullptr);
  // Column 3 occurs only as the second column of "two", and an index over several columns does not
  // count.
  EXPECT_EQ(find_ann_index_on_column(indexes, sql::AnnMetric::L2, 3), nullptr);
}

TEST(ScanKeys, BoundKeysAndRangeVerdicts) {
  using K = KeyRangeVerdict;
  const ByteBuffer P = key_of({Value::integer(1)});
  auto cond = [](BinOp op, Value v) { return RangeCondition{op, std::move(v)}; };
  // Among several lower bounds the largest one sets the start: > 5 and >= 7 start at 7, written
  // after the prefix bytes.
  EXPECT_EQ(encode_bound_key(P, {cond(BinOp::Gt, Value::integer(5)), cond(BinOp::GtEq, Value::integer(7))}),
            key_of({Value::integer(1), Value::integer(7)}));
  // Strictness is not part of the start key, since > 7 and >= 7 give the same bytes. An entry
  // equal to 7 is left to the range check, which answers Skip for a value equal to a Gt bound.
  EXPECT_EQ(encode_bound_key(P, {cond(BinOp::Gt, Value::integer(7)), cond(BinOp::GtEq, Value::integer(7))}),
            key_of({Value::integer(1), Value::integer(7)}));
  // An upper bound alone gives no start key, so the result is empty.
  EXPECT_FALSE(encode_bound_key(P, {cond(BinOp::Lt, Value::integer(9))}));
  EXPECT_EQ(encode_bound_key({}, {cond(BinOp::GtEq, Value::integer(3))}), key_of({Value::integer(3)}));

  struct Case {
    std::vector<RangeCondition> conditions;
    Value component;
    // Skip means the entry is out but later ones may match; Stop means that no later entry can.
    // The first failing condition decides: with > 10 and < 5, the value 11 passes the first and
    // fails the second, giving Stop, while 3 fails the first, giving Skip. NULL gives Skip even
    // under an upper bound because it sorts ahead of the values.
    K expected;
  } cases[] = {
      {{cond(BinOp::Gt, Value::integer(5))}, Value::integer(5), K::Skip},
      {{cond(BinOp::Gt, Value::integer(5))}, Value::integer(6), K::Inside},
      {{cond(BinOp::LtEq, Value::integer(5))}, Value::integer(5), K::Inside},
      {{cond(BinOp::LtEq, Value::integer(5))}, Value::integer(6), K::Stop},
      {{cond(BinOp::GtEq, Value::integer(3)), cond(BinOp::Lt, Value::integer(5))}, Value::integer(2), K::Skip},
      {{cond(BinOp::GtEq, Value::integer(3)), cond(BinOp::Lt, Value::integer(5))}, Value::integer(4), K::Inside},
      {{cond(BinOp::GtEq, Value::integer(3)), cond(BinOp::Lt, Value::integer(5))}, Value::integer(5), K::Stop},
      {{cond(BinOp::Gt, Value::integer(10)), cond(BinOp::Lt, Value::integer(5))}, Value::integer(11), K::Stop},
      {{cond(BinOp::Gt, Value::integer(10)), cond(BinOp::Lt, Value::integer(5))}, Value::integer(3), K::Skip},
      {{cond(BinOp::Gt, Value::integer(5))}, Value::null(), K::Skip},
      // NULL fails every bound, below as above.
      {{cond(BinOp::Lt, Value::integer(5))}, Value::null(), K::Skip},
      {{cond(BinOp::LtEq, Value::text("z"))}, Value::null(), K::Skip},
      {{cond(BinOp::Gt, Value::real(2.5))}, Value::integer(3), K::Inside},
      // A NaN key is outside every range whatever the bound (bounds that
      // hold NaNs find them in spans of their own): the one below -infinity
      // is passed over, the one above +infinity ends the walk.
      {{cond(BinOp::Lt, Value::real(2.0))}, Value::real(-std::nan("")), K::Skip},
      {{cond(BinOp::Lt, Value::real(2.0))}, Value::real(std::nan("")), K::Stop},
      {{cond(BinOp::Gt, Value::real(2.0))}, Value::real(std::nan("")), K::Stop},
      {{cond(BinOp::LtEq, Value::real(2.0))}, Value::real(std::nan("")), K::Stop},
      {{cond(BinOp::GtEq, Value::real(2.0))}, Value::real(-std::nan("")), K::Skip},
  };
  for (const Case& c : cases) {
    // Only the middle part should matter. The leading 1 is the prefix part to step over, and 99 is
    // a part after the range column, as a row id would be.
    const ByteBuffer key = key_of({Value::integer(1), c.component, Value::integer(99)});
    const auto got = check_key_range(key, 1, c.conditions, 2);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.expected) << sql::debug_string(sql::make_literal(c.component));
    // The same verdict is expected from the decoded value as from the encoded key, so the two ways
    // of checking cannot drift apart.
    EXPECT_EQ(first_failing_bound(c.component, c.conditions), c.expected)
        << sql::debug_string(sql::make_literal(c.component));
  }
  // No conditions, or no column after the prefix: Inside without decoding (the key is garbage).
  const ByteBuffer garbage{0xFF, 0xFF};
  EXPECT_EQ(*check_key_range(garbage, 1, {}, 2), K::Inside);
  EXPECT_EQ(*check_key_range(garbage, 1, {cond(BinOp::Gt, Value::integer(1))}, 1), K::Inside);
}

// The spans of a range walk: which entries each visits, walked in key order
// over one index's entries the way the scans walk them.
TEST(ScanKeys, RangeSpansVisitTheNaNsTheBoundsHold) {
  auto cond = [](BinOp op, double v) { return RangeCondition{op, Value::real(v)}; };
  const double inf = std::numeric_limits<double>::infinity();
  const Value nan = Value::real(std::nan("")), minus_nan = Value::real(-std::nan(""));
  // Index (g, r) entries with the row id after them, in key order.
  std::vector<ByteBuffer> entries;
  // Ids restart at 1 in each group, so in both groups 1 is NULL, 2 is the negative NaN, 3 is
  // -infinity, and so on up to 9 for the positive NaN. A walk that ran past the prefix into group
  // 2 would show up as repeated ids.
  for (std::int64_t g : {1, 2}) {
    std::int64_t id = 0;
    for (const Value& r : {Value::null(), minus_nan, Value::real(-inf), Value::real(-1.0), Value::real(-0.0),
                           Value::real(0.0), Value::real(2.0), Value::real(inf), nan})
      entries.push_back(key_of({Value::integer(g), r, Value::integer(++id)}));
  }
  const auto before = [](const ByteBuffer& a, const ByteBuffer& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  // lower_bound in the walk below needs the entries sorted by this same byte comparison.
  std::sort(entries.begin(), entries.end(), before);
  const ByteBuffer prefix = key_of({Value::integer(1)});
  struct Case {
    std::vector<RangeCondition> bounds;
    // Three spans are expected when every bound is inclusive: one for the ordinary values and one
    // for each sign of NaN. A single strict bound brings it down to one span, so >= -infinity with
    // < 2.0 visits ids 3 to 6 and neither NaN.
    std::size_t spans;
    std::vector<std::int64_t> ids;  // the row ids visited, in walk order
  } cases[] = {
      {{cond(BinOp::GtEq, -0.0)}, 3, {2, 5, 6, 7, 8, 9}},  // as coerce_key_bound gives r >= 0
      {{cond(BinOp::LtEq, -1.0)}, 3, {2, 3, 4, 9}},
      {{cond(BinOp::GtEq, -1.0), cond(BinOp::LtEq, 0.0)}, 3, {2, 4, 5, 6, 9}},
      {{cond(BinOp::Gt, 0.0)}, 1, {7, 8}},
      {{cond(BinOp::Lt, 0.0)}, 1, {3, 4}},
      {{cond(BinOp::GtEq, -inf), cond(BinOp::Lt, 2.0)}, 1, {3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    const plan::KeySpans spans = plan::range_key_spans(prefix, c.bounds);
    ASSERT_EQ(spans.spans.size(), c.spans);
    std::vector<std::int64_t> ids;
    // Stands in for a storage scan: it seeks the first entry not below start and feeds entries to
    // step until step says Stop. It knows no upper end itself, so the end of each span has to come
    // from step.
    auto walk = [&](ByteView start, auto&& step) -> Result<void, sql::SqlError> {
      auto it = std::lower_bound(entries.begin(), entries.end(), ByteBuffer(start.begin(), start.end()), before);
      for (; it != entries.end(); ++it)
        if (VIDU_TRY(step(ByteView(*it), ByteView())) == storage::ScanStep::Stop) break;
      return {};
    };
    // This check answers Skip or Stop for a NaN, yet ids 2 and 9 are expected under inclusive
    // bounds. The NaN spans therefore cannot be filtered by this verdict alone.
    auto in_range = [&](ByteView key) { return check_key_range(key, 1, c.bounds, 2); };
    auto visit = [&](ByteView key, ByteView) -> Result<storage::ScanStep, sql::SqlError> {
      ids.push_back(sql::decode_key_values(key, 3).value().at(2).as_int());
      return storage::ScanStep::Continue;
    };
    ASSERT_TRUE((walk_key_spans<sql::SqlError>(spans, walk, in_range, visit).ok()));
    // Comparing whole vectors checks order and duplicates as well; an entry visited by two spans
    // would be listed twice.
    EXPECT_EQ(ids, c.ids) << c.bounds.size() << " bounds, the first " << static_cast<int>(c.bounds[0].op);
  }
}

TEST(ScanKeys, IndexEntryPrimaryKey) {
  const ByteBuffer pk = key_of({Value::integer(42)});
  const ByteBuffer key = key_of({Value::text("x"), Value::integer(42)});
  // The table key can come from the entry's value or from the tail of its key, and all three calls
  // must agree. Where the value is empty, 42 can only be read from behind the "x" part.
  EXPECT_EQ(*index_entry_primary_key(key, pk, true, 1, 1), pk);
  EXPECT_EQ(*index_entry_primary_key(key, {}, true, 1, 1), pk);
  EXPECT_EQ(*index_entry_primary_key(key, {}, false, 1, 1), pk);
  // Entries whose parts are copied as they lie and those decoded again give
  // the same table key; parts past the primary key are not part of it.
  struct Case {
    std::vector<Value> index_parts;
    std::vector<Value> pk_parts;
  };
  // The lists mix fixed-size parts with TEXT and BLOB, on either side of the boundary between
  // index and primary key. "a\0b" is given its length because a plain char pointer would end at
  // the zero byte, and the part must survive that byte inside it.
  const std::vector<Case> cases = {
      {{Value::integer(-7), Value::null()}, {Value::integer(INT64_MIN)}},
      {{Value::real(-0.0)}, {Value::integer(1), Value::real(std::nan(""))}},
      {{Value::boolean(true), Value::date(3)}, {Value::timestamp(-5), Value::time(9)}},
      {{Value::integer(3)}, {Value::text(std::string_view("a\0b", 3)), Value::integer(4)}},
      {{Value::text("k")}, {Value::blob("zz")}},
      {{Value::integer(3)}, {Value::text("\xC3\xA9"), Value::text(""), Value::integer(4)}},
      {{Value::text("k")}, {Value::text(std::string(300, 'a')), Value::text("x")}},
  };
  for (const Case& c : cases) {
    ByteBuffer entry = sql::encode_key_value_new(c.index_parts);
    const ByteBuffer want = sql::encode_key_value_new(c.pk_parts);
    entry.insert(entry.end(), want.begin(), want.end());
    // The extra 99 proves that primary key parts are counted. Taking everything after the index
    // parts would return it too and differ from want.
    const ByteBuffer longer = [&] {
      ByteBuffer k = entry;
      sql::encode_key_value(Value::integer(99), k);
      return k;
    }();
    EXPECT_EQ(*index_entry_primary_key(entry, {}, false, c.index_parts.size(), c.pk_parts.size()), want);
    EXPECT_EQ(*index_entry_primary_key(longer, {}, false, c.index_parts.size(), c.pk_parts.size()), want);
  }
  // A key shorter than its parts is damaged data, whichever the form, and
  // so is a TEXT part that is not UTF-8 or has no terminator.
  EXPECT_FALSE(index_entry_primary_key(key_of({Value::integer(1)}), {}, false, 1, 1).ok());
  // The sound INTEGER part in front leaves the TEXT part as the cause of failure. C3 opens a
  // two-byte UTF-8 sequence that 28 cannot continue; 61 62 is valid text but lacks the closing 00.
  for (const ByteBuffer& tail : {ByteBuffer{0xC3, 0x28, 0x00}, ByteBuffer{0x61, 0x62}}) {
    ByteBuffer bad = key_of({Value::integer(1)});
    bad.push_back(static_cast<std::uint8_t>(sql::KeyTag::Text));
    bad.insert(bad.end(), tail.begin(), tail.end());
    EXPECT_FALSE(index_entry_primary_key(bad, {}, false, 1, 1).ok());
  }
}

TEST(ScanKeys, RowTestsOnStoredCells) {
  // Record columns at positions 0 (INTEGER a), 1 (TEXT s), 2 (INTERVAL iv); key one INTEGER.
  const ByteBuffer key = key_of({Value::integer(1)});
  // on_key and missing_default stay untouched, so the test reads the cell at pos in the record and
  // has no DEFAULT to fall back on.
  auto rec = [&](BinOp op, std::size_t pos, Value constant) {
    ColumnCompare c;
    c.key_count = 1;
    c.op = op;
    c.record_position = pos;
    c.constant = std::move(constant);
    return c;
  };
  struct Case {
    ColumnCompare test;
    ByteBuffer record;
    bool expected;
  };
  // The interval is one month. The cases below expect it to equal 30 days and not to be less, so a
  // month counts as 30 days in comparisons.
  const ByteBuffer r_b = record_of({Value::integer(2), Value::text("b"), Value::interval(1, 0, 0)});
  const ByteBuffer r_null = record_of({Value::null(), Value::null(), Value::null()});
  // This record ends after position 0. A test on position 1 uses the DEFAULT if the predicate
  // carries one; otherwise the cell acts as NULL, and both Eq and NotEq reject the row.
  const ByteBuffer r_short = record_of({Value::integer(2)});
  std::vector<Case> cases;
  // "b" is shorter than "abc" but greater, so text is ordered by content and not by length.
  cases.push_back({rec(BinOp::Gt, 1, Value::text("abc")), r_b, true});
  cases.push_back({rec(BinOp::Eq, 1, Value::text("abc")), r_b, false});
  cases.push_back({rec(BinOp::Eq, 0, Value::real(2.0)), r_b, true});
  cases.push_back({rec(BinOp::Eq, 2, Value::interval(0, 30, 0)), r_b, true});
  cases.push_back({rec(BinOp::Lt, 2, Value::interval(0, 30, 0)), r_b, false});
  cases.push_back({rec(BinOp::Eq, 1, Value::integer(1)), r_b, false});     // different type: unordered
  cases.push_back({rec(BinOp::NotEq, 1, Value::integer(1)), r_b, true});   // ... but NotEq passes
  // A NULL cell fails NotEq too, unlike the value of another type just above, which passes it.
  cases.push_back({rec(BinOp::NotEq, 0, Value::integer(1)), r_null, false});
  cases.push_back({rec(BinOp::Eq, 1, Value::text("b")), r_short, false});  // predates, no DEFAULT
  cases.push_back({rec(BinOp::NotEq, 1, Value::text("b")), r_short, false});
  ColumnCompare with_default = rec(BinOp::Eq, 1, Value::text("d"));
  with_default.missing_default = Value::text("d");
  cases.push_back({std::move(with_default), r_short, true});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = compare_scan_keys(cases[i].test, key, cases[i].record);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
    EXPECT_EQ(*got, cases[i].expected) << "case " << i;
  }
}

TEST(ScanKeys, OffsetsAndBetween) {
  const ByteBuffer key = key_of({Value::integer(1)});
  ColumnCompare t;
  t.key_count = 1;
  t.op = BinOp::Gt;
  t.constant = Value::integer(10);
  // This is column + 1 > 10, and the second predicate is the same test written 10 < 1 + column. A
  // cell of 10 gives 11 and passes; 9 gives 10 and fails.
  t.offset = std::make_unique<ColumnOffset>(ColumnOffset{Value::integer(1), BinOp::Add, false});
  ColumnCompare first;
  first.key_count = 1;
  first.op = BinOp::Lt;
  first.constant = Value::integer(10);
  first.offset = std::make_unique<ColumnOffset>(ColumnOffset{Value::integer(1), BinOp::Add, true});
  for (const ColumnCompare* test : {&t, &first}) {
    EXPECT_TRUE(*compare_scan_keys(*test, key, record_of({Value::integer(10)})));
    EXPECT_FALSE(*compare_scan_keys(*test, key, record_of({Value::integer(9)})));
    // The sum is computed on the stored value, and its overflow is returned as an error, not as a
    // row that fails. Rewriting the test as column > 9 would lose that error.
    const auto overflow = compare_scan_keys(*test, key, record_of({Value::integer(INT64_MAX)}));
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message(), "integer overflow");
  }

  ColumnBetween b;
  b.key_count = 1;
  b.low = Value::integer(1);
  b.high = Value::integer(5);
  // The copy has the same bounds but reads its value from the key, so it can be called with an
  // empty record.
  ColumnBetween on_key = b;
  on_key.on_key = true;
  for (bool negated : {false, true}) {
    b.negated = on_key.negated = negated;
    for (std::int64_t v : {0, 1, 5, 6}) {
      const bool inside = v >= 1 && v <= 5;
      // Both ends belong to the range: 1 and 5 are inside, 0 and 6 outside, and negated swaps the
      // answers.
      EXPECT_EQ(*compare_scan_range(b, key, record_of({Value::integer(v)})), inside != negated) << v;
      EXPECT_EQ(*compare_scan_range(on_key, key_of({Value::integer(v)}), {}), inside != negated) << v;
    }
    // This runs for both settings of negated: a NULL is rejected by BETWEEN and by NOT BETWEEN
    // alike.
    EXPECT_FALSE(*compare_scan_range(b, key, record_of({Value::null()})));
  }
}

}  // namespace
}  // namespace viduvurar::exec
