// SELECT blocks without FROM: output names, the one row and its refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/exec/select_without_from.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

// The tests parse a SELECT without FROM, run its block directly and check the column names, the
// row count or the error message. Parsed owns the statement and block() returns a reference into
// it, so the Parsed object has to outlive each use of the block. The last test passes blocks to
// is_fromless_block, which tells whether a block has no source at all.
struct Parsed {
  sql::Statement statement;
  const sql::SelectStmt& block() const {
    return *statement.as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
  }
};

Parsed parse(const std::string& text) {
  auto s = sql::parse_single_statement(text, false);
  EXPECT_TRUE(s.ok()) << text;
  return Parsed{std::move(*s)};
}

TEST(SelectWithoutFrom, NamesAreAliasesElseTheExpressionText) {
  struct Case {
    std::string sql;
    // An alias keeps its case, and an expression without one is named by its text. Names are
    // expected even when WHERE leaves no row.
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT 1", {"1"}},
      {"SELECT 1 AS x, 2 + 3, 'a' AS \"Mixed\"", {"x", "2 + 3", "Mixed"}},
      {"SELECT ABS(1) WHERE FALSE", {"ABS(1)"}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.sql);
    auto out = run_select_without_from(p.block(), eval::kNoParameters, nullptr);
    ASSERT_TRUE(out.ok()) << c.sql << ": " << out.error().message();
    EXPECT_EQ(out->names, c.names) << c.sql;
  }
}

TEST(SelectWithoutFrom, WhereLimitAndOffsetDecideTheOneRow) {
  struct Case {
    std::string sql;
    // A number other than zero passes WHERE, and negative LIMIT and OFFSET count as 0. The 1 / 0
    // cases succeed because the select list is not evaluated once WHERE, LIMIT or OFFSET has
    // removed the row.
    std::size_t rows;
  } cases[] = {
      {"SELECT 1", 1},
      {"SELECT 1 WHERE 1 = 0", 0},
      {"SELECT 1 WHERE 2", 1},
      {"SELECT 1 WHERE ''", 1},
      {"SELECT 1 LIMIT 0", 0},
      {"SELECT 1 LIMIT 1 OFFSET 1", 0},
      {"SELECT 1 LIMIT -1", 0},
      {"SELECT 1 OFFSET -3", 1},
      {"SELECT 1 / 0 WHERE NULL", 0},
      {"SELECT 1 / 0 LIMIT 0", 0},
      {"SELECT 1 / 0 OFFSET 1", 0},
      {"SELECT DISTINCT 1 LIMIT 1", 1},
      {"SELECT DISTINCT 1 OFFSET 1", 0},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.sql);
    auto out = run_select_without_from(p.block(), eval::kNoParameters, nullptr);
    ASSERT_TRUE(out.ok()) << c.sql << ": " << out.error().message();
    EXPECT_EQ(out->rows.size(), c.rows) << c.sql;
  }
}

TEST(SelectWithoutFrom, RefusalsAndErrors) {
  struct Case {
    std::string sql;
    // The whole message is compared, so rewording one breaks its case. A TEXT LIMIT is an error
    // here, whereas plan_scan_limit merely returns nullopt for it.
    std::string message;
  } cases[] = {
      {"SELECT (SELECT 1)", "unsupported: subqueries in a SELECT without FROM"},
      {"SELECT 1 WHERE EXISTS (SELECT 1)", "unsupported: subqueries in a SELECT without FROM"},
      {"SELECT 1 LIMIT (SELECT 1)", "unsupported: subqueries in a SELECT without FROM"},
      {"SELECT SUM(1)", "unsupported: aggregates in a SELECT without FROM"},
      {"SELECT 1 ORDER BY 1", "unsupported: ORDER BY in a SELECT without FROM"},
      // DISTINCT evaluates the list before LIMIT cuts.
      {"SELECT DISTINCT 1 / 0 LIMIT 0", "division by zero"},
      {"SELECT 1 LIMIT 'a'", "type mismatch: expected INTEGER, got TEXT"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.sql);
    auto out = run_select_without_from(p.block(), eval::kNoParameters, nullptr);
    ASSERT_FALSE(out.ok()) << c.sql;
    EXPECT_EQ(out.error().message(), c.message) << c.sql;
  }
}

TEST(SelectWithoutFrom, ATrippedTokenEndsTheStatement) {
  CancelToken token;
  // The token is cancelled before the run starts, so even a statement of one row has to look at
  // it. The other tests pass nullptr and run without a token.
  token.cancel();
  const Parsed p = parse("SELECT 1");
  auto out = run_select_without_from(p.block(), eval::kNoParameters, &token);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is_interrupted());
}

TEST(SelectWithoutFrom, OnlyBlocksWithoutAnySourceQualify) {
  EXPECT_TRUE(is_fromless_block(parse("SELECT 1").block()));
  EXPECT_FALSE(is_fromless_block(parse("SELECT 1 FROM t").block()));
  // A derived table counts as a source although the inner SELECT has none. Each temporary Parsed
  // lives until the end of its full expression, long enough for the call.
  EXPECT_FALSE(is_fromless_block(parse("SELECT * FROM (SELECT 1) AS d").block()));
}

}  // namespace
}  // namespace viduvurar::exec
