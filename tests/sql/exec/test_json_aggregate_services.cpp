// The JSON aggregates computed over a group with the JSON layer installed.
#include <gtest/gtest.h>

#include "exec_test_util.hpp"
#include "sql/exec/aggregate/compute_aggregate.hpp"
#include "sql/exec/aggregate/json_aggregate_services.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

// Passes small in-memory groups straight to compute_aggregate with the JSON services set in the
// environment, and compares each result as text whose prefix keeps an error, an SQL NULL, json and
// jsonb apart.
std::string text_of(const AggResult& r) {
  if (!r.ok()) return "ERROR: " + r.error().message();
  if (r->is_null()) return "NULL";
  if (r->is(sql::ValueTag::Json)) return "json " + std::string(r->as_text());
  return "jsonb " + sql::debug_string(*r);
}

TEST(JsonAggregates, ArraysAndObjectsOverAGroup) {
  // Columns: 0 key, 1 value.
  const std::vector<std::vector<Value>> rows = {
      {T("b"), I(1)}, {T("a"), R(2.5)}, {T("b"), T("x")}, {N(), I(4)}, {I(7), N()}, {B(true), B(false)}};
  std::vector<const std::vector<Value>*> group;
  for (const auto& r : rows) group.push_back(&r);
  const std::vector<sql::Expr> one{col(1)};
  const std::vector<sql::Expr> two{col(0), col(1)};
  CancelToken live;
  // Having no token and having one that is never cancelled must give the same results.
  for (const CancelToken* token : {static_cast<const CancelToken*>(nullptr), static_cast<const CancelToken*>(&live)}) {
    AggregateEnv env;
    env.token = token;
    env.json = &json_aggregate_services();
    EXPECT_EQ(text_of(compute_aggregate({"json_agg", one}, group, env)), "json [1,2.5,\"x\",4,null,false]");
    // The later "b" replaces the first one's 1, and the row with a NULL key is left out. The other
    // keys become text, and the members come out in byte order: "7", "TRUE", "a", "b".
    EXPECT_EQ(text_of(compute_aggregate({"json_object_agg", two}, group, env)),
              "json {\"7\":null,\"TRUE\":false,\"a\":2.5,\"b\":\"x\"}");
    EXPECT_EQ(text_of(compute_aggregate({"jsonb_agg", one}, std::span(group).first(1), env)),
              "jsonb Jsonb([105, 48, 1, 0, 0, 0, 0, 0, 0, 0])");
    // An empty group gives SQL NULL, not an empty array.
    EXPECT_EQ(text_of(compute_aggregate({"json_agg", one}, {}, env)), "NULL");
    // Every key NULL but rows kept: the empty object.
    EXPECT_EQ(text_of(compute_aggregate({"json_object_agg", two}, std::span(group).subspan(3, 1), env)), "json {}");
  }
  // JSON has no way to write infinity, so the aggregate must fail instead of producing a value.
  const std::vector<std::vector<Value>> bad = {{T("k"), R(std::numeric_limits<double>::infinity())}};
  const std::vector<const std::vector<Value>*> bad_group{&bad[0]};
  AggregateEnv env;
  env.json = &json_aggregate_services();
  EXPECT_EQ(text_of(compute_aggregate({"jsonb_object_agg", two}, bad_group, env)),
            "ERROR: invalid value: non-finite number");
}

}  // namespace
}  // namespace viduvurar::exec
