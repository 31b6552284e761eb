// The text of EXPLAIN access lines: key values, aliases, index items.
#include <gtest/gtest.h>

#include <limits>

#include "sql/exec/explain/access_text.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

// Reals print in plain decimal form without an exponent or a trailing .0, so 1.5e-7 becomes
// 0.00000015 and 2.0 becomes 2. A date is a day count from 1970-01-01, which makes 19753 the 31st
// of January 2024. BLOB and JSONB values print a fixed marker in place of their bytes.
TEST(ExplainText, KeyValues) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value::null(), "NULL"},
      {Value::integer(-7), "-7"},
      {Value::real(2.0), "2"},
      {Value::real(0.1), "0.1"},
      {Value::real(1e20), "100000000000000000000"},
      {Value::real(1.5e-7), "0.00000015"},
      {Value::real(std::numeric_limits<double>::infinity()), "inf"},
      {Value::real(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value::text("it's"), "'it's'"},
      {Value::blob(std::string_view("\x01\x02")), "BLOB"},
      {Value::boolean(true), "true"},
      {Value::date(19753), "DATE '2024-01-31'"},
      {Value::jsonb("x"), "JSONB '<binary>'"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_plan_literal(c.value), c.text);
}

TEST(ExplainText, AccessLines) {
  sql::TableSchema t;
  t.name = "t";
  for (const char* n : {"id", "a", "b"}) {
    sql::ColumnDef c;
    c.name = n;
    // The size before the push is the column's own index, giving id 0, a 1 and b 2. The primary
    // key and the index columns below refer to these positions.
    c.position = static_cast<std::uint16_t>(t.columns.size());
    t.columns.push_back(c);
  }
  t.primary_key = {0};
  plan::IndexScan ab;
  ab.index_name = "i";
  ab.key_columns = {1, 2};
  // The first key column is matched by equality and the bound falls on the next one, hence (a = ?,
  // b > ?). Index lines show ? for the values, whereas primary key lines print them.
  ab.equality_columns = 1;
  ab.bounds = {{sql::BinOp::Gt, Value::integer(5)}};
  // With no key columns set, the line ends after the index name.
  plan::IndexScan expr;
  expr.index_name = "e";
  plan::PrimaryKeyRange range;
  range.bounds = {{sql::BinOp::Gt, Value::integer(5)}, {sql::BinOp::LtEq, Value::integer(10)}};
  const std::optional<std::string> none;
  const struct {
    plan::AccessPath path;
    std::optional<std::string> alias;
    std::optional<std::uint64_t> rows;
    const char* line;
  } cases[] = {
      {plan::FullScan{}, none, 42, "SCAN TABLE t rows=42"},
      {plan::FullScan{}, none, std::nullopt, "SCAN TABLE t"},
      {plan::FullScan{}, std::string("U"), std::nullopt, "SCAN TABLE t AS u"},
      {plan::FullScan{}, std::string("T"), std::nullopt, "SCAN TABLE t"},
      {plan::PrimaryKeyLookup{{Value::integer(7)}, true}, none, std::nullopt, "SEARCH TABLE t USING PRIMARY KEY (id = 7)"},
      {range, none, 100, "SEARCH TABLE t USING PRIMARY KEY RANGE (id > 5, id <= 10) of 100 rows"},
      {ab, none, std::nullopt, "SEARCH TABLE t USING INDEX i (a = ?, b > ?)"},
      {expr, none, std::nullopt, "SEARCH TABLE t USING INDEX e"},
  };
  // An alias is printed in lower case, and dropped when it equals the table name ignoring case: U
  // gives AS u, T gives nothing. The row count is optional, and its wording depends on the path.
  for (const auto& c : cases) EXPECT_EQ(describe_access_path("t", c.alias, c.path, t, c.rows), c.line);
}

}  // namespace
}  // namespace viduvurar::exec
