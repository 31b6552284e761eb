// Which ON conjuncts give keys computed from the left or the right row, the
// family each pair compares in, and the collation each key compares under.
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
    // "<left>:<right>" per pair in conjunct order, each side "e" for an
    // expression or "c<position>" for a column (the left row's position, the
    // right source's column), then "/n", "/t" or "/v" for the family
    // (numeric, TEXT, from the values); "-" when the keys are declined.
    const char* pairs;
  };
  const Case cases[] = {
      {"b.id = a.x + 1", "e:c0/n"},
      {"a.x * 2 = b.y", "e:c1/n"},
      {"b.id = CASE a.id % 2 WHEN 0 THEN a.x ELSE a.id END", "e:c0/n"},
      {"b.id = coalesce(a.x, 0)", "e:c0/n"},
      {"b.id = CAST(a.r AS INTEGER) AND b.y = a.x", "e:c0/n c1:c1/n"},
      {"b.id = a.x + $1", "e:c0/n"},
      {"b.id = a.x + 1 AND b.y > 3 AND a.s <> 'q'", "e:c0/n"},  // comparisons that cannot fail
      {"b.s = lower(a.s)", "e:c2/t"},
      // Computed from the right row: against a left column (its family), an
      // expression (the values' family), beside the other kinds of pair.
      {"b.s || '' = a.s", "c2:e/t"},
      {"a.x = b.y * 2 - 1", "c1:e/n"},
      {"a.r = b.y + 0.5", "c3:e/n"},
      {"lower(b.s) = upper(a.s)", "e:e/v"},
      {"b.y + $1 = a.x", "c1:e/n"},
      {"b.y + 1 = a.x AND b.id = a.id AND b.s = a.s || 'x'", "c1:e/n c0:c0/n e:c2/t"},
      {"nullif(b.y, 0) = a.x AND b.y > a.x", "c1:e/n"},
      // The left column fixes the family; a DATE value declines the keys
      // when they are built.
      {"b.d + 1 = a.x AND b.id = a.id", "c1:e/n c0:c0/n"},
      // declined
      {"b.id = a.id", "-"},                        // column pairs only: the general keys
      {"b.id = 7", "-"},                           // reads no left column
      {"b.y + 1 = 7", "-"},                        // reads no left column
      {"b.id = a.x + b.y", "-"},                   // reads both rows on one side
      {"b.id = a.x + random()", "-"},              // volatile
      {"b.y + random() = a.x", "-"},               // volatile
      {"b.id = (SELECT max(x) FROM a) + a.x", "-"},  // subquery
      {"(SELECT b.y) = a.x", "-"},                 // subquery
      {"b.s = a.s COLLATE NOCASE", "-"},          // COLLATE
      {"b.s || '' COLLATE NOCASE = a.s", "-"},    // COLLATE
      {"b.d = a.x + 1", "-"},                      // right column neither numeric nor TEXT
      {"b.y + 1 = a.x AND 10 / b.y > 0", "-"},     // a conjunct that may fail on a skipped pair
      {"b.id = a.x + 1 AND b.s = a.x", "-"},        // a column pair across families
      {"b.id = a.x + 1 OR b.y = a.x", "-"},
      {"b.y + 1 = a.x OR b.y = a.x", "-"},
  };
  for (const Case& c : cases) {
    const std::optional<ExpressionKeys> k = keys_of(c.on);
    std::string got;
    if (!k) {
      got = "-";
    } else {
      EXPECT_FALSE(k->keys.covers_condition) << c.on;
      const auto column = [](std::uint32_t position) {
        std::string out(1, 'c');
        out += std::to_string(position);
        return out;
      };
      const auto side = [&](const KeySideSource& s) { return s.expr ? std::string(1, 'e') : column(s.position); };
      EXPECT_TRUE(k->right_sides.empty() || k->right_sides.size() == k->keys.pairs.size()) << c.on;
      for (std::size_t i = 0; i < k->keys.pairs.size(); ++i) {
        EXPECT_EQ(k->keys.pairs[i].left, i) << c.on;
        if (!got.empty()) got += ' ';
        got += side(k->sides[i]);
        got += ':';
        if (k->computed_right()) {
          // The build row holds the pair's right value at its own position.
          EXPECT_EQ(k->keys.pairs[i].right, i) << c.on;
          got += side(k->right_sides[i]);
        } else {
          got += column(k->keys.pairs[i].right);
        }
        got += k->families[i] == KeyFamily::Numeric ? "/n" : k->families[i] == KeyFamily::Text ? "/t" : "/v";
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
      {"b.n || '' = a.s", Collation::NoCase},         // the left column's
      {"CAST(b.n AS TEXT) = a.s || ''", Collation::NoCase},  // the right cast's column's
      {"b.s || '' = a.s || ''", Collation::Binary},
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
