// Join layouts, equi-join key extraction, the condition and row helpers, and
// the join key hash.
#include <gtest/gtest.h>

#include "join_test_util.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/exec/join/key_hash.hpp"

namespace viduvurar::exec::test {
namespace {

using sql::Collation;
using sql::ValueTag;

// Two tables of three columns each. Side by side, a takes positions 0 to 2 and b positions 3 to 5.
// id and s occur in both, so they are ambiguous when written bare, while x and y are each found
// once.
class JoinKeysTest : public ::testing::Test {
 protected:
  sql::TableSchema a = table_of("A", {{"id"}, {"x"}, {"s", ValueTag::Text, Collation::NoCase}});
  sql::TableSchema b = table_of("b", {{"id"}, {"y"}, {"s", ValueTag::Text}});

  OutputColumns layout(const char* qa = "a", const char* qb = "b") {
    std::vector<JoinSource> sources{{qa, &a}, {qb, &b}};
    return concat_source_columns(sources);
  }
  // An empty condition yields a join without an ON clause. The width of a passed to
  // extract_join_keys is the border between the sides: position 3 in the layout is column 0 of b.
  JoinKeys keys_of(std::string_view on) {
    const std::string sql = std::string("SELECT * FROM a JOIN b ") + (on.empty() ? "" : "ON ") + std::string(on);
    const sql::SelectStmt s = parse_block(sql);
    EXPECT_EQ(s.joins.size(), 1u);
    return extract_join_keys(s.joins.at(0), layout(), a.columns.size());
  }
};

TEST_F(JoinKeysTest, LayoutNamesColumnsByLowercasedQualifier) {
  // One table under two qualifiers: its first column appears at 0 as u.id and again at 3 as v.id.
  std::vector<JoinSource> sources{{"u", &a}, {"v", &a}};
  const OutputColumns l = concat_source_columns(sources);
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].name, "u.id");
  EXPECT_EQ(l[3].name, "v.id");
  EXPECT_EQ(l[5].collation, Collation::NoCase);
  EXPECT_EQ(l[4].position, 4);

  // Picked out of order on purpose. The result follows the order of the picks, and positions are
  // renumbered from 0 instead of keeping 4 and 1.
  const std::vector<std::uint32_t> pick{4, 1};
  const OutputColumns narrow = select_join_columns(l, pick);
  ASSERT_EQ(narrow.size(), 2u);
  EXPECT_EQ(narrow[0].name, "v.x");
  EXPECT_EQ(narrow[0].position, 0);
  EXPECT_EQ(narrow[1].name, "u.x");
  EXPECT_EQ(narrow[1].position, 1);
}

TEST_F(JoinKeysTest, KeyPairsFromTheOnCondition) {
  struct Case {
    const char* on;
    // Both numbers count within their own table, so b.y is right column 1, not 4. L or R tells
    // whether the column of a or of b is written first.
    std::string pairs;  // "left:right:first ..." in conjunct order
    bool covers;
  };
  // covers is true when the pairs stand for the whole condition and nothing is left to test on a
  // matched pair. a.x > 5 yields no pair but must still be checked, so it clears the flag. An OR
  // cannot be split into pairs, and a.x = a.id has both columns on one side. With no condition
  // there are no pairs and nothing left to test either.
  const Case cases[] = {
      {"a.id = b.id", "0:0:L", true},
      {"b.id = a.id", "0:0:R", true},
      {"a.id = b.id AND a.x = b.y", "0:0:L 1:1:L", true},
      {"a.id = b.id AND a.x > 5", "0:0:L", false},
      {"a.x > 5 AND b.y = a.id", "0:1:R", false},
      {"a.id = b.id OR a.x = b.y", "", false},
      {"a.id + 1 = b.id", "", false},
      {"a.x = a.id", "", false},
      {"id = b.id", "", false},  // bare `id` names a column of both sources
      {"x = y", "1:1:L", true},   // bare names each found once
      {"", "", true},             // no condition at all
  };
  for (const Case& c : cases) {
    const JoinKeys k = keys_of(c.on);
    std::string got;
    for (const JoinKeyPair& p : k.pairs) {
      if (!got.empty()) got += ' ';
      got += std::to_string(p.left) + ":" + std::to_string(p.right) + ":" + (p.left_first ? "L" : "R");
    }
    EXPECT_EQ(got, c.pairs) << c.on;
    EXPECT_EQ(k.covers_condition, c.covers) << c.on;
    // collations runs parallel to pairs, one entry per key pair.
    EXPECT_EQ(k.collations.size(), k.pairs.size()) << c.on;
  }
}

// a.s is NOCASE and b.s BINARY, so swapping the operands changes which strings match. This is why
// a pair records which side came first.
TEST_F(JoinKeysTest, KeyCollationIsThatOfTheColumnWrittenFirst) {
  EXPECT_EQ(keys_of("a.s = b.s").collations.at(0), Collation::NoCase);
  EXPECT_EQ(keys_of("b.s = a.s").collations.at(0), Collation::Binary);
}

TEST_F(JoinKeysTest, ProjectionFlags) {
  struct Case {
    std::vector<std::uint32_t> positions;
    std::size_t prefix;
    bool in_place;
    bool distinct;
  };
  // The left row is 3 wide, so {0, 2, 3, 5} takes left 0 and 2, then right 0 and 2. prefix counts
  // the left entries before the first right one. in_place needs ascending left entries, all ahead
  // of the right ones: values can then shift down within the left row without overwriting one
  // still to be read, which 2 followed by 0 would do.
  const Case cases[] = {
      {{0, 2, 3, 5}, 2, true, true},  // sorted, unique: left prefix then right
      {{2, 0, 4}, 2, false, true},    // prefix indices descend
      {{0, 4, 1}, 1, false, true},    // a left entry after a right one
      {{1, 1, 4}, 2, false, false},   // a position twice
      {{}, 0, true, true},
  };
  for (const Case& c : cases) {
    const JoinProjection p = build_join_projection(c.positions, 3);
    EXPECT_EQ(p.left_prefix_len, c.prefix);
    EXPECT_EQ(p.in_place, c.in_place);
    EXPECT_EQ(p.distinct, c.distinct);
    ASSERT_EQ(p.entries.size(), c.positions.size());
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      EXPECT_EQ(p.entries[i].from_right, c.positions[i] >= 3);
      // Right entries are indexed from the start of the right row: position 4 becomes right column
      // 1.
      EXPECT_EQ(p.entries[i].index, c.positions[i] >= 3 ? c.positions[i] - 3 : c.positions[i]);
    }
  }
}

TEST_F(JoinKeysTest, ColumnResolutionAndAmbiguity) {
  OutputColumns l = layout();
  sql::ColumnDef odd;
  odd.name = "c.xid";  // ends with "id" but not with ".id"
  // odd lands at position 6, after the three columns of a and the three of b.
  l.push_back(odd);
  struct Case {
    const char* expr;
    int position;  // -1: unresolved
    bool ambiguous;
  };
  // A bare name must match everything after the dot, so id finds a.id and b.id but not c.xid. An
  // expression such as upper(s) is no column and stays unresolved, yet the ambiguity check looks
  // inside it and finds s twice. It does not look into the subquery, whose id is not reported.
  const Case cases[] = {
      {"a.id", 0, false},   {"b.id", 3, false},      {"id", -1, true},       {"x", 1, false},
      {"xid", 6, false},    {"c.id", -1, false},     {"a.y", -1, false},     {"1", -1, false},
      {"upper(s)", -1, true}, {"coalesce(x, id)", -1, true}, {"CASE WHEN x > 0 THEN id END", -1, true},
      {"x BETWEEN 1 AND y", -1, false}, {"(SELECT id FROM t)", -1, false},
  };
  for (const Case& c : cases) {
    const sql::SelectStmt s = parse_block(std::string("SELECT ") + c.expr + " FROM a, b, c");
    ASSERT_EQ(s.columns.size(), 1u) << c.expr;
    const sql::Expr& e = **s.columns[0].expr;
    const auto pos = resolve_join_column(e, l);
    EXPECT_EQ(pos ? static_cast<int>(*pos) : -1, c.position) << c.expr;
    EXPECT_EQ(expr_has_ambiguous_column(e, l), c.ambiguous) << c.expr;
  }
}

TEST(JoinHelpers, AndTermsAndQualifiers) {
  // Nested ANDs are flattened through the parentheses into a = 1, b = 2, the OR and e. The OR
  // remains a single term, at index 2.
  const sql::SelectStmt s = parse_block("SELECT 1 WHERE (a = 1 AND b = 2) AND (c = 3 OR d = 4) AND e");
  std::vector<const sql::Expr*> terms;
  collect_and_terms(**s.where_clause, terms);
  EXPECT_EQ(terms.size(), 4u);
  EXPECT_EQ(count_and_terms(**s.where_clause), 4u);
  EXPECT_TRUE(terms[2]->is<sql::ex::BinaryOp>());
  EXPECT_EQ(terms[2]->as<sql::ex::BinaryOp>()->op, sql::BinOp::Or);

  // An alias replaces the table name, and either one is lowercased.
  EXPECT_EQ(source_qualifier("Orders", std::string("O")), "o");
  EXPECT_EQ(source_qualifier("Orders", std::nullopt), "orders");
}

TEST(JoinHelpers, ProjectedRowsMoveOnlyForDistinctProjections) {
  // With a left width of 2 this picks left 0, then right 0 and 1. No position repeats, so the
  // values may be moved out of both rows.
  const std::vector<std::uint32_t> positions{0, 2, 3};
  const JoinProjection p = build_join_projection(positions, 2);
  JRow left = row({Value::text("a much longer text than the inline size"), Value::integer(2)});
  JRow right = row({Value::integer(3), Value::integer(4)});
  const JRow out = take_projected_row(p, std::move(left), std::move(right));
  EXPECT_EQ(render_rows({out}, {1, 2}), "(3,4)");
  EXPECT_EQ(out[0].as_text(), "a much longer text than the inline size");

  // The same position twice: copies, both carry the value.
  const std::vector<std::uint32_t> twice{1, 1};
  // Both entries read left column 1. Moving the value for the first entry would leave nothing for
  // the second.
  const JoinProjection q = build_join_projection(twice, 2);
  JRow l2 = row({Value::integer(1), Value::integer(9)});
  JRow r2 = row({Value::integer(3)});
  EXPECT_EQ(render_rows({take_projected_row(q, std::move(l2), std::move(r2))}, {0, 1}), "(9,9)");

  // In place: the left row's storage is reused, right picks appended.
  JRow l3 = row({Value::integer(1), Value::integer(2), Value::integer(3)});
  // The result needs one left and one right value, which fits this capacity, so appending cannot
  // reallocate.
  l3.reserve(3);
  const JoinProjection ip = build_join_projection(std::vector<std::uint32_t>{1, 3}, 3);
  const JRow r3 = row({Value::integer(7)});
  // Taken before the move: an equal address afterwards shows that the buffer was reused and no new
  // row was built.
  const Value* storage = l3.data();
  const JRow done = finish_join_row(ip, std::move(l3), &r3);
  EXPECT_EQ(render_rows({done}, {0, 1}), "(2,7)");
  EXPECT_EQ(done.data(), storage);
  // A right row without a partner gets NULL for the left picks. r3 was passed to finish_join_row
  // as const, so it still holds its 7.
  EXPECT_EQ(render_rows({right_only_join_row(ip, r3)}, {0, 1}), "(None,7)");
}

TEST(JoinHelpers, IntegerKeySortIsStableWithAndWithoutToken) {
  // 1025 positions: two runs and one merge pass under a token.
  std::vector<std::int64_t> keys(1025);
  // 7919 leaves 4 when divided by 5, so the keys run -2, 2, 1, 0, -1 and repeat. Each value occurs
  // 205 times, which gives the stability check many ties, and the negative ones test signed order.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::int64_t>((i * 7919) % 5) - 2;
  CancelToken token;
  // The token is not cancelled yet, so both rounds must succeed and differ only in whether there
  // is a token to watch.
  for (const CancelToken* t : {static_cast<const CancelToken*>(nullptr), static_cast<const CancelToken*>(&token)}) {
    std::vector<sort::Position> pos = sort::identity_positions(keys.size());
    // Only the positions are reordered; keys stays as it is and is read through them.
    ASSERT_TRUE(sort_positions_by_int_key(pos, keys, t).ok());
    for (std::size_t i = 1; i < pos.size(); ++i) {
      ASSERT_LE(keys[pos[i - 1]], keys[pos[i]]);
      if (keys[pos[i - 1]] == keys[pos[i]]) {
        ASSERT_LT(pos[i - 1], pos[i]) << "equal keys keep their order";
      }
    }
  }
  token.cancel();
  std::vector<sort::Position> pos = sort::identity_positions(keys.size());
  // An already cancelled token must end the sort with an interruption. The order of pos after that
  // is not checked.
  const auto r = sort_positions_by_int_key(pos, keys, &token);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted());
}

std::uint64_t h1(const Value& v, Collation c = Collation::Binary) { return hash_single_key_value(v, c); }

TEST(JoinKeyHash, EqualKeysHashAlike) {
  struct Case {
    Value a, b;
    Collation collation;
    bool same;
  };
  // Values that compare equal must hash alike, or a hash lookup would miss the match. For
  // intervals a month counts as 30 days and a day as 86,400,000,000 of the smallest unit, also
  // inside an array. Text follows the collation: case is ignored under NOCASE, trailing spaces
  // under RTRIM. A date written as TEXT does not hash like a DATE unless it is converted first,
  // which the next test does.
  const Case cases[] = {
      {Value::integer(1), Value::real(1.0), Collation::Binary, true},
      {Value::real(0.0), Value::real(-0.0), Collation::Binary, true},
      {Value::interval(1, 0, 0), Value::interval(0, 30, 0), Collation::Binary, true},
      {Value::interval(1, 0, 0), Value::interval(0, 31, 0), Collation::Binary, false},
      {Value::interval(0, 1, 0), Value::interval(0, 0, 86'400'000'000), Collation::NoCase, true},
      {Value::array(std::vector<Value>{Value::interval(1, 0, 0)}),
       Value::array(std::vector<Value>{Value::interval(0, 30, 0)}), Collation::Binary, true},
      {Value::text("ABC"), Value::text("abc"), Collation::NoCase, true},
      {Value::text("ABC"), Value::text("abc"), Collation::Binary, false},
      {Value::text("ab  "), Value::text("ab"), Collation::Rtrim, true},
      {Value::text("ab  "), Value::text("ab"), Collation::Binary, false},
      {Value::text("2024-01-02"), Value::date(19724), Collation::Binary, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(h1(c.a, c.collation) == h1(c.b, c.collation), c.same)
        << sql::debug_string(c.a) << " vs " << sql::debug_string(c.b);
}

TEST(JoinKeyHash, NullKeysAndFailedConversionsGiveNoHash) {
  JoinKeys keys;
  // The pairs cross over: left 0 goes with right 1, left 1 with right 0. A mix-up of the two sides
  // would therefore read the wrong column.
  keys.pairs = {{0, 1, true}, {1, 0, true}};
  keys.collations = {Collation::Binary, Collation::Binary};
  const JRow probe = row({Value::integer(5), Value::text("x")});
  EXPECT_TRUE(hash_join_key({}, probe, keys, KeySide::Probe).has_value());
  // One NULL among the key columns is enough: "=" can never hold for it, so the row has no hash to
  // look up.
  EXPECT_FALSE(hash_join_key({}, row({Value::integer(5), Value::null()}), keys, KeySide::Probe).has_value());

  // Probe side reads `left`, build side `right`: the swapped row hashes alike.
  EXPECT_EQ(hash_join_key({}, probe, keys, KeySide::Probe),
            hash_join_key({}, row({Value::text("x"), Value::real(5.0)}), keys, KeySide::Build));

  std::vector<KeyTargets> to_date(2);
  // Entry 1 belongs to the second pair, so its probe value, the text, is converted to DATE before
  // hashing. Entry 0 is left empty and the integer is hashed unconverted.
  to_date[1].probe = sql::DataType::of(ValueTag::Date);
  EXPECT_FALSE(hash_join_key(to_date, probe, keys, KeySide::Probe).has_value());  // 'x' is no date
  EXPECT_TRUE(hash_join_key(to_date, row({Value::integer(5), Value::text("2024-01-02")}), keys, KeySide::Probe)
                  .has_value());
}

TEST(JoinKeyHash, BucketMapKeepsInsertionOrder) {
  JoinBucketMap m;
  // Every seventh position, starting at 0, goes under hash 42; the others get distinct multiples
  // of 1024, which 42 is not, so the groups cannot mix. Those hashes share their ten low bits, so
  // a table indexed by low bits would crowd them together.
  for (std::uint32_t i = 0; i < 5000; ++i) m.insert(i % 7 == 0 ? 42 : i * 1024, i);
  const auto hits = m.find(42);
  // The multiples of 7 from 0 to 4998 make 4998 / 7 + 1 = 715.
  ASSERT_EQ(hits.size(), 715u);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LT(hits[i - 1], hits[i]);
  // Hash 1024 was inserted once, for position 1.
  ASSERT_EQ(m.find(1024).size(), 1u);
  EXPECT_EQ(m.find(1024)[0], 1u);
  EXPECT_TRUE(m.find(3).empty());
}

}  // namespace
}  // namespace viduvurar::exec::test
