// The key-byte filter of index entries (KeyPartFilter) against the
// evaluator: over random entries of an (INTEGER, TIMESTAMP, DATE) index
// (NULL parts included) and random AND chains of comparisons with literals,
// TEXT literals that convert and parameters, every Pass or Fail must be the
// evaluator's verdict on the entry's row; shapes it must not take give no
// plan, and damaged keys stay undecided.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/key_part_filter.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::exec {
namespace {

using plan::testing::parse_where;
using sql::Value;

class KeyPartFilterTest : public plan::testing::PlanTest {
 protected:
  sql::TableSchema indexed() {
    sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER, ts TIMESTAMP, d DATE, s TEXT)", "t");
    t.indexes.push_back(catalog::index_on_columns(
        "t_u_ts_d", {1, 2, 3}, {sql::Collation::Binary, sql::Collation::Binary, sql::Collation::Binary}, false));
    return t;
  }
};

TEST_F(KeyPartFilterTest, VerdictsAgreeWithTheEvaluator) {
  const sql::TableSchema t = indexed();
  ASSERT_EQ(t.indexes.size(), 1u);
  const sql::IndexSchema& index = t.indexes[0];
  const plan::RowDecoder full = plan::build_full_decoder(t);
  std::mt19937_64 rng(20261220);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // 2024-02-01 00:00:00 and a day, in microseconds; 2024-02-01 in days.
  constexpr std::int64_t kFeb1 = 1706745600000000LL, kDay = 86400000000LL;
  const std::vector<Value> us = {Value::null(), Value::integer(-1), Value::integer(1), Value::integer(2),
                                 Value::integer(INT64_MAX)};
  const std::vector<Value> stamps = {Value::null(), Value::timestamp(kFeb1 - 1), Value::timestamp(kFeb1),
                                     Value::timestamp(kFeb1 + kDay / 2), Value::timestamp(kFeb1 + 40 * kDay)};
  const std::vector<Value> days = {Value::null(), Value::date(19754), Value::date(19755), Value::date(19800)};
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  const char* u_constants[] = {"1", "2", "-1", "9223372036854775807", "$1", "1.5", "'2'"};
  const char* ts_constants[] = {"'2024-02-01'", "'2024-02-01 12:00:00'", "TIMESTAMP '2024-03-12 00:00:00'", "$2",
                                "$3", "DATE '2024-02-01'", "'not a date'", "$4"};
  const char* d_constants[] = {"'2024-02-01'", "'2024-02-02'", "DATE '2024-03-18'", "'2024-02-01 10:00:00'"};
  const Value params[] = {Value::integer(2), Value::text("2024-02-01 12:00:00"), Value::timestamp(kFeb1),
                          Value::null()};

  int planned = 0, decided = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string where;
    const std::size_t conjuncts = 1 + pick(3);
    for (std::size_t i = 0; i < conjuncts; ++i) {
      if (i) where += " AND ";
      std::string c, k;
      switch (pick(3)) {
        case 0: c = "u", k = u_constants[pick(std::size(u_constants))]; break;
        case 1: c = "ts", k = ts_constants[pick(std::size(ts_constants))]; break;
        default: c = "d", k = d_constants[pick(std::size(d_constants))]; break;
      }
      const std::string op = ops[pick(6)];
      where += pick(3) == 0 ? k + " " + op + " " + c : c + " " + op + " " + k;
    }
    const sql::Expr filter = parse_where(where);
    const std::optional<KeyPartFilter> f = KeyPartFilter::plan(t, index, filter, *full.scope, params);
    if (!f) continue;
    ++planned;
    const Value u = us[pick(us.size())], ts = stamps[pick(stamps.size())], d = days[pick(days.size())];
    const Value id = Value::integer(static_cast<std::int64_t>(round));
    sql::ByteBuffer key;
    for (const Value* v : {&u, &ts, &d, &id}) sql::encode_key_value(*v, key);
    const KeyPartFilter::Outcome outcome = f->decide(key);
    ASSERT_NE(outcome, KeyPartFilter::Outcome::Undecided) << where << ": a well-formed key";
    ++decided;
    std::vector<Value> row = {id, u, ts, d, Value::null()};
    eval::RowContext rc;
    rc.scope = full.scope.get();
    rc.row = row;
    rc.params = params;
    const auto v = eval::eval_expr(filter, eval::EvalContext{rc, nullptr});
    ASSERT_TRUE(v.ok()) << where << ": a planned filter the evaluator fails on: " << v.error().message();
    ASSERT_EQ(outcome == KeyPartFilter::Outcome::Pass, filter_passes(*v)) << where << " round " << round;
  }
  EXPECT_GT(planned, 300);
  EXPECT_EQ(planned, decided);
}

TEST_F(KeyPartFilterTest, ShapesItMustNotTakeGiveNoPlan) {
  const sql::TableSchema t = indexed();
  const plan::RowDecoder full = plan::build_full_decoder(t);
  const Value params[] = {Value::real(2.0), Value::text("2")};
  // Another operator or a non-column side, a column outside the index or
  // of another type, a constant of another type, an unknown parameter, an
  // OR: each could differ from the row's comparison, or fail where it fails.
  for (const char* where : {"u + 1 > 2", "u > 1 OR u < 0", "id > 3", "s = 'a'", "u > 1.5", "u = $1", "u = $2",
                            "u = $9", "ts > 'tomorrow?'", "ts > DATE '2024-01-01'", "u > 1 AND s = 'a'",
                            "u IS NULL", "u = NULL"}) {
    const sql::Expr filter = parse_where(where);
    EXPECT_FALSE(KeyPartFilter::plan(t, t.indexes[0], filter, *full.scope, params)) << where;
  }
}

TEST_F(KeyPartFilterTest, DamagedOrForeignKeysStayUndecided) {
  const sql::TableSchema t = indexed();
  const plan::RowDecoder full = plan::build_full_decoder(t);
  const sql::Expr filter = parse_where("u = 1 AND ts >= '2024-02-01'");
  const std::optional<KeyPartFilter> f = KeyPartFilter::plan(t, t.indexes[0], filter, *full.scope, {});
  ASSERT_TRUE(f);
  sql::ByteBuffer good, first;
  sql::encode_key_value(Value::integer(1), first);
  for (const Value& v : {Value::integer(1), Value::timestamp(1706745600000000LL), Value::integer(7)})
    sql::encode_key_value(v, good);
  EXPECT_EQ(f->decide(good), KeyPartFilter::Outcome::Pass);
  // Cut inside the first piece, before the TIMESTAMP piece or inside it.
  const std::size_t ts_at = first.size();
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, ts_at, ts_at + 1, ts_at + 2}) {
    const ByteView part(good.data(), cut);
    EXPECT_EQ(f->decide(part), KeyPartFilter::Outcome::Undecided) << "cut at " << cut;
  }
  // A piece of another kind where the INTEGER belongs.
  sql::ByteBuffer foreign;
  for (const Value& v : {Value::text("1"), Value::timestamp(1706745600000000LL)}) sql::encode_key_value(v, foreign);
  EXPECT_EQ(f->decide(foreign), KeyPartFilter::Outcome::Undecided);
}

}  // namespace
}  // namespace viduvurar::exec
