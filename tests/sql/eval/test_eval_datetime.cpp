// Date/time functions and temporal operators evaluated from SQL text
// through the translator, the dispatcher and the date/time layer.
#include <gtest/gtest.h>

#include "eval_test_util.hpp"
#include "sql/datetime/datetime_test_util.hpp"
#include "sql/eval/datetime_functions.hpp"
#include "sql/eval/statement_context.hpp"

namespace viduvurar::eval {
namespace {

using testing::eval_sql;
namespace dt = sql::testing;

// Expected results go through debug_string, which gives the same text form that eval_sql returns,
// so a case compares plain strings and a value can sit beside an "ERROR: ..." message in one
// table.
std::string value(const sql::Value& v) { return sql::debug_string(v); }
// The three parts stay separate: months, days and microseconds. An expected value of interval(0,
// 1, -2 * dt::kHour) is therefore not the same text as 22 hours, even though both span the same
// time on an ordinary day.
std::string interval(std::int32_t m, std::int32_t d, std::int64_t us) {
  return value(sql::Value::interval(m, d, us));
}

// Month arithmetic clamps to the last day of the target month, so 31 January 2024 plus one month
// is 29 February. TIME wraps at midnight in both directions: 23:00 plus two hours is 01:00, and
// 01:00 minus two hours is 23:00. TIME minus TIME does not wrap and may be negative.
TEST(EvalDatetime, TemporalArithmeticThroughTheOperators) {
  struct Case {
    const char* expr;
    std::string expected;
  };
  // The result type depends on the operand: DATE plus an integer stays a DATE, while DATE plus an
  // INTERVAL becomes a TIMESTAMP. Scaling an interval carries fractions downwards: half of one
  // month and one day is 15 days and 12 hours, or 43'200'000'000 microseconds. Subtracting
  // timestamps yields microseconds only, so a gap of 24 hours less half a second has zero days.
  const Case cases[] = {
      {"TIMESTAMP '2024-01-31 10:00' + INTERVAL '1 month'", value(dt::ts(2024, 2, 29, 10))},
      {"INTERVAL '1 month' + TIMESTAMP '2024-01-31 10:00'", value(dt::ts(2024, 2, 29, 10))},
      {"TIMESTAMP '2024-01-31 10:00' - INTERVAL '1 month'", value(dt::ts(2023, 12, 31, 10))},
      {"TIME '23:00' + INTERVAL '2 hours'", value(dt::tod(1))},
      {"TIME '01:00' - INTERVAL '2 hours'", value(dt::tod(23))},
      {"TIME '10:00' - TIME '12:00'", interval(0, 0, -2 * dt::kHour)},
      {"DATE '2024-03-01' - DATE '2024-02-01'", value(sql::Value::integer(29))},
      {"DATE '2024-01-31' + 1", value(dt::date(2024, 2, 1))},
      {"1 + DATE '2024-01-31'", value(dt::date(2024, 2, 1))},
      {"DATE '2024-03-01' - 1", value(dt::date(2024, 2, 29))},
      {"DATE '2024-01-31' + INTERVAL '1 day'", value(dt::ts(2024, 2, 1))},
      {"DATE '2024-01-31' - INTERVAL '1 hour'", value(dt::ts(2024, 1, 30, 23))},
      {"INTERVAL '1 month 1 day' * 0.5", interval(0, 15, 43'200'000'000)},
      {"2 * INTERVAL '1 day 1 hour'", interval(0, 2, 2 * dt::kHour)},
      {"INTERVAL '1 day' / 3", interval(0, 0, 8 * dt::kHour)},
      {"INTERVAL '1 day' - INTERVAL '2 hours'", interval(0, 1, -2 * dt::kHour)},
      {"INTERVAL '10 days' / 0", "ERROR: division by zero"},
      {"TIMESTAMP 'infinity' - TIMESTAMP '2024-01-01'",
       "ERROR: invalid value: cannot subtract infinite timestamps"},
      {"TIMESTAMP '2024-03-02 00:00' - TIMESTAMP '2024-03-01 00:00:00.5'",
       interval(0, 0, 24 * dt::kHour - 500'000)},
      {"TIME '10:00' + INTERVAL '1 day'", "ERROR: invalid value: cannot add month/day interval to TIME"},
      {"TIMESTAMP '2024-01-01 00:00:00' + 1",
       "ERROR: type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed expression tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(eval_sql(c.expr), c.expected) << c.expr;
}

// Timestamps without a zone are read as UTC here, which is why noon in Paris is stored as 11:00 in
// January, when the offset is one hour, and shown as 14:00 in July, when it is two. AT_TIMEZONE
// returns text that carries the offset, not a timestamp.
TEST(EvalDatetime, ParsingZonesFormattingAndCalendarFunctions) {
  struct Case {
    const char* expr;
    std::string expected;
  };
  // 'P1Y2M3DT4H5M6S' becomes 14 months, 3 days and 14706 seconds. Truncating 1970-01-01, a
  // Thursday, to its week goes back to Monday, 1969-12-29. For Asia/Kolkata, 23:00 UTC is already
  // 04:30 on 2 January, and that local midnight is 18:30 UTC on 1 January. AGE counts whole months
  // first: 29 February to 29 March, then two more days. DATE(NULL, 1/0) fails because the NULL
  // does not stop the second argument from being evaluated.
  const Case cases[] = {
      {"CAST('1 day 02:00:00' AS INTERVAL)", interval(0, 1, 7'200'000'000)},
      {"CAST('P1Y2M3DT4H5M6S' AS INTERVAL)", interval(14, 3, 14'706'000'000)},
      // A cast hides the parser's reason (the cast matrix's own refusal); a typed literal shows it (below).
      {"CAST('0000-01-01' AS DATE)", "ERROR: invalid value: cannot cast TEXT to DATE"},
      {"CAST('2024-01-01 12:00:00 +02:00' AS TIMESTAMP)",
       "ERROR: invalid value: cannot cast TEXT to TIMESTAMP"},
      {"CAST('2024-01-01 12:00:00 Europe/Paris' AS TIMESTAMP)", value(dt::ts(2024, 1, 1, 11))},
      {"AT_TIMEZONE(TIMESTAMP '2024-01-01 12:00:00', '+05:30')",
       value(dt::text("2024-01-01 17:30:00+05:30"))},
      {"TIMESTAMP '2024-07-01 12:00:00' AT TIME ZONE 'Europe/Paris'",
       value(dt::text("2024-07-01 14:00:00+02:00"))},
      {"AT_TIMEZONE(TIMESTAMP '2024-01-01 12:00:00', 'gmt-3')",
       "ERROR: invalid timezone: gmt-3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named "
       "zone"},
      {"AT_TIMEZONE(TIMESTAMP '2024-01-01 12:00:00', '+16:00')",
       "ERROR: invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's "
       "-15:59:59..+15:59:59 range"},
      {"STRFTIME('%J', TIMESTAMP '1970-01-01 00:00:00')", value(dt::text("2440587.5"))},
      {"TIMEDIFF(TIMESTAMP '2024-01-02 03:04:05.5', DATE '2024-01-01')",
       value(dt::text("+0001-00-00 03:04:05.500000"))},
      {"DATE_TRUNC('week', DATE '1970-01-01')", value(dt::date(1969, 12, 29))},
      {"DATE_TRUNC('day', TIMESTAMP '2024-01-01 23:00', 'Asia/Kolkata')", value(dt::ts(2024, 1, 1, 18, 30))},
      {"DATE_BIN(INTERVAL '15 minutes', TIMESTAMP '2020-02-11 15:44:17', TIMESTAMP '2001-01-01')",
       value(dt::ts(2020, 2, 11, 15, 30))},
      {"EXTRACT(YEAR FROM DATE '0001-01-01 BC')", value(sql::Value::integer(-1))},
      {"DATE_PART('dow', DATE '1970-01-01')", value(sql::Value::integer(4))},
      {"MAKE_DATE(2024, 2, 29)", value(dt::date(2024, 2, 29))},
      {"MAKE_TIMESTAMP(2024, 1, 31, 24, 0, 0)", value(dt::ts(2024, 2, 1))},
      {"AGE(TIMESTAMP '2024-03-31', TIMESTAMP '2024-02-29')", interval(1, 2, 0)},
      {"JUSTIFY_DAYS(INTERVAL '65 days')", interval(2, 5, 0)},
      {"JULIANDAY(DATE '1970-01-01')", value(sql::Value::real(2440587.5))},
      {"UNIXEPOCH(TIMESTAMP '1970-01-01 00:00:01.5', 'subsec')", value(sql::Value::real(1.5))},
      {"ISFINITE(DATE 'infinity')", value(sql::Value::boolean(false))},
      {"MAKE_INTERVAL(1, 2)", interval(14, 0, 0)},
      {"DATETIME(1)", value(dt::ts(1970, 1, 1, 0, 0, 1))},
      {"DATE(NULL, 1/0)", "ERROR: division by zero"},
      {"TIME(TIMESTAMP 'infinity')", "Null"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_sql(c.expr), c.expected) << c.expr;
  // Only parses and translates, without evaluating, so an error seen here was raised for the
  // literal itself. Success returns "translated", so a literal that is wrongly accepted shows up
  // as a readable mismatch.
  const auto literal_error = [](const char* sql_text) {
    auto r = sql::parse_script(sql_text, false);
    return r.ok() ? std::string("translated") : r.error().message();
  };
  EXPECT_EQ(literal_error("SELECT DATE '0000-01-01'"),
            "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC");
  EXPECT_EQ(literal_error("SELECT TIMESTAMP '2024-01-01 12:00:00 +02:00'"),
            "invalid TIMESTAMP literal: 2024-01-01 12:00:00 +02:00: unrecognized timestamp format");
}

// The clock is supplied by the test, so the expected values are fixed and do not depend on when it
// runs.
TEST(EvalDatetime, ClockFunctionsReadTheStatementContext) {
  StatementInputs in;
  in.zone = *parse_eval_time_zone("+05:30");
  // 20:00 UTC on 1 January is 01:30 on 2 January at +05:30. The local and UTC days differ, so a
  // function that used the wrong one would return a different date.
  in.clock = dt::ts_micros(2024, 1, 1, 20);
  // The three seconds between the two fields tell their readers apart: NOW() and
  // TRANSACTION_TIMESTAMP() return clock, and STATEMENT_TIMESTAMP() returns now.
  in.now = in.clock + 3 * dt::kSecond;
  {
    // eval_sql is not handed the inputs; it finds them through this scope. The block ends the
    // scope before the inputs are changed and a second one is opened.
    StatementContextScope scope(in);
    EXPECT_EQ(eval_sql("CURRENT_DATE"), value(dt::date(2024, 1, 2)));
    EXPECT_EQ(eval_sql("LOCALTIME"), value(dt::tod(1, 30)));
    EXPECT_EQ(eval_sql("LOCALTIMESTAMP(0)"), value(dt::ts(2024, 1, 2, 1, 30)));
    // Unlike LOCALTIMESTAMP, NOW() is not shifted to the session zone and stays at 20:00 UTC.
    EXPECT_EQ(eval_sql("NOW()"), value(dt::ts(2024, 1, 1, 20)));
    EXPECT_EQ(eval_sql("TRANSACTION_TIMESTAMP()"), value(dt::ts(2024, 1, 1, 20)));
    EXPECT_EQ(eval_sql("STATEMENT_TIMESTAMP()"), value(dt::ts(2024, 1, 1, 20, 0, 3)));
    EXPECT_EQ(eval_sql("DATE('now')"), value(dt::date(2024, 1, 2)));
    // With one argument, AGE measures from the current local date: 2 January back to 1 December is
    // one month and one day. The UTC date would give exactly one month.
    EXPECT_EQ(eval_sql("AGE(DATE '2023-12-01')"), interval(1, 1, 0));
    EXPECT_EQ(eval_sql("CURRENT_TIME(7)"), "ERROR: invalid value: precision 7 must be between 0 and 6");
  }
  // A named session zone keeps its rules through the evaluator's handle.
  in.zone = *parse_eval_time_zone("america/new_york");
  // New York is four hours behind UTC in July, so 02:00 on 1 July is 22:00 on 30 June, and the
  // local date falls on the previous day. A fixed winter offset of five hours would give 21:00.
  in.clock = dt::ts_micros(2024, 7, 1, 2);
  {
    StatementContextScope scope(in);
    EXPECT_EQ(eval_sql("LOCALTIMESTAMP"), value(dt::ts(2024, 6, 30, 22)));
    EXPECT_EQ(eval_sql("CURRENT_DATE"), value(dt::date(2024, 6, 30)));
  }
  // The zone must come back from the handle under its own name, not reduced to an offset.
  EXPECT_EQ(to_datetime_zone(*parse_eval_time_zone("Europe/Paris")).name(), "Europe/Paris");
  EXPECT_EQ(parse_eval_time_zone("Mars/Olympus").error().message(),
            "invalid timezone: Mars/Olympus: not a recognized IANA name or ISO-8601 offset");
}

}  // namespace
}  // namespace viduvurar::eval
