// The statement context: clocks, zones and their restoration; a run's parameters, which
// the row contexts carry and the statement context does not.
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/panic.hpp"

#include "eval_test_util.hpp"
#include "sql/eval/statement_context.hpp"

namespace viduvurar::eval::testing {

namespace {

struct ContextSnapshot {
  std::optional<std::int64_t> clock;
  std::int32_t zone_offset;
  bool has_zone;
  std::optional<JsonPathZone> json_path;
  const void* marker;
};

ContextSnapshot snapshot() {
  const StatementContext& c = StatementContext::current();
  return {c.installed_clock(), c.zone().utc_offset_at(0, 0), c.has_zone(), c.json_path_zone(),
          c.installed_row_context()};
}

void expect_same(const ContextSnapshot& a, const ContextSnapshot& b) {
  EXPECT_EQ(a.clock, b.clock);
  EXPECT_EQ(a.zone_offset, b.zone_offset);
  EXPECT_EQ(a.has_zone, b.has_zone);
  EXPECT_EQ(a.json_path.has_value(), b.json_path.has_value());
  if (a.json_path && b.json_path) {
    EXPECT_EQ(a.json_path->date, b.json_path->date);
  }
  EXPECT_EQ(a.marker, b.marker);
}

constexpr std::int64_t kJan1At20h = 1'704'139'200'000'000;  // 2024-01-01 20:00:00 UTC

}  // namespace

TEST(StatementContext, TransactionClockStaysWhileStatementStartMoves) {
  StatementDateCache cache;
  const std::optional<std::int64_t> txn_start = system_time_micros();
  std::int64_t clock1, start1;
  std::string now_sql, start_sql;
  {
    const StatementContextScope s(statement_inputs(TimeZone::utc(), txn_start, cache));
    clock1 = StatementContext::current().clock();
    start1 = StatementContext::current().start_time();
    now_sql = eval_sql("NOW()");
    start_sql = eval_sql("STATEMENT_TIMESTAMP()");
    EXPECT_EQ(StatementContext::current().clock(), clock1);  // every reading in one statement agrees
  }
  const std::int64_t later = system_time_micros();
  while (system_time_micros() == later) {
  }
  {
    const StatementContextScope s(statement_inputs(TimeZone::utc(), txn_start, cache));
    EXPECT_EQ(StatementContext::current().clock(), clock1);
    EXPECT_EQ(StatementContext::current().clock(), *txn_start);
    EXPECT_GT(StatementContext::current().start_time(), start1);
    // The SQL functions read the same slots: NOW() stays, STATEMENT_TIMESTAMP() moves.
    EXPECT_EQ(eval_sql("NOW()"), now_sql);
    EXPECT_NE(eval_sql("STATEMENT_TIMESTAMP()"), start_sql);
  }
  // Outside a transaction the clock is the statement's own start.
  {
    const StatementContextScope s(statement_inputs(TimeZone::utc(), std::nullopt, cache));
    EXPECT_EQ(StatementContext::current().clock(), StatementContext::current().start_time());
    EXPECT_GT(StatementContext::current().clock(), clock1);
  }
  EXPECT_EQ(StatementContext::current().installed_clock(), std::nullopt);
}

TEST(StatementContext, NestedStatementHandsTheOuterContextBack) {
  StatementDateCache outer_cache, inner_cache;
  const StatementContextScope outer(statement_inputs(TimeZone::fixed(3600), kJan1At20h, outer_cache));
  const ContextSnapshot before = snapshot();
  // A nested statement that succeeds.
  {
    const StatementContextScope inner(statement_inputs(TimeZone::fixed(-7200), std::nullopt, inner_cache));
    EXPECT_EQ(eval_sql("1 + 2"), "Integer(3)");
    EXPECT_EQ(StatementContext::current().zone().fixed_offset(), -7200);
  }
  expect_same(snapshot(), before);
  // A nested statement that fails with an error value, then one that throws.
  {
    const StatementContextScope inner(statement_inputs(TimeZone::fixed(-7200), std::nullopt, inner_cache));
    EXPECT_EQ(eval_sql("ABS('x')"), "ERROR: type mismatch: expected numeric, got TEXT");
  }
  expect_same(snapshot(), before);
  EXPECT_THROW(
      {
        const StatementContextScope inner(statement_inputs(TimeZone::fixed(-7200), std::nullopt, inner_cache));
        throw std::runtime_error("statement failed");
      },
      std::runtime_error);
  expect_same(snapshot(), before);
  EXPECT_EQ(StatementContext::current().zone().fixed_offset(), 3600);
  EXPECT_EQ(StatementContext::current().clock(), kJan1At20h);
}

TEST(StatementContext, CurrentDateInTheSessionZone) {
  struct DateCase {
    std::int32_t offset;
    std::int64_t clock;
    CivilDay date;
  };
  const DateCase cases[] = {
      {19'800, kJan1At20h, {2024, 1, 2}},  // +05:30: 01:30 on the next day
      {0, kJan1At20h, {2024, 1, 1}},
      {-36'000, kJan1At20h, {2024, 1, 1}},
      {19'800, 1'704'133'799'999'999, {2024, 1, 1}},  // one microsecond before local midnight
      {19'800, 1'704'133'800'000'000, {2024, 1, 2}},  // local midnight
      {0, -1, {1969, 12, 31}},                        // just before 1970 in UTC
      {0, -86'400'000'000, {1969, 12, 31}},
      {0, -86'400'000'001, {1969, 12, 30}},
  };
  for (const auto& c : cases) {
    const CivilDay d = current_date_in_zone(TimeZone::fixed(c.offset), c.clock);
    EXPECT_EQ(d, c.date) << c.offset << " " << c.clock;
  }
  // The statement installation carries that date into the SQL/JSON path slot.
  StatementDateCache cache;
  const StatementContextScope s(statement_inputs(TimeZone::fixed(19'800), kJan1At20h, cache));
  ASSERT_TRUE(StatementContext::current().json_path_zone().has_value());
  EXPECT_EQ(StatementContext::current().json_path_zone()->date, (CivilDay{2024, 1, 2}));
  EXPECT_EQ(StatementContext::current().zone().fixed_offset(), 19'800);
  // 20:00 UTC at +05:30 is 01:30 local time of day.
  const std::int64_t local = StatementContext::current().clock() / 1'000'000 +
                             StatementContext::current().zone().utc_offset_at(kJan1At20h / 1'000'000, 0);
  EXPECT_EQ(local % 86'400, 5'400);
}

// A $n reads the parameters its row context was handed, and only those: a
// statement installed around the evaluation adds none.
TEST(StatementContext, ParametersAreTheRowContexts) {
  StatementDateCache cache;
  const std::vector<sql::Value> row_params = {sql::Value::text("row")};
  const StatementContextScope s(statement_inputs(TimeZone::utc(), std::nullopt, cache));
  RowContext row;
  row.params = row_params;
  EXPECT_EQ(eval_sql("$1", row), "Text(\"row\")");
  EXPECT_EQ(eval_sql("$2", row), "ERROR: parameter count mismatch: expected 2, got 1");
  EXPECT_EQ(eval_sql("$1"), "ERROR: parameter count mismatch: expected 1, got 0");
  const sql::Expr zeroth{sql::ex::Parameter{0}};
  EXPECT_EQ(outcome(eval_expr(zeroth, EvalContext{row, nullptr})),
            "ERROR: parameter count mismatch: expected 0, got 1");
}

TEST(StatementContext, RowContextZoneInstalledForTheEvaluationOnly) {
  StatementDateCache cache;
  const StatementContextScope s(statement_inputs(TimeZone::utc(), kJan1At20h, cache));
  const TimeZone plus_530 = TimeZone::fixed(19'800);
  RowContext row;
  row.zone = &plus_530;
  // An evaluation that fails inside still restores the zone and the marker.
  EXPECT_EQ(eval_sql("ABS('x')", row), "ERROR: type mismatch: expected numeric, got TEXT");
  EXPECT_EQ(StatementContext::current().zone().fixed_offset(), 0);
  EXPECT_EQ(StatementContext::current().installed_row_context(), nullptr);
  {
    const RowZoneScope installed(&row, plus_530);
    EXPECT_EQ(StatementContext::current().json_path_zone()->date, (CivilDay{2024, 1, 2}));
    EXPECT_EQ(StatementContext::current().clock(), kJan1At20h);  // the clock is not touched
  }
  EXPECT_EQ(StatementContext::current().json_path_zone()->date, (CivilDay{2024, 1, 1}));
}

// The zone slots' borrow discipline: a slot cannot be replaced while a
// reader holds it, by any of the installers; copies and finished reads
// release it.
TEST(StatementContextSlots, ReplacingABorrowedZoneSlotFails) {
  StatementDateCache cache;
  const std::vector<std::function<void()>> replacements = {
      [] { set_datetime_time_zone(TimeZone::fixed(3600)); },
      [] { set_datetime_time_zone(std::nullopt); },
      [&] { const StatementContextScope s(statement_inputs(TimeZone::fixed(60), kJan1At20h, cache)); },
      [] {
        const int row = 0;
        const RowZoneScope s(&row, TimeZone::fixed(60));
      },
  };
  const StatementContextScope outer(statement_inputs(TimeZone::fixed(-7200), kJan1At20h, cache));
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    SCOPED_TRACE(i);
    {
      const StatementContext::ZoneSlotRead read(StatementContext::current());
      // Copies and nested reads leave the borrow as it was.
      EXPECT_EQ(StatementContext::current().zone().fixed_offset(), -7200);
      { const StatementContext::ZoneSlotRead nested(StatementContext::current()); }
      EXPECT_THROW(replacements[i](), InternalFailure);
      // A refused installation changed nothing.
      EXPECT_EQ(read.zone().fixed_offset(), -7200);
      EXPECT_EQ(StatementContext::current().installed_row_context(), nullptr);
      EXPECT_EQ(StatementContext::current().installed_clock(), kJan1At20h);
    }
    // Released: the same replacement runs and restores what it replaced.
    EXPECT_NO_THROW(replacements[i]());
    if (i >= 2) {
      EXPECT_EQ(StatementContext::current().zone().fixed_offset(), -7200);
    }
    set_datetime_time_zone(TimeZone::fixed(-7200));
  }
}

TEST(StatementContextSlots, SqlJsonPathSlotCopiesDoNotHoldTheBorrow) {
  const JsonPathZoneScope installed(JsonPathZone{TimeZone::fixed(19'800), CivilDay{2024, 1, 2}});
  const std::optional<JsonPathZone> copy = StatementContext::current().json_path_zone();
  ASSERT_TRUE(copy.has_value());
  EXPECT_NO_THROW(set_json_path_time_zone(JsonPathZone{TimeZone::utc(), CivilDay{2024, 1, 1}}));
  EXPECT_EQ(copy->date, (CivilDay{2024, 1, 2}));
  EXPECT_EQ(StatementContext::current().json_path_zone()->date, (CivilDay{2024, 1, 1}));
}

// A thread-exit destructor that runs after the thread's context was
// destroyed finds the zone slots gone and fails instead of reading freed
// zone rules.
struct TouchesZoneAtExit {
  bool replace = false;
  ~TouchesZoneAtExit() {
    if (replace) {
      set_datetime_time_zone(TimeZone::fixed(60));
    } else {
      (void)StatementContext::current().zone();
    }
  }
};

TEST(StatementContextSlotsDeathTest, ZoneSlotTouchedAfterThreadTeardownFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool replace : {false, true}) {
    EXPECT_DEATH(
        {
          std::thread([replace] {
            // Constructed before the context, so destroyed after it.
            thread_local TouchesZoneAtExit toucher;
            toucher.replace = replace;
            set_datetime_time_zone(TimeZone::fixed(3600));
          }).join();
        },
        "used after the thread's context was destroyed");
  }
  // A thread that ends normally tears its context down without failing.
  std::thread([] { set_datetime_time_zone(TimeZone::fixed(3600)); }).join();
}

}  // namespace viduvurar::eval::testing
