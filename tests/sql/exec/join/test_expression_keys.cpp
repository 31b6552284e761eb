// Which ON conjuncts give keys computed from the left row, and the
// collation each key compares under.
#include <gtest/gtest.h>

#include "join_test_util.hpp"
#include "sql/exec/join/expression_keys.hpp"

namespace viduvurar::exec::test {
namespace {

using sql::Collation;
using sql::ValueTag;

class ExpressionKeysTest : public ::testing::Test {
 protected:
  sql::TableSchema a = table_of("a", {{"id"}, {"x"}, {"s", ValueTag::Text, Collation::NoCase}, {"r", ValueTag::Real}});
  sql::TableSchema b = table_of("b", {{"id"}, {"y"}, {"s", ValueTag::Text}, {"n", ValueTag::Text, Collation::NoCase},
                                      {"d", ValueTag::Date}});

  std::optional<ExpressionKeys> keys_of(std::string_view on) {
    const sql::SelectStmt s = parse_block(std::string("SELECT * FROM a JOIN b ON ") + std::string(on));
    EXPECT_EQ(s.joins.size(), 1u);
    std::vector<JoinSource> sources{{"a", &a}, {"b", &b}};
    const OutputColumns layout = concat_source_columns(sources);
    return find_expression_keys(*s.joins.at(0).on_clause->get(), layout, a.columns.size());
  }
};

TEST_F(ExpressionKeysTest, WhichConjunctsGiveKeys) {
  struct Case {
    const char* on;
    // "e:right" for an expression side, "c<left>:right" for a column side,
    // in conjunct order; "-" when the keys are declined.
    const char* pairs;
  };
  const Case cases[] = {
      {"b.id = a.x + 1", "e:0"},
      {"a.x * 2 = b.y", "e:1"},
      {"b.id = CASE a.id % 2 WHEN 0 THEN a.x ELSE a.id END", "e:0"},
      {"b.id = coalesce(a.x, 0)", "e:0"},
      {"b.id = CAST(a.r AS INTEGER) AND b.y = a.x", "e:0 c1:1"},
      {"b.id = a.x + $1", "e:0"},
      {"b.id = a.x + 1 AND b.y > 3 AND a.s <> 'q'", "e:0"},  // comparisons that cannot fail
      {"b.s = lower(a.s)", "e:2"},
      // declined
      {"b.id = a.id", "-"},                        // column pairs only: the general keys
      {"b.id = 7", "-"},                           // reads no left column
      {"b.id = a.x + b.y", "-"},                   // reads the right row
      {"b.id = a.x + random()", "-"},              // volatile
      {"b.id = (SELECT max(x) FROM a) + a.x", "-"},  // subquery
      {"b.s = a.s COLLATE NOCASE", "-"},          // COLLATE
      {"b.d = a.x + 1", "-"},                      // right column neither numeric nor TEXT
      {"b.id = a.x + 1 AND 10 / b.y > 0", "-"},     // a conjunct that may fail on a skipped pair
      {"b.id = a.x + 1 AND b.s = a.x", "-"},        // a column pair across families
      {"b.id = a.x + 1 OR b.y = a.x", "-"},
  };
  for (const Case& c : cases) {
    const std::optional<ExpressionKeys> k = keys_of(c.on);
    std::string got;
    if (!k) {
      got = "-";
    } else {
      EXPECT_FALSE(k->keys.covers_condition) << c.on;
      for (std::size_t i = 0; i < k->keys.pairs.size(); ++i) {
        EXPECT_EQ(k->keys.pairs[i].left, i) << c.on;
        if (!got.empty()) got += ' ';
        if (k->sides[i].expr) {
          got += 'e';
        } else {
          got += 'c';
          got += std::to_string(k->sides[i].position);
        }
        got += ':';
        got += std::to_string(k->keys.pairs[i].right);
      }
    }
    EXPECT_EQ(got, c.pairs) << c.on;
  }
}

TEST_F(ExpressionKeysTest, KeysCompareUnderTheCollationEqualsTakes) {
  struct Case {
    const char* on;
    Collation collation;
  };
  const Case cases[] = {
      {"b.s = a.s || ''", Collation::Binary},         // the right column's
      {"b.n = a.s || ''", Collation::NoCase},         // the right column's
      {"a.s || '' = b.n", Collation::NoCase},         // the written-second column's, the first having none
      {"CAST(a.s AS TEXT) = b.s", Collation::NoCase},  // a cast keeps its column's collation
      {"b.s = CAST(a.s AS TEXT)", Collation::Binary},  // the first-written column's
  };
  for (const Case& c : cases) {
    const std::optional<ExpressionKeys> k = keys_of(c.on);
    ASSERT_TRUE(k.has_value()) << c.on;
    ASSERT_EQ(k->keys.collations.size(), 1u) << c.on;
    EXPECT_EQ(k->keys.collations[0], c.collation) << c.on;
  }
}

}  // namespace
}  // namespace viduvurar::exec::test
