// A token tripped part-way through a large group or window input ends the
// call with the interrupted error and nothing else.
#include <gtest/gtest.h>

#include "sql/exec/aggregate/compute_aggregate.hpp"
#include "window_test_util.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;


TEST(AggregateCancel, TokenTrippedPartWayThroughTheRows) {
  const std::size_t n = 100000;
  std::vector<std::vector<Value>> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({I(static_cast<std::int64_t>(i % 1000))});
  std::vector<const std::vector<Value>*> group;
  for (const auto& r : rows) group.push_back(&r);
  const std::vector<sql::Expr> args = {col(0)};
  for (bool distinct : {false, true}) {
    CancelToken token;
    TripAfter trip(token, n / 2);
    AggregateEnv env;
    env.token = &token;
    env.slots = &trip;
    const auto r = compute_aggregate(AggregateCall{"SUM", args, distinct, nullptr}, group, env);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
  }
  // Window keys: the same trip during key evaluation.
  CancelToken token;
  TripAfter trip(token, n / 2);
  eval::RowContext ctx;
  ctx.cancel = &token;
  const sql::Expr key = col(0);
  const sql::Expr* keys[] = {&key};
  const auto k = evaluate_window_keys(keys, rows, ctx, &trip);
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(k.error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::exec
