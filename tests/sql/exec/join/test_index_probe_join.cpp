// When a join looks its right rows up by primary key, and which keys it
// looks up: the join kinds, the key shapes, the left key values (NULL,
// INTEGER, REAL with and without a fraction, out-of-range REALs, TEXT) and
// the left-rows-to-table-rows rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "join_test_util.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/join/index_probe_join.hpp"

namespace viduvurar::exec::test {
namespace {

using sql::ValueTag;

// A join clause and the keys it looks up ("3,5", "3,5 by <index>"), or "-".
struct JoinCase {
  const char* join;
  const char* keys;
};

class IndexProbeJoinTest : public ::testing::Test {
 protected:
  sql::TableSchema a = table_of("a", {{"id"}, {"x"}, {"r", ValueTag::Real}, {"s", ValueTag::Text},
                                      {"sn", ValueTag::Text, sql::Collation::NoCase}});
  sql::TableSchema b = table_of("b", {{"id"}, {"y"}});
  sql::TableSchema t = table_of("t", {{"id", ValueTag::Text}, {"y"}});
  // c: id, y (indexed), z (second in an index led by y), s (TEXT, indexed),
  // p (a partial index), q (an index led by an expression).
  // An index of `columns` (none: an expression part), the first key part
  // under `first`.
  static void add_index(sql::TableSchema& tab, const char* name, std::vector<std::optional<std::uint16_t>> columns,
                        sql::Collation first = sql::Collation::Binary) {
    sql::IndexSchema ix;
    ix.name = name;
    for (const auto& col : columns) {
      sql::IndexKeyPart part;
      part.column = col;
      if (!col) part.expr = sql::Expr(sql::ex::Literal{Value::integer(1)});
      ix.key_parts.push_back(std::move(part));
    }
    ix.key_parts[0].collation = first;
    tab.indexes.push_back(std::move(ix));
  }
  sql::TableSchema c = [] {
    sql::TableSchema tab = table_of("c", {{"id"}, {"y"}, {"z"}, {"s", ValueTag::Text}, {"p"}, {"q"}});
    const auto index = [&](const char* name, std::vector<std::optional<std::uint16_t>> columns) {
      add_index(tab, name, std::move(columns));
    };
    index("c_yz", {1, 2});
    index("c_s", {3, 1});
    index("c_p", {4});
    tab.indexes.back().predicate = sql::Expr(sql::ex::Literal{Value::boolean(true)});
    index("c_qe", {5, std::nullopt});
    return tab;
  }();

  // The keys probe_keys gives for the join of `a` with `right` ("1,3"), or
  // "-" when it declines. Left rows are (id, x, r, s, sn).
  std::string decide(const char* join, std::vector<JRow> left, std::optional<std::uint64_t> right_rows,
                     const sql::TableSchema* right = nullptr) {
    if (!right) right = &b;
    const sql::SelectStmt s = parse_block(std::string("SELECT * FROM a ") + join);
    EXPECT_EQ(s.joins.size(), 1u);
    std::vector<JoinSource> sources{{"a", &a}, {right->name, right}};
    const OutputColumns layout = concat_source_columns(sources);
    const sql::Expr* on = s.joins.at(0).on_clause ? s.joins.at(0).on_clause->get() : nullptr;
    const JoinKeys keys = extract_join_keys(on, layout, a.columns.size());
    JoinSpec spec;
    spec.kind = s.joins.at(0).join_type;
    spec.on = on;
    spec.layout = &layout;
    spec.left_width = a.columns.size();
    spec.right_width = right->columns.size();
    spec.keys = &keys;
    JoinCountdown countdown(nullptr);
    std::vector<Row> key_rows;
    // Planned from the clause and the table alone; declined by the run.
    const std::optional<ProbePlan> planned = plan_probe_join(spec.kind, keys, on, layout, a.columns.size(), *right);
    if (!planned) return "-";
    auto got = probe_keys(left, spec, *right, *planned, [&] { return right_rows; }, countdown, key_rows);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || !*got) return "-";
    std::string out;
    const ProbeKeySet& looked_up = (*got)->keys;
    for (std::size_t i = 0; i < looked_up.size(); ++i) {
      auto v = sql::decode_key_value(looked_up.at(i));
      EXPECT_TRUE(v.ok());
      if (!v.ok()) return "?";
      out += out.empty() ? "" : ",";
      const Value& k = v->value;
      out += k.is(ValueTag::Text) ? "'" + std::string(k.as_text()) + "'" : std::to_string(k.i64_unchecked());
    }
    if ((*got)->lookup.index) out += " by " + (*got)->lookup.index->name;
    if ((*got)->lookup.key_prefix) out += " by prefix";
    return out;
  }
  static JRow x_row(Value x) {
    return row({Value::integer(1), std::move(x), Value::null(), Value::null(), Value::null()});
  }
  static JRow r_row(double r) {
    return row({Value::integer(1), Value::null(), Value::real(r), Value::null(), Value::null()});
  }
  // s and sn both `s`, x 7.
  static JRow s_row(Value s) { return row({Value::integer(1), Value::integer(7), Value::null(), s, s}); }
  // x values 5, 3, NULL, 3.
  const std::vector<JRow> five_three_null_three{x_row(Value::integer(5)), x_row(Value::integer(3)),
                                                x_row(Value::null()), x_row(Value::integer(3))};
};

TEST_F(IndexProbeJoinTest, JoinKindsAndKeyShapes) {
  // Over 100 right rows.
  const JoinCase cases[] = {
      {"JOIN b ON b.id = a.x", "3,5"},
      {"JOIN b ON a.x = b.id", "3,5"},
      {"LEFT JOIN b ON b.id = a.x", "3,5"},
      {"JOIN b ON b.id = a.x AND b.y > a.id", "3,5"},  // a residual conjunct
      {"JOIN b ON b.y = a.x AND b.id = a.x", "3,5"},  // the key pair need not be first
      {"JOIN b ON b.id = a.x + 1", "4,6"},            // computed from the left row
      {"LEFT JOIN b ON b.id = coalesce(a.x, 0) * 2", "0,6,10"},
      {"JOIN b ON b.id = a.x + 1 AND b.y = a.id", "4,6"},
      // declined
      {"RIGHT JOIN b ON b.id = a.x", "-"},
      {"FULL JOIN b ON b.id = a.x", "-"},
      {"CROSS JOIN b", "-"},
      {"JOIN b ON b.y = a.x", "-"},                  // not the primary key
      {"JOIN b ON b.id > a.x", "-"},
      {"JOIN b ON b.id = a.x OR b.y = 1", "-"},
      {"JOIN b ON b.id = a.x + b.y", "-"},           // reads the right row
      {"JOIN b ON b.id = a.x + 1 AND 10 / b.y > 0", "-"},  // a conjunct that may fail on a skipped row
  };
  for (const JoinCase& c : cases) EXPECT_EQ(decide(c.join, five_three_null_three, 100), c.keys) << c.join;
  // A TEXT primary key under a BINARY "=".
  EXPECT_EQ(decide("JOIN t ON t.id = a.s", {s_row(Value::text("k"))}, 100, &t), "'k'");
}

TEST_F(IndexProbeJoinTest, LookedUpThroughAnIndexLedByTheColumn) {
  const JoinCase cases[] = {
      {"JOIN c ON c.y = a.x", "3,5 by c_yz"},
      {"LEFT JOIN c ON c.y = a.x + 1", "4,6 by c_yz"},
      {"JOIN c ON c.y = a.x AND c.id = a.id", "1"},   // the primary key first
      {"JOIN c ON c.z = a.x", "-"},                   // second in its index
      {"JOIN c ON c.s = a.s", " by c_s"},             // TEXT (the left s all NULL)
      {"JOIN c ON c.p = a.x", "-"},                   // a partial index
      {"JOIN c ON c.q = a.x", "-"},                   // an index with an expression part
  };
  for (const JoinCase& k : cases) EXPECT_EQ(decide(k.join, five_three_null_three, 100, &c), k.keys) << k.join;
  // Each key costs more through an index: more entries per left row and key.
  EXPECT_EQ(decide("JOIN c ON c.y = a.x", five_three_null_three, 4 * kIndexProbeCost, &c), "3,5 by c_yz");
  EXPECT_EQ(decide("JOIN c ON c.y = a.x", five_three_null_three, 4 * kIndexProbeCost - 1, &c), "-");
}

TEST_F(IndexProbeJoinTest, TextKeysUnderTheirCollations) {
  // u: id TEXT primary key, n NOCASE (indexed under NOCASE), b (one index
  // under BINARY, one under NOCASE), r RTRIM (indexed under RTRIM), k
  // INTEGER, bk (indexed, second in its index, under NOCASE).
  sql::TableSchema u = table_of("u", {{"id", ValueTag::Text},
                                      {"n", ValueTag::Text, sql::Collation::NoCase},
                                      {"b", ValueTag::Text},
                                      {"r", ValueTag::Text, sql::Collation::Rtrim},
                                      {"k"}});
  add_index(u, "u_bn", {2}, sql::Collation::NoCase);
  add_index(u, "u_n", {1}, sql::Collation::NoCase);
  add_index(u, "u_b", {2, 4});
  add_index(u, "u_r", {3}, sql::Collation::Rtrim);
  // s and sn: 'Kb', 'kb ', NULL, 'Kb'.
  const std::vector<JRow> left{s_row(Value::text("Kb")), s_row(Value::text("kb ")), s_row(Value::null()),
                               s_row(Value::text("Kb"))};
  const JoinCase cases[] = {
      {"JOIN u ON u.id = a.s", "'Kb','kb '"},             // BINARY "=", the primary key
      {"LEFT JOIN u ON a.s = u.id", "'Kb','kb '"},
      {"JOIN u ON u.id = a.s || 'x'", "'Kbx','kb x'"},    // computed
      {"JOIN u ON u.b = a.s", "'Kb','kb ' by u_b"},       // its own collation's index first
      {"JOIN u ON u.n = a.s", "'kb','kb ' by u_n"},       // u.n first: NOCASE
      {"JOIN u ON a.s = u.n", "'kb','kb ' by u_n"},       // a.s first: BINARY, served by NOCASE keys
      {"JOIN u ON a.sn = u.b", "'kb','kb ' by u_bn"},     // a.sn first: NOCASE
      {"JOIN u ON u.r = a.sn", "'Kb','kb' by u_r"},       // u.r first: RTRIM
      {"JOIN u ON a.sn = u.id AND u.n = a.s", "'kb','kb ' by u_n"},  // the primary key cannot serve NOCASE
      {"JOIN u ON u.id = a.sn", "'Kb','kb '"},                   // u.id first: BINARY
      // declined
      {"JOIN u ON a.sn = u.id", "-"},                     // NOCASE: the primary key's keys are the values
      {"JOIN u ON a.sn = u.r", "-"},                      // NOCASE against RTRIM keys
      {"JOIN u ON u.b = a.s COLLATE NOCASE", "-"},       // an explicit COLLATE: no key pair
      {"JOIN u ON u.id = a.x", "-"},                      // an INTEGER against a TEXT column
      {"JOIN u ON u.id = a.s || a.x", "'Kb7','kb 7'"},
      {"JOIN u ON u.k = a.x", "-"},                       // not indexed
  };
  for (const JoinCase& c : cases) EXPECT_EQ(decide(c.join, left, 100, &u), c.keys) << c.join;
  // A primary key of two columns, (id, k) and (k, id): its first column is
  // read by key prefix, under a BINARY "=" when TEXT.
  sql::TableSchema w = u;
  w.primary_key = {0, 4};
  EXPECT_EQ(decide("JOIN u ON u.id = a.s", left, 100, &w), "'Kb','kb ' by prefix");
  EXPECT_EQ(decide("JOIN u ON a.sn = u.id", left, 100, &w), "-");
  w.primary_key = {4, 0};
  EXPECT_EQ(decide("JOIN u ON u.k = a.x", left, 100, &w), "7 by prefix");
  EXPECT_EQ(decide("JOIN u ON u.id = a.s", left, 100, &w), "-");
  // A left value other than TEXT declines, NULL is skipped.
  EXPECT_EQ(decide("JOIN u ON u.id = a.r", {r_row(1.0)}, 100, &u), "-");
  EXPECT_EQ(decide("JOIN u ON u.b = a.s", {s_row(Value::null())}, 100, &u), " by u_b");
}

TEST_F(IndexProbeJoinTest, LeftKeyValues) {
  constexpr double kTwo53 = 9007199254740992.0;
  struct Case {
    std::vector<JRow> left;
    const char* keys;
    const char* what;
  };
  const Case cases[] = {
      {{r_row(4.0), r_row(4.5), r_row(-0.0), r_row(-3.0)}, "-3,0,4", "REALs: a fraction matches no INTEGER"},
      {{r_row(kTwo53 - 1)}, "9007199254740991", "the largest exact REAL"},
      {{r_row(kTwo53)}, "-", "past the exact INTEGERs"},
      {{r_row(1e300)}, "-", "huge"},
      {{r_row(std::numeric_limits<double>::infinity())}, "-", "infinite"},
      {{r_row(std::nan(""))}, "-", "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(decide("JOIN b ON b.id = a.r", c.left, 100), c.keys) << c.what;
  const std::vector<JRow> text{s_row(Value::text("3"))};
  EXPECT_EQ(decide("JOIN b ON b.id = a.s", text, 100), "-") << "a TEXT key";
  // A computed key that fails on one left row: the whole ON condition is
  // tested on every pair, so nothing is looked up.
  const std::vector<JRow> zero{row({Value::integer(0), Value::integer(4), Value::null(), Value::null(), Value::null()})};
  EXPECT_EQ(decide("JOIN b ON b.id = a.x / a.id", zero, 100), "-");
  EXPECT_EQ(decide("JOIN b ON b.id = a.x", {x_row(Value::null())}, 100), "") << "only NULL keys: nothing to read";
}

TEST_F(IndexProbeJoinTest, FewLeftRowsNextToTheTable) {
  const std::vector<JRow> three{x_row(Value::integer(1)), x_row(Value::integer(2)), x_row(Value::integer(3))};
  EXPECT_EQ(decide("JOIN b ON b.id = a.x", three, 3 * kProbeCost), "1,2,3");
  EXPECT_EQ(decide("JOIN b ON b.id = a.x", three, 3 * kProbeCost - 1), "-");
  EXPECT_EQ(decide("JOIN b ON b.id = a.x", three, std::nullopt), "-") << "no entry count";
  // Repeated keys: the left rows and the distinct keys both count.
  const std::vector<JRow> repeated{x_row(Value::integer(7)), x_row(Value::integer(7)), x_row(Value::integer(7)),
                                   x_row(Value::integer(8))};
  EXPECT_EQ(decide("JOIN b ON b.id = a.x", repeated, 4 * kProbeCost), "7,8");
  EXPECT_EQ(decide("JOIN b ON b.id = a.x", repeated, 4 * kProbeCost - 1), "-");
  EXPECT_EQ(decide("JOIN b ON b.id = a.x", {}, 0), "") << "no left rows, an empty table";
}

}  // namespace
}  // namespace viduvurar::exec::test
