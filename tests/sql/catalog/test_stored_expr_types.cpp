// The verdict on a stored expression's types where SQL cannot reach it: a
// column without a declared type, a layout with more sample rows than are
// tried, the target conversion of a GENERATED or DEFAULT value, and a
// cancelled statement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/catalog/stored_expr_types.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/encoding/decode.hpp"

namespace viduvurar::catalog {
namespace {

sql::ColumnDef column(std::string name, sql::DataType type, std::uint16_t pos) {
  sql::ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.position = pos;
  return c;
}

constexpr sql::DataType kText = sql::DataType::of(sql::ValueTag::Text);
constexpr sql::DataType kInt = sql::DataType::of(sql::ValueTag::Integer);

// Empty when accepted, else the refusal's message.
std::string verdict(const std::vector<sql::ColumnDef>& cols, std::string_view text,
                    std::optional<StoredValueTarget> target = std::nullopt, const CancelTokenRef& cancel = nullptr) {
  const sql::Expr e = *parse_stored_expr(text);
  std::vector<bool> marked;
  sql::collect_column_refs(e, cols, marked);
  std::vector<std::size_t> read;
  for (std::size_t i = 0; i < marked.size(); ++i)
    if (marked[i]) read.push_back(i);
  auto r = check_stored_expr_types(cols, read, e, target, cancel);
  return r.ok() ? std::string() : r.error().message();
}

TEST(StoredExprTypes, Verdicts) {
  const std::vector<sql::ColumnDef> cols{column("id", kInt, 0), column("a", kText, 1), column("b", kInt, 2),
                                         column("u", sql::DataType::of(sql::ValueTag::Null), 3),
                                         column("c", kText, 4), column("d", kText, 5), column("e", kText, 6),
                                         column("f", kText, 7)};
  const std::string mismatch = "type mismatch: expected numeric, got TEXT and INTEGER";
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"a + 1", mismatch},
      {"a + b", mismatch},
      // Reads no column: the one evaluation decides.
      {"'x' + 1", "type mismatch: expected numeric, got TEXT and INTEGER"},
      // A column of no declared type may hold any value.
      {"u + 1", ""},
      {"a + u", ""},
      // Four TEXT columns are judged, five give more sample rows than are tried.
      {"(a || c || d || e) + 1", mismatch},
      {"(a || c || d || e || f) + 1", ""},
      // No sample row computes it, but a = '10' would: a row that fails
      // otherwise than by its types leaves the verdict to the values.
      {"CASE WHEN a::INTEGER > 5 THEN 1 ELSE a + 1 END", ""},
      // Some row takes the branch that computes.
      {"CASE WHEN b > 1 THEN a + 1 ELSE 0 END", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(cols, c.text), c.expected) << c.text;
}

TEST(StoredExprTypes, TargetConversion) {
  const std::vector<sql::ColumnDef> cols{column("id", kInt, 0), column("a", kText, 1), column("b", kInt, 2)};
  const StoredValueTarget date{sql::DataType::of(sql::ValueTag::Date), false};
  const StoredValueTarget integer{kInt, false};
  const StoredValueTarget strict_integer{kInt, true};
  // TEXT reads as a DATE for some values.
  EXPECT_EQ(verdict(cols, "a || ''", date), "");
  EXPECT_EQ(verdict(cols, "a || 'x'", integer), "type mismatch: expected INTEGER, got TEXT");
  // A STRICT table reads integer text as INTEGER, so only the values decide.
  EXPECT_EQ(verdict(cols, "a || ''", strict_integer), "");
  EXPECT_EQ(verdict(cols, "b * 1.5", date), "type mismatch: expected DATE, got REAL");
  EXPECT_EQ(verdict(cols, "b * 1.5", strict_integer), "");
  // A NULL result is stored as it is.
  EXPECT_EQ(verdict(cols, "CASE WHEN b > 1 THEN 'x' END", integer), "");
  // A DEFAULT reads no row.
  EXPECT_EQ(verdict({}, "now() + 1", date),
            "type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER");
  EXPECT_EQ(verdict({}, "1.5", date), "type mismatch: expected DATE, got REAL");
}

TEST(StoredExprTypes, CancelledStatementStops) {
  const std::vector<sql::ColumnDef> cols{column("id", kInt, 0), column("a", kText, 1)};
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  EXPECT_EQ(verdict(cols, "a || 'x'", std::nullopt, token), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace viduvurar::catalog
