// When a primary-key-ordered scan may stop early: LIMIT + OFFSET rows when
// the scan's order is the statement's order and nothing changes the count.
#include <gtest/gtest.h>

#include "sql/exec/scan_limit.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::plan::testing {
namespace {

// These tests check how many rows a primary-key scan may read before it stops. Each case parses
// one SELECT, takes its SelectStmt and passes it with a table schema to the limit functions, and
// no query is run. The first test varies order, grouping and the LIMIT and OFFSET values through
// plan_scan_limit; the second varies WHERE and the source through scan_limit_for_block. An
// expected nullopt means the scan gets no early stop.
class ScanLimit : public PlanTest {};

TEST_F(ScanLimit, CountsOnlyWhereScanOrderIsTheResultOrder) {
  const sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)", "t");
  const sql::TableSchema n = table("CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY, a INTEGER)", "n");
  const struct {
    const sql::TableSchema* table;
    const char* sql;
    // Skipped rows have to be read too, so LIMIT 10 OFFSET 5 gives 15. Negative values count as 0:
    // LIMIT 3 OFFSET -2 gives 3. Two INT64_MAX values add up to 2^64 - 2, which still fits the
    // unsigned type.
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {&t, "SELECT * FROM t LIMIT 10 OFFSET 5", 15},
      {&t, "SELECT a FROM t ORDER BY id LIMIT 10 OFFSET 5", 15},
      {&t, "SELECT a FROM t LIMIT -3", 0},
      {&t, "SELECT a FROM t LIMIT 3 OFFSET -2", 3},
      {&t, "SELECT a FROM t LIMIT 9223372036854775807 OFFSET 9223372036854775807", 18446744073709551614ull},
      {&t, "SELECT a FROM t LIMIT 1 OFFSET 'x'", 1},
      {&t, "SELECT a FROM t", std::nullopt},
      {&t, "SELECT a FROM t LIMIT 'x'", std::nullopt},
      {&t, "SELECT a FROM t ORDER BY id DESC LIMIT 3", std::nullopt},
      {&t, "SELECT a FROM t ORDER BY a LIMIT 3", std::nullopt},
      {&t, "SELECT a FROM t ORDER BY id, a LIMIT 3", std::nullopt},
      {&t, "SELECT a FROM t GROUP BY a LIMIT 3", std::nullopt},
      {&t, "SELECT DISTINCT a FROM t LIMIT 3", std::nullopt},
      {&t, "SELECT COUNT(a) FROM t LIMIT 3", std::nullopt},
      {&t, "SELECT ROW_NUMBER() OVER () FROM t LIMIT 3", std::nullopt},
      {&n, "SELECT a FROM n ORDER BY k LIMIT 3", std::nullopt},
      {&n, "SELECT a FROM n LIMIT 3", 3},
  };
  for (const auto& c : cases) {
    auto s = sql::parse_single_statement(c.sql, false);
    ASSERT_TRUE(s.ok()) << c.sql;
    const sql::SelectStmt& sel = *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
    EXPECT_EQ(exec::plan_scan_limit(sel, *c.table, {}), c.limit) << c.sql;
  }
}

TEST_F(ScanLimit, AppliesOnlyUnderAWhereThatCannotFail) {
  const sql::TableSchema t = table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)", "t");
  const struct {
    const char* sql;
    // A scan that stops early would never reach a later row whose filter raises an error, so 1 /
    // a, which divides by zero when a is 0, gives nullopt. AND and OR need both sides to qualify.
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"SELECT * FROM t WHERE a > 5 LIMIT 2", 2},
      {"SELECT * FROM t WHERE a > 5.5 AND s = 'x' AND s IS NOT NULL LIMIT 2", 2},
      {"SELECT * FROM t WHERE 3 < a AND a <> NULL LIMIT 2", 2},
      {"SELECT * FROM t WHERE 1 / a = 1 LIMIT 2", std::nullopt},
      {"SELECT * FROM t WHERE s > 5 LIMIT 2", std::nullopt},
      {"SELECT * FROM t WHERE a > 1 OR a < 0 LIMIT 2", 2},
      {"SELECT * FROM t WHERE id > 3 AND (s IS NULL OR s > 'm') LIMIT 2", 2},
      {"SELECT * FROM t WHERE a > 1 OR 1 / a = 1 LIMIT 2", std::nullopt},
      {"SELECT * FROM t WHERE (s IS NULL OR s > 5) AND a = 1 LIMIT 2", std::nullopt},
      {"SELECT * FROM t JOIN t AS u ON 1 LIMIT 2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = sql::parse_single_statement(c.sql, false);
    ASSERT_TRUE(s.ok()) << c.sql;
    const sql::SelectStmt& sel = *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
    EXPECT_EQ(exec::scan_limit_for_block(sel, t, {}), c.limit) << c.sql;
  }
}

}  // namespace
}  // namespace viduvurar::plan::testing
