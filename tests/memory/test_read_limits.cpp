// Read budgets: the charges, the size estimate and concurrent charging.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "memory/read_limits.hpp"
#include "sql/connection/bounded_query.hpp"
#include "sql/json/parse.hpp"
#include "memory_support.hpp"

namespace viduvurar::memory {
namespace {

using testing::json;

// Checks how reads are charged against a byte allowance that has both a total and a per-item cap.
// A test puts a shared budget on one of two stacks with a scope object, charges through free
// functions that find the budget by stack, then reads what is left from its own handle. A refused
// charge must report its numbers and leave the allowance as it was. The last test has many threads
// and real queries draining one budget together.
storage::ReadBudgetRef budget(std::uint64_t remaining, std::uint64_t per_item) {
  return std::make_shared<storage::ReadBudget>(remaining, per_item);
}

TEST(ReadLimits, NoBudgetChargesNothing) {
  EXPECT_EQ(current_read_budget(BudgetStack::RowDecoding), nullptr);
  // With no scope open, even sizes far beyond any budget used here pass, so the charge functions
  // can be called unconditionally.
  EXPECT_TRUE(charge_atom(BudgetStack::RowDecoding, 1u << 30, 1u << 30, json("[1,2,3]")).ok());
  EXPECT_TRUE(charge_bytes(BudgetStack::Result, ~0ull).ok());
}

TEST(ReadLimits, ChargesAtomsByEstimate) {
  auto b = budget(1000, 100);
  ReadBudgetScope scope(BudgetStack::Result, b);
  ASSERT_TRUE(charge_atom(BudgetStack::Result, 4, 10, json(R"({"a":1})")).ok());
  // The metadata is estimated at 35 bytes, so the charge is 4 + 10 + 35 = 49 and 1000 - 49 = 951
  // remain.
  EXPECT_EQ(b->remaining(), 951u);
  // The other stack is untouched and charges nothing.
  EXPECT_EQ(current_read_budget(BudgetStack::RowDecoding), nullptr);
}

TEST(ReadLimits, RefusesOversizedItems) {
  auto b = budget(1000, 100);
  ReadBudgetScope scope(BudgetStack::RowDecoding, b);
  auto refused = charge_atom(BudgetStack::RowDecoding, 4, 10, sql::JsonValue::string(std::string(200, 'x')));
  ASSERT_FALSE(refused.ok());
  // The 200-character string counts as 16 + 200 = 216, plus 4 and 10 makes 230. That fits the 1000
  // remaining, so only the per-item cap refuses it.
  EXPECT_EQ(refused.error().message(),
            "memory read limit exceeded: item is 230 bytes, per-item limit is 100 bytes, 1000 bytes remain");
  EXPECT_EQ(b->remaining(), 1000u);
}

TEST(ReadLimits, RemainingRunsOut) {
  auto b = budget(40, 100);
  ReadBudgetScope scope(BudgetStack::Result, b);
  // Here 49 is under the per-item cap of 100 but over the 40 remaining, the opposite case to the
  // oversized item.
  auto refused = charge_bytes(BudgetStack::Result, 49);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "memory read limit exceeded: item is 49 bytes, per-item limit is 100 bytes, 40 bytes remain");
  // Succeeds only because the refusal took nothing; a charge equal to the remainder is allowed and
  // brings it to exactly zero.
  ASSERT_TRUE(charge_bytes(BudgetStack::Result, 40).ok());
  EXPECT_EQ(b->remaining(), 0u);
  EXPECT_FALSE(charge_bytes(BudgetStack::Result, 1).ok());
  // An edge without evidence costs nothing, even now.
  EXPECT_TRUE(charge_edge(BudgetStack::Result, nullptr).ok());
  const sql::JsonValue evidence = json(R"({"e":true})");
  EXPECT_FALSE(charge_edge(BudgetStack::Result, &evidence).ok());
}

TEST(ReadLimits, InnermostScopeIsCharged) {
  auto outer = budget(1000, 1000);
  auto inner = budget(500, 1000);
  ReadBudgetScope a(BudgetStack::Result, outer);
  {
    // The braces end this scope before the second charge, which then falls on the outer budget:
    // 500 - 100 = 400 and 1000 - 10 = 990.
    ReadBudgetScope b(BudgetStack::Result, inner);
    ASSERT_TRUE(charge_bytes(BudgetStack::Result, 100).ok());
  }
  ASSERT_TRUE(charge_bytes(BudgetStack::Result, 10).ok());
  EXPECT_EQ(inner->remaining(), 400u);
  EXPECT_EQ(outer->remaining(), 990u);
}

TEST(ReadLimits, Estimates) {
  struct Case {
    const char* json;
    std::uint64_t limit;
    std::uint64_t size;
  };
  // Every value costs 16 plus its content: 4 for null, 5 for either boolean, the digits or
  // characters of a scalar, one per element or entry of a container, and key lengths. So {"a":1}
  // is 16 + 1 + 1 + 17 = 35.
  const Case cases[] = {
      {"null", 1000, 20},
      {"true", 1000, 21},
      {"false", 1000, 21},
      {"123", 1000, 19},
      {R"("abc")", 1000, 19},
      {"[]", 1000, 16},
      {"{}", 1000, 16},
      {R"({"a":1})", 1000, 35},
      {"[null,null]", 1000, 18 + 20 + 20},
      // Stops at the first test above the limit: the object's count is not
      // tested alone, its first key is.
      {R"({"abc":1,"d":2})", 10, 16 + 2 + 3},
      {"[1,2,3]", 10, 19},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_json_size(json(c.json), c.limit), c.size) << c.json;

  sql::JsonValue nulls = sql::JsonValue::array();
  nulls.items().resize(1000000);
  // The element count alone passes the limit, so the result is 16 + 1000000, without the 20 bytes
  // of each null.
  EXPECT_EQ(estimate_json_size(nulls, 1000), 1000016u);
}

TEST(ReadLimits, DeepNestingNeedsNoRecursion) {
  sql::JsonValue v = sql::JsonValue::null();
  for (int i = 0; i < 100000; ++i) {
    sql::JsonValue a = sql::JsonValue::array();
    a.push(std::move(v));
    v = std::move(a);
  }
  // Each array adds 16 + 1 for its single element, and the innermost null adds 20.
  EXPECT_EQ(estimate_json_size(v, ~0ull), 100000u * 17 + 20);
}

TEST(ReadLimits, ConcurrentChargesNeverOverdraw) {
  testing::MemoryFixture f(false);
  f.sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 1; i <= 200; ++i) f.sql(fmt::format("INSERT INTO t VALUES ({}, '{}')", i, std::string(50, 'x')));
  auto b = budget(20000, 1000);
  std::atomic<std::uint64_t> charged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ReadBudgetScope scope(BudgetStack::RowDecoding, b);
      // The eight threads ask for 8 * 1000 * 7 = 56000 bytes, more than the 20000 available, so
      // some charge must be refused, which leaves under 7 bytes.
      for (int i = 0; i < 1000; ++i) {
        if (charge_bytes(BudgetStack::RowDecoding, 7).ok()) charged += 7;
      }
    });
  }
  std::uint64_t sql_rows = 0;
  threads.emplace_back([&] {
    // Bounded queries find their budget through this push, which has no guard object here and
    // needs the matching pop on the same thread.
    connection::push_read_budget_scope(b);
    auto c = testing_support::take(connection::Connection::open(f.db));
    for (int i = 0; i < 20; ++i) {
      auto r = connection::query_bounded(*c, "SELECT v FROM t", {});
      if (r.ok()) {
        sql_rows += r->rows.size();
      } else {
        // Running out is expected once the budget drains; a query failing for any other reason
        // fails the test.
        EXPECT_EQ(MemError(r.error()).kind(), MemError::Kind::ReadLimitExceeded) << r.error().message();
      }
    }
    connection::pop_read_budget_scope();
  });
  for (auto& t : threads) t.join();
  // Nothing wrapped below zero: what the memory charges took fits in what
  // left the allowance, the bounded queries took the rest, and it ran out.
  const std::uint64_t remaining = b->remaining();
  // The counter is unsigned, so an overdraft would show up as a huge value above the starting
  // 20000.
  ASSERT_LE(remaining, 20000u);
  EXPECT_LE(charged.load(), 20000u - remaining);
  EXPECT_LT(remaining, 7u);
}

}  // namespace
}  // namespace viduvurar::memory
